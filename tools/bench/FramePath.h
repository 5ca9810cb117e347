#pragma once

// The daemon's frame path in one process: a camera producer queues frames on the frame source's
// queue, the source submits them to the webcam controller, the controller queues them on the UVC
// gadget node (the emulated kernel's), and an emulated Linux host takes them off the bus as fast
// as it can; the node dequeues each finished buffer and the source releases the frame.
//
// Threads: the caller's thread sets up and runs the host; a producer thread per stream queues
// frames (the source, the controller and the node run on it inside queueBuffer); the
// controller's poll thread dequeues finished buffers and submits waiting frames.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <utils/StrongPointer.h>

namespace bench {

enum class Format { Nv12, Yuyv, Mjpeg };

const char* formatName(Format format);

struct FrameSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// Totals over the measured frames of one stream.
struct StreamMeasurement {
    uint32_t frames = 0;
    double seconds = 0;
    double processCpuUs = 0;  // every thread of the process
    double hostCpuUs = 0;     // the emulated host's thread: taking and copying each frame
    uint64_t allocations = 0;  // by every thread but the host's, outside the emulated kernel
    uint32_t bytesPerFrame = 0;  // payload of the last frame the host received
};

class FramePath {
public:
    ~FramePath();

    // A private runtime directory for the service transport and a desktop camera service with
    // which the controller registers. Null with `error` set when that fails.
    static std::unique_ptr<FramePath> create(std::string* error);

    // Streams `warmup` + `frames` frames of each size, one stream after the other, through a
    // gadget function offering `format` in those sizes; only the last `frames` are measured.
    bool measure(Format format, const std::vector<FrameSize>& sizes, uint32_t warmup,
                 uint32_t frames, std::vector<StreamMeasurement>* out, std::string* error);

    FramePath(const FramePath&) = delete;
    FramePath& operator=(const FramePath&) = delete;

private:
    class Desktop;
    class Gadget;

    FramePath() = default;

    std::string mDir;
    android::sp<Desktop> mDesktop;
};

}  // namespace bench
