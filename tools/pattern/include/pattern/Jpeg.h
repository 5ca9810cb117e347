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

// The JPEG of frame `sequence` as JpegEncoder makes it from the NV12 rendering (at
// `brightness`), so the very bytes the camera client sends for the pattern. Deterministic: the same
// arguments give the same bytes. Empty for a size of 0 or above kMaxJpegDimension.
std::vector<uint8_t> encodeJpeg(uint32_t sequence, uint32_t width, uint32_t height,
                                int quality = kDefaultJpegQuality, int brightness = 0);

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

// How near a JPEG is to an NV12 frame (packed, laid out as renderNv12's): the mean absolute
// difference of its luma and of its chroma samples once decoded to NV12. False (with a message
// in `error`) when it does not decode to that size.
struct JpegDistance {
    double luma = 0;
    double chroma = 0;
};
bool jpegDistanceToNv12(const uint8_t* jpeg, size_t size, const uint8_t* nv12, uint32_t width,
                        uint32_t height, JpegDistance* distance, std::string* error = nullptr);

// A JPEG that the camera client encoded from an NV12 frame at its default quality decodes this
// near it (mean differences of samples, 0 to 255); a fault of the encoding (range, plane order,
// subsampling, another frame) is far off.
constexpr double kMaxEncodedLumaError = 1.5;
constexpr double kMaxEncodedChromaError = 2.0;

// jpegDistanceToNv12 within those bounds; `distance` is set whenever the JPEG decodes.
bool checkEncodedJpeg(const uint8_t* jpeg, size_t size, const uint8_t* nv12, uint32_t width,
                      uint32_t height, JpegDistance* distance, std::string* error);

}  // namespace uvcbridge::pattern
