#pragma once

// The daemon's frame path as users run it, with the benchmark's meters on it. This process is the
// daemon: the desktop camera service with its webcam controller, its binder thread and the
// transport's I/O thread, on the emulated kernel, whose gadget node an emulated Linux host
// ("emu-host") reads as fast as frames come. The camera client, uvcbridge-camera with its "fill"
// source (every byte of every frame written anew), runs as a process of its own and delivers
// frames through the transport at the stream's rate, as it does on a phone.
//
// Each stream is measured in two phases after its warm-up: the measured frames give the CPU
// time, the allocations, the latencies and, interleaved with them on this thread, a memcpy of the
// same output bytes; the counted frames after them give the system calls, whose counting costs
// time of its own.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

enum class Format { Nv12, Yuyv, Mjpeg };

const char* formatName(Format format);

struct FrameSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// The measured frames are also read in windows of this many, so that a burst of load from other
// processes shows in some windows only.
constexpr uint32_t kWindowFrames = 30;

struct StreamPlan {
    uint32_t warmup = 0;
    uint32_t measured = 0;
    uint32_t counted = 0;  // frames over which system calls are counted
};

// What one stream cost.
struct StreamMeasurement {
    uint32_t frames = 0;              // measured frames
    double seconds = 0;               // wall time of the measured frames
    double daemonCpuUs = 0;           // every daemon thread, over the measured frames
    std::vector<double> windowCpuUs;  // per frame, in each window of kWindowFrames measured frames
    double memcpyUs = 0;              // median memcpy of one frame's output, interleaved
    uint64_t allocations = 0;         // daemon threads, over the measured frames
    uint32_t countedFrames = 0;
    uint64_t syscalls = 0;             // daemon threads, over the counted frames
    std::vector<double> latenciesUs;   // client queueBuffer to VIDIOC_QBUF, measured frames
    uint32_t bytesPerFrame = 0;        // payload of the last frame the host received
    std::vector<std::string> threads;  // the daemon's threads that were measured
};

class FramePath {
public:
    ~FramePath();

    // The service registered in a private runtime directory and the camera client started;
    // `cameraProgram` is uvcbridge-camera. `rate`: the frame rate the function offers and the
    // camera delivers. Null with `error` set on failure.
    static std::unique_ptr<FramePath> create(const std::string& cameraProgram, uint32_t rate,
                                             std::string* error);

    // Streams each size in turn through a gadget function offering `format` in those sizes.
    bool measure(Format format, const std::vector<FrameSize>& sizes, const StreamPlan& plan,
                 std::vector<StreamMeasurement>* out, std::string* error);

    FramePath(const FramePath&) = delete;
    FramePath& operator=(const FramePath&) = delete;

private:
    class Gadget;
    struct Daemon;

    FramePath() = default;

    std::unique_ptr<Daemon> mDaemon;
    uint32_t mRate = 0;
    int mNodes = 0;
};

}  // namespace bench
