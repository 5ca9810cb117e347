#pragma once

// JPEG pictures of the test pattern, and the decoding that the camera sources and the hosts use.
//
// JPEG pictures are in the full-range YCbCr of JFIF; the NV12 frames of the pattern are BT.601
// limited range, so encoding widens the range and decoding to NV12 narrows it again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace uvcbridge::pattern {

constexpr int kDefaultJpegQuality = 85;
// Largest width or height these functions accept.
constexpr uint32_t kMaxJpegDimension = 16384;

// A baseline JPEG (4:2:0, standard Huffman tables) of frame `sequence`. Deterministic: the same
// arguments give the same bytes. Empty for a size of 0 or above kMaxJpegDimension.
std::vector<uint8_t> encodeJpeg(uint32_t sequence, uint32_t width, uint32_t height,
                                int quality = kDefaultJpegQuality);

// The picture size in a JPEG's header. False (with a message in `error`, when given) when the
// bytes are no JPEG the decoder can read.
bool readJpegSize(const uint8_t* jpeg, size_t size, uint32_t* width, uint32_t* height,
                  std::string* error = nullptr);

// Decodes the luma of a JPEG into `luma`, rows of `width` bytes.
bool decodeJpegLuma(const uint8_t* jpeg, size_t size, std::vector<uint8_t>* luma, uint32_t* width,
                    uint32_t* height, std::string* error = nullptr);

// Decodes a JPEG into R, G, B bytes, rows of 3 * `width` bytes.
bool decodeJpegRgb(const uint8_t* jpeg, size_t size, std::vector<uint8_t>* rgb, uint32_t* width,
                   uint32_t* height, std::string* error = nullptr);

// Decodes a JPEG of exactly width x height pixels into NV12 planes (layout as renderNv12's).
bool decodeJpegNv12(const uint8_t* jpeg, size_t size, uint32_t width, uint32_t height, uint8_t* y,
                    size_t yStride, uint8_t* uv, size_t uvStride, std::string* error = nullptr);

}  // namespace uvcbridge::pattern
