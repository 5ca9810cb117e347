#pragma once

// Stream configurations as the daemon reports them, for the source tests.

#include <camera/StreamConfig.h>

namespace cameratest {

inline uvcbridge::camera::StreamConfig stream(uint32_t width, uint32_t height, const char* format) {
    uvcbridge::camera::StreamConfig config;
    config.width = width;
    config.height = height;
    config.format = format;
    for (int i = 0; i < 4; ++i) config.fourcc |= uint32_t(uint8_t(format[i])) << (8 * i);
    config.fps = 30;
    config.bufferCount = 4;
    return config;
}

}  // namespace cameratest
