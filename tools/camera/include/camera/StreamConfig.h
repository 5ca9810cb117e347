#pragma once

// What the daemon tells a camera client about the stream the host started, and the command the
// client answers it with.

#include <linux/videodev2.h>

#include <cstdint>
#include <string>

namespace uvcbridge::camera {

// Frames larger than this on either side are refused everywhere in the camera tools.
constexpr uint32_t kMaxFrameDimension = 16384;

struct StreamConfig {
    uint32_t width = 0;
    uint32_t height = 0;
    // What the client must deliver, as the daemon names it: "NV12" (also for YUYV streams, which
    // the daemon converts), "MJPG" or "H264".
    std::string format;
    uint32_t fourcc = 0;  // the same as a fourcc
    double fps = 0;
    uint32_t bufferCount = 0;

    bool valid() const { return width != 0 && height != 0 && fourcc != 0; }
    bool isNv12() const { return fourcc == V4L2_PIX_FMT_NV12; }
    bool isMjpeg() const { return fourcc == V4L2_PIX_FMT_MJPEG; }
};

// Parses the daemon's reply to "get-stream-config", e.g.
// {"width":640,"height":480,"v4l2-format":"NV12","fps":25.0,"buffer-count":4}. On failure
// (including a reply that is an error text such as "no v4l2 control") returns a StreamConfig
// that is not valid() and describes the problem in `error`.
StreamConfig parseStreamConfig(const std::string& json, std::string* error);

// The "create-surface" command for this stream: its width, height, format and frame rate, and
// the consumer usage bits (sent as the 32-bit integer the daemon reads back bit for bit).
std::string createSurfaceCommand(const StreamConfig& config, uint32_t consumerUsage);

}  // namespace uvcbridge::camera
