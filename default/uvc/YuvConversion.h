#pragma once

// NV12 to YUYV for the UVC gadget node's "YUYV" format.
//
// The source is a camera frame as GraphicBuffer::lockYCbCr() describes it: a luma plane at `y`
// with `ystride`, and one interleaved CbCr plane at `cb` with `cstride` (bytes). `cr` and
// `chroma_step` are not read. A YUYV row is Y0 U Y1 V ..., which is the byte interleave of the
// luma row with its NV12 chroma row; rows 2k and 2k + 1 share chroma row k.
//
// Both conversions write the same bytes. With an odd width the last pixel pair of every row is
// written whole (its second luma byte 0), as libyuv does: every row but the last has those two
// bytes overwritten by the next row, and the last row spills two bytes past width * height * 2.
// yuyvBytesWritten() gives the whole span. An empty image writes nothing.
//
// Pure functions: any thread, no allocation.

#include <system/graphics.h>

#include <cstddef>
#include <cstdint>

namespace android {
namespace yuv {

// Bytes of `destination` the conversions write.
uint64_t yuyvBytesWritten(uint32_t width, uint32_t height);

// Bytes from the start of the Y plane and of the CbCr plane that the conversions read.
uint64_t nv12LumaBytesRead(const android_ycbcr& source, uint32_t width, uint32_t height);
uint64_t nv12ChromaBytesRead(const android_ycbcr& source, uint32_t width, uint32_t height);

// Bytes of the I420 image nv12ToYuyvThroughI420() works in: a Y plane of width x height, then U
// and V planes of (width + 1) / 2 x (height + 1) / 2 each.
size_t i420Size(uint32_t width, uint32_t height);

// The two libyuv passes over the whole frame: NV12ToI420 into `i420` (i420Size() bytes, owned
// and reused by the caller), then I420ToYUY2 into `destination` with a stride of width * 2.
// The reference for nv12ToYuyv().
void nv12ToYuyvThroughI420(const android_ycbcr& source, uint32_t width, uint32_t height,
                           uint8_t* i420, uint8_t* destination);

// Frames from this many bytes on are written around the cache where the CPU allows (x86): the
// node's buffers are read next by the USB controller (in the emulation, the host's thread), not
// by this CPU, and four of them rotate, so streaming stores spare fetching every destination
// line first. Only tiny frames, which stay in the cache, are faster with cached stores.
constexpr uint64_t kStreamingBytes = 64u << 10;

// memcpy() of part of a frame of frameBytes in all, written around the cache from
// kStreamingBytes on.
void copyFrameBytes(uint8_t* destination, const uint8_t* source, size_t size, uint64_t frameBytes);

// One pass from the NV12 planes straight into `destination`, no intermediate image; the same
// bytes as nv12ToYuyvThroughI420(). Written around the cache from kStreamingBytes on.
void nv12ToYuyv(const android_ycbcr& source, uint32_t width, uint32_t height, uint8_t* destination);

}  // namespace yuv
}  // namespace android
