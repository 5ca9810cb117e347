#pragma once

// The frame a GStreamer pipeline makes, rendered here to check what the camera client sent.

#include <cstdint>
#include <string>
#include <vector>

namespace uvcsim {

// The first frame of `description` as tightly packed NV12 of width x height (chroma rows of
// 2 * ((width + 1) / 2) bytes after the luma), as the camera client's appsink takes it. False
// with the reason in `error`.
bool renderGstFrame(const std::string& description, uint32_t width, uint32_t height,
                    std::vector<uint8_t>* nv12, std::string* error);

}  // namespace uvcsim
