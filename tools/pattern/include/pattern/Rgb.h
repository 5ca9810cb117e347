#pragma once

// RGB pictures of received frames, for looking at one: BT.601 limited-range YUV (and full-range
// JPEG) to R, G, B bytes, and a PNG writer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace uvcbridge::pattern {

// Each fills `rgb` with rows of 3 * width bytes; false for a size of 0 or above 16384, or a
// JPEG that does not decode.
bool rgbFromNv12(uint32_t width, uint32_t height, const uint8_t* y, size_t yStride,
                 const uint8_t* uv, size_t uvStride, std::vector<uint8_t>* rgb);
bool rgbFromYuyv(uint32_t width, uint32_t height, const uint8_t* yuyv, size_t stride,
                 std::vector<uint8_t>* rgb);
bool rgbFromJpeg(const uint8_t* jpeg, size_t size, std::vector<uint8_t>* rgb, uint32_t* width,
                 uint32_t* height);

// Writes an 8-bit RGB PNG of rows of 3 * width bytes.
bool writePng(const std::string& path, uint32_t width, uint32_t height, const uint8_t* rgb,
              std::string* error = nullptr);

}  // namespace uvcbridge::pattern
