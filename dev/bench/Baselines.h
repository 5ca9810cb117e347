#pragma once

// What the frame path is measured against, on this machine and in the same run: a memcpy of the
// frame's output bytes, and the YUYV conversion alone. Times are CPU time of the calling thread
// per frame, the median of several rounds; every round rotates through four source and four
// destination buffers, as the frame path rotates through its four device buffers.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace bench {

double memcpyMicros(size_t bytes);

struct ConversionTimes {
    double memcpyUs = 0;     // of the YUYV output, width x height x 2 bytes
    double referenceUs = 0;  // NV12 to I420 to YUYV, the two libyuv passes
    double fastUs = 0;       // the single pass
};

ConversionTimes yuyvConversionMicros(uint32_t width, uint32_t height);

// The least any receiver of a frame's calls pays on this machine at `rate` frames per second: a
// child process sends two short messages per frame, as the camera client sends queueBuffer and
// dequeueBuffer, and this thread wakes in epoll_wait, takes them with one recvmsg and answers
// with one sendmsg, doing nothing else. The median CPU time of this thread per frame over
// `frames` frames, or NaN when the exchange could not be set up.
double wakeFloorMicros(double rate, int frames);

// A memcpy of one frame's output bytes for every frame the host receives, on the thread that
// calls run(), while the stream goes on: both see the same machine at the same moment. Each copy
// goes from the next of four sources to the next of four destinations, as the daemon rotates
// through four buffers; nothing else touches them.
class InterleavedMemcpy {
public:
    explicit InterleavedMemcpy(size_t bytes);

    // The host's thread: samples are taken between start() and stop(), one per frame.
    void start();
    void frameReceived();
    void stop();
    void finish();

    // Samples until finish(); the median CPU time of one copy in microseconds.
    double run();

private:
    double sample();

    const size_t mBytes;
    std::vector<std::vector<uint8_t>> mSources;
    std::vector<std::vector<uint8_t>> mDestinations;
    std::vector<double> mSamples;
    uint32_t mNext = 0;

    std::mutex mLock;  // guards what follows
    std::condition_variable mChanged;
    bool mSampling = false;
    bool mFinished = false;
    uint64_t mRequested = 0;
};

}  // namespace bench
