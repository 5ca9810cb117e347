#include "YuvConversion.h"

#include <libyuv.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace android {
namespace yuv {

namespace {

constexpr uint32_t kYuyvBytesPerPixel = 2;

// out[2i] = luma[i], out[2i + 1] = chroma[i] from x to width: the tail of a YUYV row.
void interleaveTail(const uint8_t* luma, const uint8_t* chroma, uint8_t* out, uint32_t x,
                    uint32_t width) {
    for (; x < width; ++x) {
        out[2 * x] = luma[x];
        out[2 * x + 1] = chroma[x];
    }
}

#if defined(__SSE2__)
// 16 pixels of a row from x on, with the store given (cached or around the cache).
template <void (*kStore)(__m128i*, __m128i)>
void interleave16(const uint8_t* luma, const uint8_t* chroma, uint8_t* out, uint32_t x) {
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + x));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chroma + x));
    __m128i* o = reinterpret_cast<__m128i*>(out + 2 * x);
    kStore(o, _mm_unpacklo_epi8(y, c));
    kStore(o + 1, _mm_unpackhi_epi8(y, c));
}

void storeCached(__m128i* to, __m128i value) {
    _mm_storeu_si128(to, value);
}

void storeAroundCache(__m128i* to, __m128i value) {
    _mm_stream_si128(to, value);
}

// One YUYV row to a 16-byte aligned `out`, written around the cache.
void interleaveRowStreaming(const uint8_t* luma, const uint8_t* chroma, uint8_t* out,
                            uint32_t width) {
    uint32_t x = 0;
    for (; x + 16 <= width; x += 16) interleave16<storeAroundCache>(luma, chroma, out, x);
    interleaveTail(luma, chroma, out, x, width);
}
#endif

// out[2i] = luma[i], out[2i + 1] = chroma[i] for i < width: one YUYV row.
void interleaveRow(const uint8_t* luma, const uint8_t* chroma, uint8_t* out, uint32_t width) {
    uint32_t x = 0;
#if defined(__SSE2__)
    for (; x + 32 <= width; x += 32) {
        interleave16<storeCached>(luma, chroma, out, x);
        interleave16<storeCached>(luma, chroma, out, x + 16);
    }
    for (; x + 16 <= width; x += 16) interleave16<storeCached>(luma, chroma, out, x);
#elif defined(__ARM_NEON)
    for (; x + 16 <= width; x += 16) {
        uint8x16x2_t pair;
        pair.val[0] = vld1q_u8(luma + x);
        pair.val[1] = vld1q_u8(chroma + x);
        vst2q_u8(out + 2 * x, pair);
    }
#endif
    interleaveTail(luma, chroma, out, x, width);
}

}  // namespace

void copyFrameBytes(uint8_t* destination, const uint8_t* source, size_t size, uint64_t frameBytes) {
    if (size == 0) return;  // the pointers of nothing may be null
#if defined(__SSE2__)
    if (frameBytes >= kStreamingBytes && size >= 64) {
        const size_t head = (16 - reinterpret_cast<uintptr_t>(destination) % 16) % 16;
        memcpy(destination, source, head);
        size_t i = head;
        for (; i + 64 <= size; i += 64) {
            const auto* in = reinterpret_cast<const __m128i*>(source + i);
            auto* out = reinterpret_cast<__m128i*>(destination + i);
            const __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1);
            const __m128i c = _mm_loadu_si128(in + 2), d = _mm_loadu_si128(in + 3);
            _mm_stream_si128(out, a);
            _mm_stream_si128(out + 1, b);
            _mm_stream_si128(out + 2, c);
            _mm_stream_si128(out + 3, d);
        }
        memcpy(destination + i, source + i, size - i);
        _mm_sfence();  // the stores are visible before the buffer is queued
        return;
    }
#endif
    (void)frameBytes;
    memcpy(destination, source, size);
}

uint64_t yuyvBytesWritten(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return 0;
    const uint64_t pairBytes = 2 * kYuyvBytesPerPixel;
    return uint64_t{width} * kYuyvBytesPerPixel * (height - 1) +
           uint64_t{(width + 1) / 2} * pairBytes;
}

uint64_t nv12LumaBytesRead(const android_ycbcr& source, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return 0;
    return uint64_t{source.ystride} * (height - 1) + width;
}

// An odd width also reads the V byte after the last full pair of the last chroma row.
uint64_t nv12ChromaBytesRead(const android_ycbcr& source, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return 0;
    return uint64_t{source.cstride} * ((height - 1) / 2) + width + width % 2;
}

size_t i420Size(uint32_t width, uint32_t height) {
    const size_t chromaPlane = size_t{(width + 1) / 2} * ((height + 1) / 2);
    return size_t{width} * height + 2 * chromaPlane;
}

// U and V get planes of their own: placing V at width * height * 3 / 2 would overlap the end of
// U when a dimension is 1, and corrupt the chroma of the first row pair.
void nv12ToYuyvThroughI420(const android_ycbcr& source, uint32_t width, uint32_t height,
                           uint8_t* i420, uint8_t* destination) {
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    const int chromaStride = (w + 1) / 2;
    uint8_t* y = i420;
    uint8_t* u = y + size_t{width} * height;
    uint8_t* v = u + size_t(chromaStride) * ((height + 1) / 2);
    libyuv::NV12ToI420(static_cast<const uint8_t*>(source.y), static_cast<int>(source.ystride),
                       static_cast<const uint8_t*>(source.cb), static_cast<int>(source.cstride), y,
                       w, u, chromaStride, v, chromaStride, w, h);
    libyuv::I420ToYUY2(y, w, u, chromaStride, v, chromaStride, destination,
                       w * static_cast<int>(kYuyvBytesPerPixel), w, h);
}

void nv12ToYuyv(const android_ycbcr& source, uint32_t width, uint32_t height,
                uint8_t* destination) {
    if (width == 0 || height == 0) return;
    const auto* luma = static_cast<const uint8_t*>(source.y);
    const auto* chroma = static_cast<const uint8_t*>(source.cb);
    const size_t outStride = size_t{width} * kYuyvBytesPerPixel;
    auto convertRows = [&](auto convertRow) {
        for (uint32_t row = 0; row < height; ++row) {
            convertRow(luma + row * source.ystride, chroma + (row / 2) * source.cstride,
                       destination + row * outStride, width);
        }
    };
#if defined(__SSE2__)
    const bool aligned = reinterpret_cast<uintptr_t>(destination) % 16 == 0 && outStride % 16 == 0;
    if (aligned && yuyvBytesWritten(width, height) >= kStreamingBytes) {
        convertRows(interleaveRowStreaming);
        _mm_sfence();  // the stores are visible before the buffer is queued
    } else {
        convertRows(interleaveRow);
    }
#else
    convertRows(interleaveRow);
#endif
    if (width % 2 != 0) {
        // The last pair of the last row, written whole: a second luma byte of 0, then its V.
        uint8_t* spill = destination + height * outStride;
        spill[0] = 0;
        spill[1] = chroma[((height - 1) / 2) * source.cstride + width];
    }
}

}  // namespace yuv
}  // namespace android
