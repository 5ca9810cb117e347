#include <pattern/TestPattern.h>

#include "Sources.h"

namespace uvcbridge::camera {

namespace {

// The moving test pattern: every frame carries its sequence number (see pattern/TestPattern.h),
// so a host can tell exactly which frame it received. Raw: its MJPEG streams are encoded. Its
// one control, brightness, moves the picture's luma (not the code's).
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
        pattern::renderNv12(sequence, mConfig.width, mConfig.height, y, yStride, uv, uvStride,
                            mBrightness);
        return true;
    }

    std::vector<SourceControl> controls() override {
        return {{kBrightness, pattern::kMinBrightness, pattern::kMaxBrightness, 1, mBrightness}};
    }

    bool setControl(const std::string& name, int32_t value, std::string* error) override {
        if (name != kBrightness) return FrameSource::setControl(name, value, error);
        if (value < pattern::kMinBrightness || value > pattern::kMaxBrightness)
            return fail(error, "brightness " + std::to_string(value) + " is outside " +
                                       std::to_string(pattern::kMinBrightness) + " to " +
                                       std::to_string(pattern::kMaxBrightness));
        mBrightness = value;
        return true;
    }

    void stop() override { mConfig = StreamConfig(); }

private:
    static constexpr const char* kBrightness = "brightness";

    StreamConfig mConfig;
    int mBrightness = 0;  // kept across streams, as a camera keeps its settings
};

}  // namespace

std::unique_ptr<FrameSource> makePatternSource() {
    return std::make_unique<PatternSource>();
}

}  // namespace uvcbridge::camera
