#pragma once

// The frame sources behind makeFrameSource, and what they share.

#include <memory>
#include <string>
#include <vector>

#include "camera/FrameSource.h"

namespace uvcbridge::camera {

std::unique_ptr<FrameSource> makePatternSource();
std::unique_ptr<FrameSource> makeFillSource();
std::unique_ptr<FrameSource> makeY4mSource(const std::string& path, std::string* error);
std::unique_ptr<FrameSource> makeV4l2Source(const std::string& device, std::string* error);
std::unique_ptr<FrameSource> makeJpegSource(const std::string& path, std::string* error);
// A GStreamer pipeline; with `loop` it starts over at its end.
std::unique_ptr<FrameSource> makeGstSource(const std::string& description, bool loop,
                                           std::string* error);
// Whether a pipeline description parses into elements that exist.
bool checkGstPipeline(const std::string& description, std::string* error);
// `source` with MJPEG streams encoded from its NV12 frames where it gives no JPEGs itself.
std::unique_ptr<FrameSource> makeJpegEncoding(std::unique_ptr<FrameSource> source, int quality);

inline bool fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

inline std::string sizeText(uint32_t width, uint32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// A stream that no source can take: no size, or larger than any frame the tools handle.
inline bool checkStreamSize(const StreamConfig& config, std::string* error) {
    if (config.valid() && config.width <= kMaxFrameDimension && config.height <= kMaxFrameDimension)
        return true;
    return fail(error,
                "invalid stream " + sizeText(config.width, config.height) + " " + config.format);
}

}  // namespace uvcbridge::camera
