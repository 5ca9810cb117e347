/*
 * Feeds a camera stream from a recording and starts over after the last frame. makeY4mSource()
 * opens the file before handing the source out, start() checks the stream's format and size
 * against it and allocates the frame buffer, and nextNv12() reads into that buffer and converts
 * into the caller's planes. The buffer doubles as the started flag: stop() empties it, and
 * nextNv12() then fails until start() runs again, from frame 0.
 */
#include <vector>

#include <libyuv/convert_from.h>

#include "Sources.h"
#include "Y4mReader.h"

namespace uvcbridge::camera {

namespace {

// Plays a Y4M file's frames in a loop. The pixels are delivered unchanged, only repacked from
// planar I420 to NV12.
class Y4mSource : public FrameSource {
public:
    bool open(const std::string& path, std::string* error) {
        mPath = path;
        return mReader.open(path, error);
    }

    bool start(const StreamConfig& config, std::string* error) override {
        if (!checkStreamSize(config, error)) return false;
        if (!config.isNv12())
            return fail(error, "a Y4M file feeds NV12 and MJPG streams, not " + config.format);
        if (config.width != mReader.width() || config.height != mReader.height())
            return fail(error, mPath + " is " + sizeText(mReader.width(), mReader.height()) +
                                       ", the stream is " + sizeText(config.width, config.height));
        mFrame.resize(mReader.frameSize());
        mNext = 0;
        return true;
    }

    bool nextNv12(uint32_t, uint8_t* y, size_t yStride, uint8_t* uv, size_t uvStride,
                  std::string* error) override {
        if (mFrame.empty()) return fail(error, "the Y4M source is not started");
        if (!mReader.readFrame(mNext, mFrame.data(), error)) return false;
        // The index moves on only after a successful read, so a failed frame is tried again on the
        // next call. The reader refuses files without a complete frame, so the divisor is not 0.
        mNext = (mNext + 1) % mReader.frameCount();

        const int w = static_cast<int>(mReader.width()), h = static_cast<int>(mReader.height());
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        const uint8_t* srcY = mFrame.data();
        // The planes lie back to back: at 5x3, U starts at byte 15 and V at 15 + 3 * 2 = 21.
        const uint8_t* srcU = srcY + size_t(w) * h;
        const uint8_t* srcV = srcU + size_t(cw) * ch;
        libyuv::I420ToNV12(srcY, w, srcU, cw, srcV, cw, y, static_cast<int>(yStride), uv,
                           static_cast<int>(uvStride), w, h);
        return true;
    }

    void stop() override { mFrame.clear(); }

private:
    std::string mPath;
    Y4mReader mReader;
    std::vector<uint8_t> mFrame;
    size_t mNext = 0;
};

}  // namespace

std::unique_ptr<FrameSource> makeY4mSource(const std::string& path, std::string* error) {
    auto source = std::make_unique<Y4mSource>();
    if (!source->open(path, error)) return nullptr;
    return source;
}

}  // namespace uvcbridge::camera
