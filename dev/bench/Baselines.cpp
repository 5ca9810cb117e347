/*
 * Measures reference costs in thread CPU time: plain copies, two ways of converting to YUYV, and
 * the wake-up cost of a socket receiver. The standalone copies and conversions go through
 * medianMicros, which drops a warm-up round and takes the median of the rest. InterleavedMemcpy is
 * driven from outside instead: run() sleeps until frameReceived() raises a counter under mLock,
 * and returns once finish() was called and no request is open. wakeFloorMicros forks a child that
 * sends at a fixed rate and times the answers in the parent.
 */
#include "Baselines.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "YuvConversion.h"

namespace bench {

namespace {

constexpr int kBuffers = 4;
constexpr int kRounds = 9;
constexpr int kFramesPerRound = 4 * kBuffers;

// Counts only time this thread spends running, so sleeping in a wait or being preempted adds
// nothing to a difference of two readings.
double threadMicros() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Keeps the compiler from dropping writes to memory that is freed without being read.
void keep(void* written) {
    asm volatile("" : : "r"(written) : "memory");
}

// Filling the buffers writes to their pages up front, so first-touch page faults stay out of the
// timed copies.
std::vector<std::vector<uint8_t>> buffers(size_t bytes, uint8_t fill) {
    return std::vector<std::vector<uint8_t>>(kBuffers, std::vector<uint8_t>(bytes, fill));
}

// The median per-frame time of `frame(i)` over the rounds, after one round that warms up.
double medianMicros(const std::function<void(int)>& frame) {
    std::vector<double> rounds;
    for (int round = 0; round <= kRounds; ++round) {
        const double start = threadMicros();
        for (int i = 0; i < kFramesPerRound; ++i) frame(i);
        const double perFrame = (threadMicros() - start) / kFramesPerRound;
        if (round > 0) rounds.push_back(perFrame);
    }
    // With nine kept rounds the median is index 4, the fifth smallest; nth_element puts just that
    // one in place without a full sort.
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
    // The chroma width is rounded up before doubling: a width of 5 has 3 Cb/Cr pairs and so a
    // stride of 6 bytes. Rows are rounded up in the same way.
    const size_t chromaStride = size_t{(width + 1) / 2} * 2;
    const size_t chromaBytes = chromaStride * ((height + 1) / 2);
    const size_t outputBytes = android::yuv::yuyvBytesWritten(width, height);
    std::vector<std::vector<uint8_t>> frames = buffers(lumaBytes + chromaBytes, 3);
    std::vector<std::vector<uint8_t>> outputs = buffers(outputBytes, 4);
    std::vector<uint8_t> i420(android::yuv::i420Size(width, height));
    // Describes one buffer as NV12: Cb and Cr share the plane after the luma, Cr one byte behind
    // Cb, hence the step of 2.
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
    // Reserved once, since run() stops sampling at this capacity; growing the vector would
    // allocate and copy in the middle of a stream.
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

// Requests made before this call stay counted, so run() may still take one more sample afterwards.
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
            // The wait ended without a new request, so finish() was called. A request still open
            // at that time is served first, and the next pass ends the loop.
            if (mRequested == done) break;
            // One copy per wake: a copy still running when frames come is not queued up.
            done = mRequested;
        }
        // The copy runs without mLock, so frameReceived() does not have to wait for it. If three
        // frames arrive meanwhile, the next pass takes one sample for all three.
        if (mSamples.size() < mSamples.capacity()) mSamples.push_back(sample());
    }
    if (mSamples.empty()) return 0;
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

namespace {

// Message sizes of the frame path: a queueBuffer and a dequeueBuffer call, a dequeueBuffer answer.
constexpr size_t kQueueCallBytes = 160;
constexpr size_t kDequeueCallBytes = 64;
constexpr size_t kAnswerBytes = 96;
constexpr int kFloorWarmup = 30;

// The child: two messages per frame on an absolute schedule, each pair answered before the next.
[[noreturn]] void sendFrameCalls(int socket, double rate, int frames) {
    char bytes[kQueueCallBytes] = {};
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const long intervalNs = static_cast<long>(1e9 / rate);
    for (int i = 0; i < frames; ++i) {
        // Each deadline is derived from the previous deadline, not from the current time, so a
        // late wake-up does not shift later frames. At a rate of 240 the step is 4166666 ns.
        next.tv_nsec += intervalNs;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        if (send(socket, bytes, kQueueCallBytes, 0) < 0 ||
            send(socket, bytes, kDequeueCallBytes, 0) < 0 ||
            recv(socket, bytes, kAnswerBytes, MSG_WAITALL) != static_cast<ssize_t>(kAnswerBytes)) {
            _exit(1);
        }
    }
    // Leaves by _exit, as the forked copy must not run the parent's exit handlers or flush its
    // inherited stdio buffers.
    _exit(0);
}

}  // namespace

double wakeFloorMicros(double rate, int frames) {
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return NAN;
    const int total = frames + kFloorWarmup;
    const pid_t child = fork();
    if (child == 0) {
        close(sockets[0]);
        sendFrameCalls(sockets[1], rate, total);
    }
    // The parent drops its copy of the child's end; otherwise recv would never report end of
    // stream after the child exits.
    close(sockets[1]);
    const int epoll = child > 0 ? epoll_create1(EPOLL_CLOEXEC) : -1;
    epoll_event watched{};
    watched.events = EPOLLIN;
    std::vector<double> perFrame;
    if (epoll >= 0 && epoll_ctl(epoll, EPOLL_CTL_ADD, sockets[0], &watched) == 0) {
        char bytes[kQueueCallBytes + kDequeueCallBytes] = {};
        const size_t pair = kQueueCallBytes + kDequeueCallBytes;
        size_t pending = 0;
        double start = threadMicros();
        for (int answered = 0; answered < total;) {
            epoll_event ready;
            if (epoll_wait(epoll, &ready, 1, 5000) != 1) break;
            const ssize_t got = recv(sockets[0], bytes, sizeof(bytes), 0);
            if (got <= 0) break;
            // A stream socket keeps no message boundaries, so bytes are counted instead: 160
            // received leaves the pair open, and 64 more complete the 224 that earn an answer.
            for (pending += static_cast<size_t>(got); pending >= pair; pending -= pair) {
                if (send(sockets[0], bytes, kAnswerBytes, 0) < 0) break;
                const double now = threadMicros();
                // The first 30 answers warm up and are not recorded. Each sample runs from one
                // answer to the next, so it includes the epoll_wait and recv in between.
                if (++answered > kFloorWarmup) perFrame.push_back(now - start);
                start = now;
            }
        }
    }
    if (epoll >= 0) close(epoll);
    // Closed before waitpid, so that a child still blocked in recv sees the end of the stream and
    // exits instead of holding up the wait.
    close(sockets[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    if (perFrame.empty()) return NAN;
    std::nth_element(perFrame.begin(), perFrame.begin() + perFrame.size() / 2, perFrame.end());
    return perFrame[perFrame.size() / 2];
}

}  // namespace bench
