/*
 * Measures per-frame CPU time, in microseconds, for plain copies and for NV12 to YUYV conversion,
 * as baselines for other figures. The one-shot measurements pass a frame callback to a shared
 * helper that takes the median over rounds. The interleaved copy instead has one thread loop in
 * run(), taking at most one sample per wake as frameReceived() reports frames, until finish()
 * releases it. The lock guards the flags and the request count, while the samples belong to the
 * run() thread.
 */
#include "Baselines.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "YuvConversion.h"

namespace bench {

namespace {

constexpr int kBuffers = 4;
constexpr int kRounds = 9;
// A multiple of kBuffers, so a round of 16 frames uses each buffer equally, four times.
constexpr int kFramesPerRound = 4 * kBuffers;

double threadMicros() {
    timespec now;
    // Thread CPU time leaves out time spent blocked or preempted, so both readings of an interval
    // must come from the same thread.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Keeps the compiler from dropping writes to memory that is freed without being read.
void keep(void* written) {
    asm volatile("" : : "r"(written) : "memory");
}

std::vector<std::vector<uint8_t>> buffers(size_t bytes, uint8_t fill) {
    return std::vector<std::vector<uint8_t>>(kBuffers, std::vector<uint8_t>(bytes, fill));
}

// The median per-frame time of `frame(i)` over the rounds, after one round that warms up.
double medianMicros(const std::function<void(int)>& frame) {
    std::vector<double> rounds;
    // The inclusive bound gives ten passes; round 0 is dropped, leaving the nine that the median
    // index relies on.
    for (int round = 0; round <= kRounds; ++round) {
        const double start = threadMicros();
        for (int i = 0; i < kFramesPerRound; ++i) frame(i);
        const double perFrame = (threadMicros() - start) / kFramesPerRound;
        if (round > 0) rounds.push_back(perFrame);
    }
    std::nth_element(rounds.begin(), rounds.begin() + kRounds / 2, rounds.end());
    return rounds[kRounds / 2];
}

}  // namespace

double memcpyMicros(size_t bytes) {
    std::vector<std::vector<uint8_t>> sources = buffers(bytes, 1);
    std::vector<std::vector<uint8_t>> destinations = buffers(bytes, 2);
    return medianMicros([&](int i) {
        uint8_t* destination = destinations[i % kBuffers].data();
        memcpy(destination, sources[(i + 1) % kBuffers].data(), bytes);
        keep(destination);
    });
}

ConversionTimes yuyvConversionMicros(uint32_t width, uint32_t height) {
    const size_t lumaBytes = size_t{width} * height;
    // Chroma rounds up for odd sizes: 5x5 gives a stride of 6 and 3 rows, so 18 chroma bytes
    // follow 25 luma bytes.
    const size_t chromaStride = size_t{(width + 1) / 2} * 2;
    const size_t chromaBytes = chromaStride * ((height + 1) / 2);
    const size_t outputBytes = android::yuv::yuyvBytesWritten(width, height);
    std::vector<std::vector<uint8_t>> frames = buffers(lumaBytes + chromaBytes, 3);
    std::vector<std::vector<uint8_t>> outputs = buffers(outputBytes, 4);
    std::vector<uint8_t> i420(android::yuv::i420Size(width, height));
    auto planes = [&](int i) {
        android_ycbcr ycbcr = {};
        ycbcr.y = frames[(i + 1) % kBuffers].data();
        ycbcr.cb = frames[(i + 1) % kBuffers].data() + lumaBytes;
        ycbcr.cr = static_cast<uint8_t*>(ycbcr.cb) + 1;
        ycbcr.ystride = width;
        ycbcr.cstride = chromaStride;
        ycbcr.chroma_step = 2;
        return ycbcr;
    };

    ConversionTimes times;
    times.memcpyUs = memcpyMicros(size_t{width} * height * 2);
    times.referenceUs = medianMicros([&](int i) {
        uint8_t* out = outputs[i % kBuffers].data();
        android::yuv::nv12ToYuyvThroughI420(planes(i), width, height, i420.data(), out);
        keep(out);
    });
    times.fastUs = medianMicros([&](int i) {
        uint8_t* out = outputs[i % kBuffers].data();
        android::yuv::nv12ToYuyv(planes(i), width, height, out);
        keep(out);
    });
    return times;
}

InterleavedMemcpy::InterleavedMemcpy(size_t bytes)
    : mBytes(bytes), mSources(buffers(bytes, 1)), mDestinations(buffers(bytes, 2)) {
    // Together with the capacity check in run(), this keeps push_back from ever reallocating
    // between samples.
    mSamples.reserve(1 << 16);
}

void InterleavedMemcpy::start() {
    std::lock_guard<std::mutex> guard(mLock);
    mSampling = true;
}

void InterleavedMemcpy::frameReceived() {
    std::lock_guard<std::mutex> guard(mLock);
    if (!mSampling) return;
    ++mRequested;
    mChanged.notify_one();
}

// Only stops new requests: one already counted is still sampled, and run() keeps waiting until
// finish().
void InterleavedMemcpy::stop() {
    std::lock_guard<std::mutex> guard(mLock);
    mSampling = false;
}

void InterleavedMemcpy::finish() {
    std::lock_guard<std::mutex> guard(mLock);
    mFinished = true;
    mChanged.notify_one();
}

double InterleavedMemcpy::run() {
    uint64_t done = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mLock);
            mChanged.wait(lock, [&] { return mFinished || mRequested > done; });
            // Reached with nothing pending only after finish(). With 7 requested and 4 done, run()
            // takes one more sample, sets done to 7, then leaves on the next pass.
            if (mRequested == done) break;
            // One copy per wake: a copy still running when frames come is not queued up.
            done = mRequested;
        }
        // Copies outside the lock, so frameReceived() never waits for a memcpy. Once the samples
        // are full, the copy is skipped too.
        if (mSamples.size() < mSamples.capacity()) mSamples.push_back(sample());
    }
    if (mSamples.empty()) return 0;
    // An even count yields the upper middle value: of 4 samples, the third smallest.
    std::nth_element(mSamples.begin(), mSamples.begin() + mSamples.size() / 2, mSamples.end());
    return mSamples[mSamples.size() / 2];
}

double InterleavedMemcpy::sample() {
    const uint32_t i = mNext++;
    const uint8_t* source = mSources[i % kBuffers].data();
    uint8_t* destination = mDestinations[(i + 1) % kBuffers].data();
    const double start = threadMicros();
    memcpy(destination, source, mBytes);
    keep(destination);
    return threadMicros() - start;
}

}  // namespace bench
