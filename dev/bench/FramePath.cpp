/*
 * Hosts the daemon's service in this process, starts the camera client as a child and meters
 * streams read by an emulated USB host. FramePath::create sets up the directories, the service and
 * the client; each measure call then plugs in one Gadget and streams every size through it until
 * one fails. During a stream a host thread takes the frames and reads the meters at the phase
 * edges, while the calling thread runs the memcpy samples. Both write to the same
 * StreamMeasurement, in different fields, and the results are used after the host thread is
 * joined.
 */
#include "FramePath.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <hidl/HidlTransportSupport.h>
#include <hidl/TransportOptions.h>
#include <uvcbridge/WebcamProtocol.h>
#include <uvcemu/EmulatedKernel.h>
#include <uvcemu/FunctionTree.h>
#include <uvcemu/UsbHost.h>

#include "AllocationCounter.h"
#include "Baselines.h"
#include "CameraDesktop.h"
#include "ChildProcess.h"
#include "KernelProbe.h"
#include "ThreadMeters.h"
#include "UeventBus.h"

namespace bench {

using namespace std::chrono_literals;
using ::android::sp;
using ::quorvex::hardware::camera::desktop::implementation::CameraDesktop;
using ::quorvex::hardware::camera::desktop::V2_0::ClientType;

namespace {

using ::uvcbridge::protocol::kStreamEventSlot;
// Guards against a step that never completes; none of them is a measure of speed.
constexpr auto kStepTimeout = 10s;
constexpr auto kRetry = 50ms;
constexpr auto kBusTick = 125us;  // a USB microframe

// One-based: plug subtracts 1 to find the format in the description read back from the tree, and
// stream passes the index as it is to negotiate.
int formatIndexOf(Format format) {
    return format == Format::Mjpeg ? 2 : 1;
}

// Every function offers an uncompressed format and MJPEG, as a phone's does.
uvcemu::FunctionSpec functionFor(Format format, const std::vector<FrameSize>& sizes,
                                 uint32_t interval) {
    std::vector<uvcemu::FrameSpec> frames;
    for (FrameSize size : sizes) frames.push_back({size.width, size.height, {interval}, ""});
    uvcemu::FunctionSpec spec;
    spec.uncompressed = format == Format::Nv12 ? uvcemu::UncompressedSpec{"NV12", 12, frames}
                                               : uvcemu::UncompressedSpec{"YUY2", 16, frames};
    spec.mjpeg = frames;
    return spec;
}

// What the host receives per frame: the converted or copied frame, or the camera's JPEG (the
// fill source's is a quarter byte per pixel).
size_t outputBytes(Format format, FrameSize size) {
    // For 1280x720, 921600 pixels, this gives 1843200 bytes of YUYV, 1382400 of NV12 or 230400 of
    // MJPEG.
    const size_t pixels = size_t{size.width} * size.height;
    switch (format) {
        case Format::Yuyv:
            return pixels * 2;
        case Format::Nv12:
            return pixels * 3 / 2;
        case Format::Mjpeg:
            return pixels / 4;
    }
    return 0;
}

// Keeps the first error: text already in `error` is not overwritten, so a later failure during
// cleanup cannot hide the cause. A null `error` is accepted, and the result is false in either
// case so that callers can return it directly.
bool fail(std::string* error, const std::string& text) {
    if (error != nullptr && error->empty()) *error = text;
    return false;
}

bool check(const uvcemu::HostResult& result, const char* step, std::string* error) {
    return result.ok() || fail(error, std::string("host ") + step + ": " + result.failure);
}

}  // namespace

const char* formatName(Format format) {
    switch (format) {
        case Format::Nv12:
            return "NV12";
        case Format::Yuyv:
            return "YUYV";
        case Format::Mjpeg:
            return "MJPEG";
    }
    return "?";
}

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class WorkDir {
public:
    WorkDir() {
        const char* base = getenv("TMPDIR");
        std::string pattern =
                std::string(base && *base ? base : "/tmp") + "/uvcbridge-bench.XXXXXX";
        // mkdtemp replaces the X's in place, so the pattern becomes the real path. On failure
        // mPath stays empty, which create reports and the destructor takes as nothing to remove.
        if (mkdtemp(pattern.data()) != nullptr) mPath = pattern;
    }
    ~WorkDir() {
        std::error_code ignored;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
    }
    // A copy would remove the same directory a second time, while the other object still uses it.
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    const std::string& path() const { return mPath; }
    std::string file(const std::string& relative) const { return mPath + "/" + relative; }

private:
    std::string mPath;
};

// Members are destroyed in reverse order: the camera process object goes before the service, and
// the directory holding their files goes last. Keep `dir` first.
struct FramePath::Daemon {
    WorkDir dir;
    ::android::UvcPaths paths;
    sp<CameraDesktop> service;
    std::unique_ptr<uvcsim::ChildProcess> camera;
    // The thread that calls create. Its CPU time is left out of the daemon's, so measure has to be
    // called on the same thread: it runs the memcpy samples there.
    pid_t benchThread = static_cast<pid_t>(syscall(SYS_gettid));
};

// One gadget function offering one format at the benchmark's sizes: its configfs tree (where the
// daemon's function path points), its node, announced by a uevent, and a host that enumerated it.
class FramePath::Gadget {
public:
    Gadget(Daemon& daemon, Format format, const std::vector<FrameSize>& sizes, uint32_t interval,
           int number)
        : mDaemon(daemon),
          mFormat(format),
          mInterval(interval),
          mFunction(functionFor(format, sizes, interval)),
          mTreeDir(daemon.dir.file("configfs-" + std::to_string(number) + "/uvc.0")),
          mDevName("video" + std::to_string(number)),
          mNodePath(daemon.paths.devDir + "/" + mDevName) {}

    // Undoes plug in reverse: the host disconnects while the node still exists, then the node goes
    // and its removal is announced. After a plug that failed before the node was made, mLink is
    // null and no removal is broadcast.
    ~Gadget() {
        if (mHost != nullptr) mHost->disconnect();
        mHost.reset();
        if (mLink != nullptr) {
            uvcemu::EmulatedKernel::instance().removeNode(mNodePath);
            uvcsim::UeventBus::instance().broadcast(uvcsim::videoNodeUevent("remove", mDevName));
        }
    }

    // Order matters: the tree, the link at the daemon's function path and the node all exist
    // before the "add" uevent goes out, so whoever reacts to it finds them in place. Enumeration
    // comes last, with the long request timeout already set.
    bool plug(std::string* error) {
        std::string why;
        if (!uvcemu::writeFunctionTree(mTreeDir, mFunction, &why)) {
            return fail(error, "cannot write the gadget function: " + why);
        }
        std::error_code failed;
        // Removes the link an earlier gadget left, not the tree behind it; without this, creating
        // the new link would fail because the name exists. A missing link is no error, and
        // `failed` is tested only after the second call, which sets it anew.
        std::filesystem::remove(mDaemon.paths.functionDir, failed);
        std::filesystem::create_directory_symlink(mTreeDir, mDaemon.paths.functionDir, failed);
        if (failed) return fail(error, "cannot point the function path at the tree");
        uvcemu::FunctionDescription function;
        if (!uvcemu::readFunctionDescription(mTreeDir, &function, &why)) {
            return fail(error, "unusable gadget function: " + why);
        }
        // Taken from the tree as read back rather than from `sizes`, so that frameIndexOf counts
        // in the same order as the description the host gets.
        mFrames = function.formats[formatIndexOf(mFormat) - 1].frames;
        mLink = uvcemu::EmulatedKernel::instance().addUvcGadgetNode(mNodePath);
        if (mLink == nullptr) return fail(error, "cannot create the gadget node " + mNodePath);
        uvcsim::UeventBus::instance().broadcast(uvcsim::videoNodeUevent("add", mDevName));
        mHost = std::make_unique<uvcemu::LinuxHost>(mLink, function);
        mHost->setRequestTimeout(
                std::chrono::duration_cast<std::chrono::milliseconds>(kStepTimeout));
        return check(mHost->enumerate(), "enumerate", error);
    }

    // Negotiates, starts, measures and stops one stream. The gadget stays plugged in afterwards,
    // so the next size can be negotiated on the same node.
    bool stream(FrameSize size, const StreamPlan& plan, StreamMeasurement* out,
                std::string* error) {
        if (!check(mHost->negotiate(formatIndexOf(mFormat), frameIndexOf(size), mInterval),
                   "negotiate", error) ||
            !check(mHost->start(), "start", error)) {
            return false;
        }
        InterleavedMemcpy memcpySampler(outputBytes(mFormat, size));
        bool received = false;
        // finish() is called after a failed receive too, since the calling thread gets to join()
        // only once run() has returned.
        std::thread host([&] {
            received = receive(plan, memcpySampler, out, error);
            memcpySampler.finish();
        });
        // The "emu-" prefix is what isEmulatorThread looks for; under another name the host's own
        // CPU time and system calls would be charged to the daemon.
        pthread_setname_np(host.native_handle(), "emu-host");
        out->memcpyUs = memcpySampler.run();
        host.join();
        // The stream is stopped even when receiving failed. Then null is passed for the error, so
        // the message from receive stands, and the result is false whatever stop returns.
        return check(mHost->stop(), "stop", received ? error : nullptr) && received;
    }

private:
    // The host's thread: takes every frame as a Linux host does and reads the meters at the
    // phases' edges.
    bool receive(const StreamPlan& plan, InterleavedMemcpy& memcpySampler, StreamMeasurement* out,
                 std::string* error) {
        ExcludedFromAllocationCount hostSide;
        // With no wait inside receiveFrames, takeFrame sets the polling pace itself. The long
        // timeout comes back after the last frame, for the stop request.
        mHost->setRequestTimeout(0ms);
        const DaemonCpu cpu({mDaemon.benchThread});
        SyscallCounter syscalls;
        std::vector<uvcemu::ReceivedFrame> frames;
        std::vector<TaskInfo> threads;
        uint64_t cpuStart = 0, windowStart = 0, allocationsStart = 0;
        auto wallStart = std::chrono::steady_clock::now();
        const uint32_t measuredEnd = plan.warmup + plan.measured;
        const uint32_t total = measuredEnd + plan.counted;
        // Each edge is handled before frame i is taken, so the loop runs once more than there are
        // frames. With warmup 30, measured 60 and counted 30, the meters start at i = 30, windows
        // close at 60 and 90, the measured phase ends at 90, and i = 120 leaves the loop without
        // taking a frame.
        for (uint32_t i = 0; i <= total; ++i) {
            if (i == plan.warmup) {
                setAllocationBacktraces(true);
                probe::startLatencies();
                memcpySampler.start();
                wallStart = std::chrono::steady_clock::now();
                allocationsStart = allocationCount();
                // Read last, after the other meters are set up, so that their setup is not in the
                // measured CPU time. At the end of the phase the CPU time is read first for the
                // same reason.
                cpuStart = windowStart = cpu.readNs();
            } else if (i > plan.warmup && i <= measuredEnd &&
                       (i - plan.warmup) % kWindowFrames == 0) {
                const uint64_t now = cpu.readNs();
                // 6,000,000 ns over a window of 30 frames gives 200 us per frame. Only full
                // windows are stored: 70 measured frames give two, and the last 10 count in the
                // total alone.
                out->windowCpuUs.push_back(static_cast<double>(now - windowStart) / 1000.0 /
                                           kWindowFrames);
                windowStart = now;
            }
            if (i == measuredEnd) {
                // This reading also fills `threads`, the list of tasks whose names are reported
                // and which get a system call counter below. A daemon thread that starts later is
                // not counted.
                const uint64_t cpuEnd = cpu.readNs(&threads);
                out->allocations = allocationCount() - allocationsStart;
                out->seconds =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart)
                                .count();
                out->frames = plan.measured;
                out->daemonCpuUs = static_cast<double>(cpuEnd - cpuStart) / 1000.0;
                out->latenciesUs = probe::takeLatencies();
                memcpySampler.stop();
                setAllocationBacktraces(false);
                for (const TaskInfo& thread : threads) out->threads.push_back(thread.name);
                // The counters are opened only now, so that their cost does not fall on the
                // measured frames. With no counted frames they are not opened at all, and the
                // tracepoint is not needed.
                if (plan.counted > 0 && !syscalls.open(threads, error)) return false;
                probe::resetEmulatorSyscalls();
            }
            if (i == total) break;
            frames.clear();
            if (!takeFrame(&frames, error)) return false;
            if (!frames.empty()) out->bytesPerFrame = frames.back().bytesused;
            memcpySampler.frameReceived();
        }
        mHost->setRequestTimeout(
                std::chrono::duration_cast<std::chrono::milliseconds>(kStepTimeout));
        out->countedFrames = plan.counted;
        if (plan.counted > 0) {
            const uint64_t counted = syscalls.total();
            const uint64_t emulator = probe::emulatorSyscalls();
            syscalls.close();
            // The emulator works on the daemon's own threads, so the counters include its calls:
            // 1200 counted with 200 from the emulator leave 1000. The comparison keeps the
            // unsigned difference from wrapping below zero.
            out->syscalls = counted > emulator ? counted - emulator : 0;
        }
        return true;
    }

    // The host looks for a queued buffer once a microframe, as it polls an isochronous
    // endpoint, rather than being woken: so queueing a buffer wakes no thread, as handing it to
    // the gadget controller's DMA does not.
    bool takeFrame(std::vector<uvcemu::ReceivedFrame>* frames, std::string* error) {
        // The deadline is per frame. Only a Timeout is retried, as it means no buffer was ready
        // yet; another failure is reported at once, and so is a Timeout once the deadline has
        // passed.
        const auto giveUp = std::chrono::steady_clock::now() + kStepTimeout;
        for (;;) {
            const uvcemu::HostResult result = mHost->receiveFrames(1, frames);
            if (result.ok()) return true;
            if (result.status != uvcemu::HostStatus::Timeout ||
                std::chrono::steady_clock::now() >= giveUp) {
                return check(result, "receive", error);
            }
            std::this_thread::sleep_for(kBusTick);
        }
    }

    // One-based, like formatIndexOf; 0 means the size is not among the frames read from the tree.
    int frameIndexOf(FrameSize size) const {
        for (size_t i = 0; i < mFrames.size(); ++i) {
            if (mFrames[i].width == size.width && mFrames[i].height == size.height) {
                return static_cast<int>(i) + 1;
            }
        }
        return 0;
    }

    Daemon& mDaemon;
    const Format mFormat;
    const uint32_t mInterval;
    const uvcemu::FunctionSpec mFunction;
    const std::string mTreeDir;
    // Declared before mNodePath, whose initialiser uses it; members are initialised in order of
    // declaration.
    const std::string mDevName;
    const std::string mNodePath;
    std::vector<uvcemu::FrameDescription> mFrames;
    std::shared_ptr<uvcemu::GadgetLink> mLink;
    std::unique_ptr<uvcemu::LinuxHost> mHost;
};

// Stops the client while the service is still there, before the members of Daemon are destroyed.
// Both pointers can be null when create failed part way.
FramePath::~FramePath() {
    if (mDaemon != nullptr && mDaemon->camera != nullptr) mDaemon->camera->stop();
}

std::unique_ptr<FramePath> FramePath::create(const std::string& cameraProgram, uint32_t rate,
                                             std::string* error) {
    std::unique_ptr<FramePath> path(new FramePath());
    path->mRate = rate;
    path->mDaemon = std::make_unique<Daemon>();
    Daemon& daemon = *path->mDaemon;
    if (daemon.dir.path().empty()) return fail(error, "cannot make a temporary directory"), nullptr;

    ::android::hardware::TransportOptions options;
    // Set before the service registers, and passed to the camera client below: both processes must
    // use the same runtime directory to find each other.
    options.runtimeDir = daemon.dir.file("run");
    ::android::hardware::setTransportOptions(options);
    daemon.paths.functionDir = daemon.dir.file("uvc.0");
    daemon.paths.devDir = daemon.dir.file("dev");
    daemon.paths.sysfsVideo4linux = daemon.dir.file("sys");
    std::error_code ignored;
    // Made before the service is built on these paths. functionDir is not created here, because
    // plug puts a symlink at that name.
    std::filesystem::create_directories(daemon.paths.devDir, ignored);
    std::filesystem::create_directories(daemon.paths.sysfsVideo4linux, ignored);

    // As uvcbridged does, but its one binder thread is a pool thread here, since this thread
    // runs the benchmark.
    daemon.service = new CameraDesktop(daemon.paths);
    if (daemon.service->registerAsService("default") != ::android::OK) {
        return fail(error, "cannot register the desktop camera service"), nullptr;
    }
    ::android::hardware::configureRpcThreadpool(1, false);

    daemon.camera = std::make_unique<uvcsim::ChildProcess>(
            "uvcbridge-camera",
            std::vector<std::string>{cameraProgram, "--source", "fill", "--runtime-dir",
                                     options.runtimeDir, "--status-interval", "0"},
            daemon.dir.file("camera.log"));
    // The camera has registered once it answers in slot 3.
    const auto giveUp = std::chrono::steady_clock::now() + kStepTimeout;
    // The reply stays empty until a client answers, so the command is repeated every 50 ms. A
    // client that exits ends the wait early, without using up the 10 s, and the tail of its log
    // goes into the error.
    for (;;) {
        std::string reply;
        daemon.service->sendCommand(
                kStreamEventSlot, "{\"event\":\"bench-hello\"}",
                [&](const ::android::hardware::hidl_string& r) { reply = r.c_str(); });
        if (!reply.empty()) break;
        if (!daemon.camera->running() || std::chrono::steady_clock::now() >= giveUp) {
            return fail(error, "the camera client did not register: " + daemon.camera->logTail(5)),
                   nullptr;
        }
        std::this_thread::sleep_for(kRetry);
    }
    return path;
}

bool FramePath::measure(Format format, const std::vector<FrameSize>& sizes, const StreamPlan& plan,
                        std::vector<StreamMeasurement>* out, std::string* error) {
    // In units of 100 ns, as UVC gives frame intervals: a rate of 30 gives 333333. The rate must
    // not be 0.
    const uint32_t interval = 10000000 / mRate;
    // The number names both the node and the tree, so each call gets fresh ones: video0 and
    // configfs-0, then video1 and configfs-1. The gadget is unplugged when this function returns,
    // on failure too.
    Gadget gadget(*mDaemon, format, sizes, interval, mNodes++);
    if (!gadget.plug(error)) return false;
    for (FrameSize size : sizes) {
        StreamMeasurement measurement;
        if (!gadget.stream(size, plan, &measurement, error)) {
            *error = std::string(formatName(format)) + " " + std::to_string(size.width) + "x" +
                     std::to_string(size.height) + ": " + *error;
            return false;
        }
        // Appended size by size, so the results before a failed size remain in `out`.
        out->push_back(std::move(measurement));
    }
    return true;
}

}  // namespace bench
