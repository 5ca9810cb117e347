#pragma once

// The JPEG encoder of NV12 frames, with libjpeg-turbo's TurboJPEG API: the camera client's
// MJPEG frames from raw sources, and the pattern's JPEG form.
//
// NV12 frames are BT.601 limited range; JPEG pictures are JFIF's full range, so the samples
// are widened first (decodeJpegNv12 narrows them again). Output: baseline 4:2:0 with standard
// Huffman tables, deterministic for the same frame and quality.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace uvcbridge::pattern {

class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // The largest JPEG of a width x height frame at any quality.
    static size_t maxSize(uint32_t width, uint32_t height);

    // Encodes a width x height NV12 frame (luma rows of `width` bytes, (height + 1) / 2 rows of
    // interleaved chroma) at `quality` (1 to 100) into `out` and returns the JPEG's size, or 0
    // with the reason in `error` (no encoder, a size out of range, a JPEG larger than
    // `capacity`). Its working memory is kept for the next frame of the same size.
    size_t encodeNv12(const uint8_t* y, size_t yStride, const uint8_t* uv, size_t uvStride,
                      uint32_t width, uint32_t height, int quality, uint8_t* out, size_t capacity,
                      std::string* error);

private:
    bool prepare(uint32_t width, uint32_t height, std::string* error);
    void widen(const uint8_t* y, size_t yStride, const uint8_t* uv, size_t uvStride);

    void* mHandle;  // tjhandle
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    std::vector<uint8_t> mY, mCb, mCr;  // the widened planes, padded to 16x16 blocks
    unsigned char* mJpeg = nullptr;     // room for the largest JPEG of this size
    unsigned long mJpegCapacity = 0;
};

}  // namespace uvcbridge::pattern
