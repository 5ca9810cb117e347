#pragma once

// The moving test pattern that the camera tools send and the hosts check.
//
// A frame shows colour bars over a grey ramp, a square that moves with the sequence number, and
// in its top-left corner a code block of 12 x 4 black or white cells that carries the frame's
// 32-bit sequence number, a CRC-8 of it and a fixed marker. The code lives in luma only and its
// cells are large and aligned to the 2x2 chroma grid, so it reads back unchanged after chroma
// subsampling and survives JPEG compression.
//
// Frames are NV12 in BT.601 limited range. Any width and height of at least 1 are rendered; the
// code needs at least 48 x 16 pixels, smaller frames carry none.
//
// A brightness from kMinBrightness to kMaxBrightness is added to the luma of everything but the
// code block (kept within limited range), so that a camera's brightness control shows in the
// picture while the code still reads; 0 is the pattern as it always was.

#include <cstddef>
#include <cstdint>
#include <string>

namespace uvcbridge::pattern {

constexpr int kMinBrightness = -64;
constexpr int kMaxBrightness = 64;

// Side of one code cell in pixels for a frame of this size, 0 when the frame is too small to
// carry the code.
uint32_t codeCellSize(uint32_t width, uint32_t height);

// Renders frame `sequence` into the planes. Deterministic: the same arguments give the same
// bytes. The luma plane needs `height` rows of `width` bytes, the interleaved chroma plane
// (height + 1) / 2 rows of 2 * ((width + 1) / 2) bytes; the bytes between a row's end and its
// stride are left alone.
void renderNv12(uint32_t sequence, uint32_t width, uint32_t height, uint8_t* y, size_t yStride,
                uint8_t* uv, size_t uvStride, int brightness = 0);

// Bytes of one tightly packed NV12 frame (stride = width, chroma after luma).
size_t nv12FrameSize(uint32_t width, uint32_t height);

// Read the sequence number back from a picture of width x height pixels. False when the picture
// carries no valid code (too small, a cell neither clearly dark nor clearly light, a wrong marker
// or CRC).
//
// From an 8-bit luma plane: an NV12 or I420 frame's Y plane, or a decoded JPEG's grey or Y plane.
bool readSequenceLuma(uint32_t width, uint32_t height, const uint8_t* luma, size_t stride,
                      uint32_t* sequence);
// From packed YUYV.
bool readSequenceYuyv(uint32_t width, uint32_t height, const uint8_t* yuyv, size_t stride,
                      uint32_t* sequence);
// From a JPEG file's bytes, whatever its size; false also when it does not decode.
bool readSequenceJpeg(const uint8_t* jpeg, size_t size, uint32_t* sequence);

// Pixel-exact checks of a received frame against the rendering of `sequence` at `brightness`;
// only the bytes of each row that hold pixels are compared. `frame` holds `size` bytes; a frame too
// short for its rows fails. When given, `mismatch` receives a short description of the first
// difference.
//
// NV12 as one buffer: `height` luma rows, then (height + 1) / 2 chroma rows, all of `stride`
// bytes; chroma rows of a tightly packed odd width (stride = width) are width + 1 bytes.
bool checkNv12(uint32_t sequence, uint32_t width, uint32_t height, const uint8_t* frame,
               size_t size, size_t stride, std::string* mismatch = nullptr, int brightness = 0);
// YUYV: the NV12 rendering converted with libyuv's NV12ToI420 and I420ToYUY2, the daemon's
// conversion; rows of 2 * width bytes at `stride`.
bool checkYuyv(uint32_t sequence, uint32_t width, uint32_t height, const uint8_t* frame,
               size_t size, size_t stride, std::string* mismatch = nullptr, int brightness = 0);

}  // namespace uvcbridge::pattern
