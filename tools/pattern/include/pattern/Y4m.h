#pragma once

// Raw camera recordings of the pattern, as the camera client's Y4M source plays them.

#include <cstdint>
#include <string>

namespace uvcbridge::pattern {

// Writes pattern frames 0 to frames - 1 as a 4:2:0 Y4M file (I420 planes, frame k showing
// pattern frame k). False with the reason in `error` when the file cannot be written.
bool writePatternY4m(const std::string& path, uint32_t frames, uint32_t width, uint32_t height,
                     uint32_t fps, std::string* error);

}  // namespace uvcbridge::pattern
