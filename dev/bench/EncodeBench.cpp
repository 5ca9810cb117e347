/*
 * Times the JPEG encoder on rendered NV12 frames and prints one table row per frame size.
 * runEncodeBench passes each size to encodeMillis, which renders its input up front, times one
 * encoder call per frame on the calling thread's CPU clock and returns the median. A memcpy of the
 * same number of input bytes is then timed for comparison. The first failed encode ends the run
 * with 1, leaving the table short.
 */
#include "EncodeBench.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <pattern/Jpeg.h>
#include <pattern/JpegEncoder.h>
#include <pattern/TestPattern.h>

#include "Baselines.h"

namespace bench {

namespace {

constexpr int kFrames = 60;
constexpr int kSourceFrames = 4;  // pattern frames rotated through, as a camera's differ
constexpr double kFrameBudgetMs = 1000.0 / 30;

// Counts only CPU time of the calling thread, so time spent preempted by other work does not enter
// a sample.
double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

struct EncodeTime {
    double medianMs = 0;
    size_t jpegBytes = 0;
};

// The median CPU time of one encode, over kFrames frames.
bool encodeMillis(uint32_t width, uint32_t height, EncodeTime* time) {
    // The chroma row holds U and V for half the luma width rounded up: a width of 5 gives 6 bytes,
    // 1280 gives 1280.
    const size_t lumaSize = size_t{width} * height, uvStride = 2 * size_t{(width + 1) / 2};
    std::vector<std::vector<uint8_t>> frames(kSourceFrames);
    // Rendered before the timed loop, so the cost of drawing the pattern stays out of the samples.
    for (int i = 0; i < kSourceFrames; ++i) {
        frames[i].resize(uvcbridge::pattern::nv12FrameSize(width, height));
        uvcbridge::pattern::renderNv12(i, width, height, frames[i].data(), width,
                                       frames[i].data() + lumaSize, uvStride);
    }
    uvcbridge::pattern::JpegEncoder encoder;
    std::vector<uint8_t> jpeg(uvcbridge::pattern::JpegEncoder::maxSize(width, height));
    std::vector<double> samples;
    std::string error;
    for (int i = 0; i < kFrames; ++i) {
        const std::vector<uint8_t>& frame = frames[i % kSourceFrames];
        const double start = threadCpuMs();
        const size_t size = encoder.encodeNv12(
                frame.data(), width, frame.data() + lumaSize, uvStride, width, height,
                uvcbridge::pattern::kDefaultJpegQuality, jpeg.data(), jpeg.size(), &error);
        samples.push_back(threadCpuMs() - start);
        if (size == 0) {
            fprintf(stderr, "uvcbridge-bench: %ux%u: %s\n", width, height, error.c_str());
            return false;
        }
        time->jpegBytes = size;
    }
    // With 60 samples this places the one at sorted index 30, the upper of the two middle ones.
    std::nth_element(samples.begin(), samples.begin() + kFrames / 2, samples.end());
    time->medianMs = samples[kFrames / 2];
    return true;
}

}  // namespace

int runEncodeBench() {
    printf("JPEG encoding of raw frames in the camera client (NV12 to 4:2:0 JPEG, quality %d,\n"
           "one thread; CPU time per frame, median of %d frames of the moving pattern):\n\n",
           uvcbridge::pattern::kDefaultJpegQuality, kFrames);
    printf("%-10s %10s %14s %11s %10s %s\n", "size", "encode_ms", "memcpy_in_us", "jpeg_bytes",
           "max_fps", "at 30 fps");
    const struct { uint32_t width, height; } kSizes[] = {{1280, 720}, {1920, 1080}};
    for (const auto& size : kSizes) {
        EncodeTime time;
        if (!encodeMillis(size.width, size.height, &time)) return 1;
        const double copyUs =
                memcpyMicros(uvcbridge::pattern::nv12FrameSize(size.width, size.height));
        const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
        // The budget is 33.3 ms: a median of 20 ms prints 50 fps and keeps up, 40 ms prints 25 and
        // falls behind.
        printf("%-10s %10.2f %14.1f %11zu %10.0f %s\n", name.c_str(), time.medianMs, copyUs,
               time.jpegBytes, 1000.0 / time.medianMs,
               time.medianMs <= kFrameBudgetMs ? "keeps up" : "falls behind");
    }
    return 0;
}

}  // namespace bench
