#include <pattern/TestPattern.h>

#include "Sources.h"

namespace uvcbridge::camera {

namespace {

// The moving test pattern: every frame carries its sequence number (see pattern/TestPattern.h),
// so a host can tell exactly which frame it received. Raw: its MJPEG streams are encoded.
class PatternSource : public FrameSource {
public:
    bool start(const StreamConfig& config, std::string* error) override {
        if (!checkStreamSize(config, error)) return false;
        if (!config.isNv12())
            return fail(error, "the pattern feeds NV12 and MJPG streams, not " + config.format);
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

    void stop() override { mConfig = StreamConfig(); }

private:
    StreamConfig mConfig;
};

}  // namespace

std::unique_ptr<FrameSource> makePatternSource() {
    return std::make_unique<PatternSource>();
}

}  // namespace uvcbridge::camera
