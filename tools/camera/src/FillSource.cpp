// The "fill" source: every byte of every frame is written anew, as a camera's DMA would, at the
// cost of a memset, so that a benchmark sees the daemon read memory the camera has just written
// rather than frames left in its caches. Pixels carry no picture. A frame counts as captured
// when it is written, so that its time is where the benchmark's latency starts.

#include <time.h>

#include <cstring>

#include "Sources.h"

namespace uvcbridge::camera {

namespace {

class FillSource : public FrameSource {
public:
    bool start(const StreamConfig& config, std::string* error) override {
        if (!checkStreamSize(config, error)) return false;
        mConfig = config;
        return true;
    }

    bool nextNv12(uint32_t sequence, uint8_t* y, size_t yStride, uint8_t* uv, size_t uvStride,
                  std::string*) override {
        const uint8_t value = static_cast<uint8_t>(16 + sequence % 200);
        fillRows(y, yStride, mConfig.width, mConfig.height, value);
        fillRows(uv, uvStride, 2 * ((mConfig.width + 1) / 2), (mConfig.height + 1) / 2, 128);
        mCaptureTimeNs = monotonicNs();
        return true;
    }

    ssize_t nextJpeg(uint32_t sequence, uint8_t* out, size_t capacity,
                     std::string* error) override {
        // A JPEG of a quarter byte per pixel: start and end markers around filler.
        const size_t size = size_t{mConfig.width} * mConfig.height / 4;
        if (size < 4 || size > capacity) {
            fail(error, "the blob buffer cannot hold the frame");
            return -1;
        }
        out[0] = 0xFF;
        out[1] = 0xD8;
        memset(out + 2, static_cast<int>(sequence & 0x7F), size - 4);
        out[size - 2] = 0xFF;
        out[size - 1] = 0xD9;
        mCaptureTimeNs = monotonicNs();
        return static_cast<ssize_t>(size);
    }

    bool deliversJpeg(const StreamConfig&) override { return true; }
    int64_t captureTimeNs() const override { return mCaptureTimeNs; }

    void stop() override {}

private:
    static void fillRows(uint8_t* plane, size_t stride, size_t width, size_t rows, uint8_t value) {
        if (stride == width) {
            memset(plane, value, width * rows);
            return;
        }
        for (size_t row = 0; row < rows; ++row) memset(plane + row * stride, value, width);
    }

    static int64_t monotonicNs() {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }

    StreamConfig mConfig;
    int64_t mCaptureTimeNs = -1;
};

}  // namespace

std::unique_ptr<FrameSource> makeFillSource() {
    return std::make_unique<FillSource>();
}

}  // namespace uvcbridge::camera
