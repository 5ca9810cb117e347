#include <cstring>

#include <pattern/Jpeg.h>
#include <pattern/TestPattern.h>

#include "Sources.h"

namespace uvcbridge::camera {

namespace {

// The moving test pattern: every frame carries its sequence number (see pattern/TestPattern.h),
// so a host can tell exactly which frame it received.
class PatternSource : public FrameSource {
public:
    bool start(const StreamConfig& config, std::string* error) override {
        if (!checkStreamSize(config, error)) return false;
        if (!config.isNv12() && !config.isMjpeg())
            return fail(error, "the pattern delivers NV12 or MJPG streams, not " + config.format);
        mConfig = config;
        return true;
    }

    bool nextNv12(uint32_t sequence, uint8_t* y, size_t yStride, uint8_t* uv, size_t uvStride,
                  std::string* error) override {
        if (!mConfig.isNv12())
            return FrameSource::nextNv12(sequence, y, yStride, uv, uvStride, error);
        pattern::renderNv12(sequence, mConfig.width, mConfig.height, y, yStride, uv, uvStride);
        return true;
    }

    ssize_t nextJpeg(uint32_t sequence, uint8_t* out, size_t capacity,
                     std::string* error) override {
        if (!mConfig.isMjpeg()) return FrameSource::nextJpeg(sequence, out, capacity, error);
        std::vector<uint8_t> jpeg = pattern::encodeJpeg(sequence, mConfig.width, mConfig.height);
        if (jpeg.empty()) {
            fail(error, "cannot encode a " + sizeText(mConfig.width, mConfig.height) + " JPEG");
            return -1;
        }
        if (jpeg.size() > capacity) {
            fail(error, "JPEG of " + std::to_string(jpeg.size()) + " bytes exceeds the " +
                                std::to_string(capacity) + " bytes of the buffer");
            return -1;
        }
        memcpy(out, jpeg.data(), jpeg.size());
        return static_cast<ssize_t>(jpeg.size());
    }

    void stop() override { mConfig = StreamConfig(); }

private:
    StreamConfig mConfig;
};

}  // namespace

std::unique_ptr<FrameSource> makePatternSource() { return std::make_unique<PatternSource>(); }

}  // namespace uvcbridge::camera
