/*
 * Encodes limited-range NV12 pictures as full-range 4:2:0 JPEGs through TurboJPEG. An encode first
 * validates the size and readies the buffers, then splits and widens the samples into three padded
 * planes, and finally compresses them and copies the result to the caller. The planes, the JPEG
 * buffer and the remembered size stay in the object between calls, so a run of equally sized
 * pictures allocates them once. Nothing here locks that state, so calls on one encoder must not
 * overlap.
 */
#include "pattern/JpegEncoder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <turbojpeg.h>

#include "pattern/Jpeg.h"

namespace uvcbridge::pattern {

namespace {

// Limited-range (16-235, chroma 16-240) to full-range samples.
constexpr uint8_t widenSample(int value, int low, int high, int centre) {
    int clamped = std::clamp(value, low, high) - centre;
    int range = high - low;
    int numerator = clamped * 255;
    // Division truncates towards zero, so negative values are negated first to round to nearest on
    // both sides. Chroma 16 gives -112 * 255 / 224 = -128, which lands on 0; chroma 240 gives 128,
    // which lands on 256 and needs the final clamp to 255.
    int scaled = numerator >= 0 ? (2 * numerator + range) / (2 * range)
                                : -((-2 * numerator + range) / (2 * range));
    // The centre also selects the kind of sample: 16 means luma, whose black moves to 0, and
    // anything else is chroma, whose neutral stays at 128.
    int offset = centre == 16 ? 0 : 128;
    return static_cast<uint8_t>(std::clamp(scaled + offset, 0, 255));
}

template <int Low, int High, int Centre>
constexpr std::array<uint8_t, 256> widenTable() {
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) table[i] = widenSample(i, Low, High, Centre);
    return table;
}

// Built at compile time, so widening a sample costs one lookup.
constexpr auto kWidenLuma = widenTable<16, 235, 16>();
constexpr auto kWidenChroma = widenTable<16, 240, 128>();

// 1080 becomes 1088, while a multiple of 16 stays as it is.
uint32_t roundUp16(uint32_t value) {
    return (value + 15) & ~15u;
}

// Fills a plane's padding (right of `width`, below `height`) with its edge samples.
void padPlane(uint8_t* plane, size_t stride, uint32_t width, uint32_t height,
              uint32_t paddedHeight) {
    // Needs a width and height of at least 1, since the last real sample is what gets repeated.
    // Right edges go first because the rows below are copied at full stride, padding included.
    for (uint32_t row = 0; row < height; ++row) {
        uint8_t* line = plane + row * stride;
        memset(line + width, line[width - 1], stride - width);
    }
    for (uint32_t row = height; row < paddedHeight; ++row)
        memcpy(plane + row * stride, plane + (height - 1) * stride, stride);
}

bool fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

}  // namespace

// A constructor cannot return the failure, so a null handle is kept and reported by prepare.
JpegEncoder::JpegEncoder() : mHandle(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
    tjFree(mJpeg);
    if (mHandle != nullptr) tjDestroy(mHandle);
}

size_t JpegEncoder::maxSize(uint32_t width, uint32_t height) {
    return tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420);
}

bool JpegEncoder::prepare(uint32_t width, uint32_t height, std::string* error) {
    if (mHandle == nullptr) return fail(error, "cannot start the JPEG encoder");
    if (width == 0 || height == 0 || width > kMaxJpegDimension || height > kMaxJpegDimension)
        return fail(error, "cannot encode a " + std::to_string(width) + "x" +
                                   std::to_string(height) + " JPEG");
    // The buffers already fit. After a failed allocation the stored size is 0x0, which no accepted
    // size equals, so the next call allocates again.
    if (width == mWidth && height == mHeight) return true;
    const size_t chroma = size_t{roundUp16(width) / 2} * (roundUp16(height) / 2);
    mY.resize(size_t{roundUp16(width)} * roundUp16(height));
    mCb.resize(chroma);
    mCr.resize(chroma);
    tjFree(mJpeg);
    mJpegCapacity = maxSize(width, height);
    mJpeg = tjAlloc(static_cast<int>(mJpegCapacity));
    if (mJpeg == nullptr) {
        mWidth = mHeight = 0;
        return fail(error, "out of memory for a JPEG");
    }
    mWidth = width;
    mHeight = height;
    return true;
}

// The encoder reads whole 16x16 blocks, so the planes are padded to them.
void JpegEncoder::widen(const uint8_t* y, size_t yStride, const uint8_t* uv, size_t uvStride) {
    // Odd sizes round up: a 5-pixel row has 3 chroma samples.
    const uint32_t chromaWidth = (mWidth + 1) / 2, chromaHeight = (mHeight + 1) / 2;
    const size_t lumaStride = roundUp16(mWidth), chromaStride = lumaStride / 2;
    for (uint32_t row = 0; row < mHeight; ++row) {
        const uint8_t* in = y + row * yStride;
        uint8_t* out = mY.data() + row * lumaStride;
        for (uint32_t x = 0; x < mWidth; ++x) out[x] = kWidenLuma[in[x]];
    }
    for (uint32_t row = 0; row < chromaHeight; ++row) {
        const uint8_t* in = uv + row * uvStride;
        uint8_t* cb = mCb.data() + row * chromaStride;
        uint8_t* cr = mCr.data() + row * chromaStride;
        for (uint32_t x = 0; x < chromaWidth; ++x) {
            cb[x] = kWidenChroma[in[2 * x]];
            cr[x] = kWidenChroma[in[2 * x + 1]];
        }
    }
    const uint32_t paddedHeight = roundUp16(mHeight);
    padPlane(mY.data(), lumaStride, mWidth, mHeight, paddedHeight);
    padPlane(mCb.data(), chromaStride, chromaWidth, chromaHeight, paddedHeight / 2);
    padPlane(mCr.data(), chromaStride, chromaWidth, chromaHeight, paddedHeight / 2);
}

// Returns the JPEG's size, or 0 on failure with `out` untouched.
size_t JpegEncoder::encodeNv12(const uint8_t* y, size_t yStride, const uint8_t* uv, size_t uvStride,
                               uint32_t width, uint32_t height, int quality, uint8_t* out,
                               size_t capacity, std::string* error) {
    if (!prepare(width, height, error)) return 0;
    widen(y, yStride, uv, uvStride);
    const unsigned char* planes[3] = {mY.data(), mCb.data(), mCr.data()};
    const int lumaStride = static_cast<int>(roundUp16(width));
    const int strides[3] = {lumaStride, lumaStride / 2, lumaStride / 2};
    unsigned long size = mJpegCapacity;
    // TJFLAG_NOREALLOC keeps the library from replacing mJpeg; that relies on prepare having
    // allocated the worst-case size from maxSize.
    if (tjCompressFromYUVPlanes(mHandle, planes, static_cast<int>(width), strides,
                                static_cast<int>(height), TJSAMP_420, &mJpeg, &size,
                                std::clamp(quality, 1, 100), TJFLAG_NOREALLOC) != 0) {
        fail(error, std::string("JPEG encoding failed: ") + tjGetErrorStr2(mHandle));
        return 0;
    }
    // Compressing into the encoder's own buffer lets the caller's be smaller than the worst case,
    // as long as the actual JPEG fits.
    if (size > capacity) {
        fail(error, "JPEG of " + std::to_string(size) + " bytes exceeds the " +
                            std::to_string(capacity) + " bytes of the buffer");
        return 0;
    }
    memcpy(out, mJpeg, size);
    return size;
}

}  // namespace uvcbridge::pattern
