#include "FramePath.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gui/BufferQueue.h>
#include <gui/IGraphicBufferProducer.h>
#include <hidl/TransportOptions.h>
#include <media/stagefright/bqhelper/WGraphicBufferProducer.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>
#include <ui/GraphicBuffer.h>
#include <uvcemu/EmulatedKernel.h>
#include <uvcemu/FunctionTree.h>
#include <uvcemu/UsbHost.h>

#include "AllocationCounter.h"
#include "UvcGadgetHandler.h"

namespace bench {

using namespace std::chrono_literals;
using ::android::GraphicBuffer;
using ::android::IGraphicBufferProducer;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::quorvex::hardware::camera::desktop::V1_0::ClientTypes;
using ::quorvex::hardware::camera::desktop::V1_0::ICameraDesktopCallback;
using ::quorvex::hardware::camera::desktop::V2_0::ClientType;
using ::quorvex::hardware::camera::desktop::V2_0::ICameraDesktop;
using HProducerV1 = ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer;
using HProducerV2 = ::android::hardware::graphics::bufferqueue::V2_0::IGraphicBufferProducer;

namespace {

constexpr uint32_t kFrameInterval = 333333;  // 30 fps, in 100 ns units
constexpr int64_t kFirstFrameNs = 1'000'000'000;
constexpr int64_t kFrameSpacingNs = 33'333'333;  // a camera at exactly 30 fps: nothing dropped
constexpr auto kWait = 5s;
constexpr int kConsumerUsage = GraphicBuffer::USAGE_SW_READ_OFTEN;
constexpr uint64_t kProducerUsage =
        GraphicBuffer::USAGE_SW_WRITE_OFTEN | GraphicBuffer::USAGE_HW_CAMERA_WRITE;
constexpr int kMaxDequeuedBuffers = 2;
constexpr size_t kBlobTrailerSize = 8;
constexpr uint16_t kBlobTrailerId = 0x00FF;

const char kStreamStart[] = "{\"event\":\"stream-start\"}";
const char kStreamStop[] = "{\"event\":\"stream-stop\"}";

// A camera's MJPEG blob: a buffer as large as the function's largest frame of this size (one
// byte per pixel), carrying a JPEG of a quarter byte per pixel and the camera's trailer.
uint32_t blobBufferBytes(FrameSize size) {
    return size.width * size.height;
}

uint32_t jpegBytes(FrameSize size) {
    return size.width * size.height / 4;
}

double clockMicros(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// One reading of every meter, taken on the host's thread.
struct Marks {
    std::chrono::steady_clock::time_point wall;
    double processUs;
    double threadUs;
    uint64_t allocations;

    static Marks now() {
        return {std::chrono::steady_clock::now(), clockMicros(CLOCK_PROCESS_CPUTIME_ID),
                clockMicros(CLOCK_THREAD_CPUTIME_ID), allocationCount()};
    }
};

std::string sizeText(FrameSize size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// Every function offers an uncompressed format and MJPEG, as a phone's does: the daemon reads
// both from configfs. The hosts number them in that order.
uvcemu::FunctionSpec functionFor(Format format, const std::vector<FrameSize>& sizes) {
    std::vector<uvcemu::FrameSpec> frames;
    for (FrameSize size : sizes) frames.push_back({size.width, size.height, {kFrameInterval}, ""});
    uvcemu::FunctionSpec spec;
    if (format == Format::Nv12) {
        spec.uncompressed = uvcemu::UncompressedSpec{"NV12", 12, frames};
    } else {
        spec.uncompressed = uvcemu::UncompressedSpec{"YUY2", 16, frames};
    }
    spec.mjpeg = frames;
    return spec;
}

int formatIndexOf(Format format) {
    return format == Format::Mjpeg ? 2 : 1;
}

// The camera client's end of the frame source's queue: dequeues a buffer, fills it the first
// time the slot gets one (a real camera writes every frame, but that is the camera's cost, not
// the daemon's), writes the blob trailer, queues it.
class CameraProducer {
public:
    CameraProducer(sp<IGraphicBufferProducer> producer, Format format, FrameSize size)
        : mProducer(std::move(producer)), mFormat(format), mSize(size) {}

    bool connect(std::string* error) {
        IGraphicBufferProducer::QueueBufferOutput output;
        if (mProducer->setMaxDequeuedBufferCount(kMaxDequeuedBuffers) != OK ||
            mProducer->setDequeueTimeout(std::chrono::nanoseconds(kWait).count()) != OK ||
            mProducer->connect(nullptr, NATIVE_WINDOW_API_CAMERA, false, &output) != OK) {
            *error = "cannot connect to the frame source's producer";
            return false;
        }
        return true;
    }

    void disconnect() { mProducer->disconnect(NATIVE_WINDOW_API_CAMERA); }

    // Producer thread. Stops at the first failure, which error() then tells.
    void run(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            if (!queueFrame(kFirstFrameNs + static_cast<int64_t>(i) * kFrameSpacingNs)) return;
        }
    }

    const std::string& error() const { return mError; }

private:
    bool queueFrame(int64_t timeNs) {
        int slot = -1;
        sp<::android::Fence> fence;
        const bool blob = mFormat == Format::Mjpeg;
        const status_t status =
                mProducer->dequeueBuffer(&slot, &fence, blob ? blobBufferBytes(mSize) : 0,
                                         blob ? 1 : 0, blob ? HAL_PIXEL_FORMAT_BLOB : 0,
                                         kProducerUsage);
        if (status < 0) return fail("dequeueBuffer failed: " + std::to_string(status));
        if ((status & IGraphicBufferProducer::BUFFER_NEEDS_REALLOCATION) != 0) {
            if (mProducer->requestBuffer(slot, &mBuffers[slot]) != OK) {
                return fail("requestBuffer failed");
            }
            fillOnce(mBuffers[slot]);
        }
        if (blob) writeTrailer(mBuffers[slot]);

        IGraphicBufferProducer::QueueBufferInput input;
        input.timestamp = timeNs;
        IGraphicBufferProducer::QueueBufferOutput output;
        if (mProducer->queueBuffer(slot, input, &output) != OK) return fail("queueBuffer failed");
        return true;
    }

    void fillOnce(const sp<GraphicBuffer>& buffer) {
        void* address = nullptr;
        if (buffer->lock(GraphicBuffer::USAGE_SW_WRITE_OFTEN, &address) != OK) return;
        auto* bytes = static_cast<uint8_t*>(address);
        const size_t size = buffer->getDescriptor().size;
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
        if (mFormat == Format::Mjpeg) {
            const uint8_t soi[] = {0xFF, 0xD8}, eoi[] = {0xFF, 0xD9};
            memcpy(bytes, soi, sizeof(soi));
            memcpy(bytes + jpegBytes(mSize) - sizeof(eoi), eoi, sizeof(eoi));
        }
        buffer->unlock();
    }

    // The camera writes a fresh trailer with every JPEG; the node overwrites its size field.
    void writeTrailer(const sp<GraphicBuffer>& buffer) {
        void* address = nullptr;
        if (buffer->lock(GraphicBuffer::USAGE_SW_WRITE_OFTEN, &address) != OK) return;
        uint8_t* trailer = static_cast<uint8_t*>(address) + buffer->getWidth() - kBlobTrailerSize;
        const uint32_t size = jpegBytes(mSize);
        memset(trailer, 0, kBlobTrailerSize);
        trailer[0] = kBlobTrailerId & 0xFF;
        trailer[1] = kBlobTrailerId >> 8;
        for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<uint8_t>(size >> (8 * i));
        buffer->unlock();
    }

    bool fail(std::string text) {
        mError = std::move(text);
        return false;
    }

    sp<IGraphicBufferProducer> mProducer;
    const Format mFormat;
    const FrameSize mSize;
    sp<GraphicBuffer> mBuffers[::android::BufferQueue::NUM_BUFFER_SLOTS];
    std::string mError;
};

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

// The desktop camera service as the controller sees it: it keeps the controller's callback and
// surface, answers slot 3's stream events (so that nothing falls back to slot 1) and counts them.
class FramePath::Desktop : public ICameraDesktop {
public:
    Return<void> registerSyncCallback(ClientTypes, const sp<ICameraDesktopCallback>&) override {
        return Void();
    }
    Return<void> setOutputSurface(const sp<HProducerV2>&) override { return Void(); }
    Return<sp<HProducerV2>> getOutputSurface() override { return sp<HProducerV2>(); }
    Return<void> setCommands(ClientTypes, const hidl_string&, setCommands_cb cb) override {
        cb("");
        return Void();
    }

    Return<void> registerCallback(ClientType type,
                                  const sp<ICameraDesktopCallback>& callback) override {
        std::lock_guard<std::mutex> guard(mLock);
        mCallbacks[type] = callback;
        mChanged.notify_all();
        return Void();
    }
    Return<void> sendCommand(ClientType type, const hidl_string& command,
                             sendCommand_cb cb) override {
        {
            std::lock_guard<std::mutex> guard(mLock);
            if (type == ClientType::STREAM_EVENTS) ++mEvents[std::string(command.c_str())];
            mChanged.notify_all();
        }
        cb(type == ClientType::STREAM_EVENTS ? "ok" : "");
        return Void();
    }
    Return<void> setSurface(ClientType type, const sp<HProducerV1>& surface) override {
        std::lock_guard<std::mutex> guard(mLock);
        mSurfaces[type] = surface;
        return Void();
    }
    Return<sp<HProducerV1>> getSurface(ClientType type) override {
        std::lock_guard<std::mutex> guard(mLock);
        return mSurfaces[type];
    }

    // The callback of a controller that is gone points at nothing: a new one must register.
    void forgetCallback(ClientType slot) {
        std::lock_guard<std::mutex> guard(mLock);
        mCallbacks.erase(slot);
    }
    sp<ICameraDesktopCallback> waitForCallback(ClientType slot) {
        std::unique_lock<std::mutex> guard(mLock);
        mChanged.wait_for(guard, kWait, [&] { return mCallbacks[slot] != nullptr; });
        return mCallbacks[slot];
    }
    int eventCount(const std::string& event) {
        std::lock_guard<std::mutex> guard(mLock);
        return mEvents[event];
    }
    bool waitForEventCount(const std::string& event, int count) {
        std::unique_lock<std::mutex> guard(mLock);
        return mChanged.wait_for(guard, kWait, [&] { return mEvents[event] >= count; });
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::map<ClientType, sp<ICameraDesktopCallback>> mCallbacks;
    std::map<ClientType, sp<HProducerV1>> mSurfaces;
    std::map<std::string, int> mEvents;
};

// One gadget function offering one format: its configfs tree, its emulated node, a controller
// that found the node, and a Linux host that enumerated it.
class FramePath::Gadget {
public:
    Gadget(Desktop& desktop, const std::string& dir, Format format,
           const std::vector<FrameSize>& sizes)
        : mDesktop(desktop), mFormat(format), mFunction(functionFor(format, sizes)) {
        mPaths.functionDir = dir + "/configfs/uvc.0";
        mPaths.devDir = dir + "/dev";
        mPaths.sysfsVideo4linux = dir + "/sys";
        mNodePath = mPaths.devDir + "/video0";
    }

    ~Gadget() {
        mHost.reset();
        if (mHandler != nullptr) mHandler->stop();
        mHandler.clear();
        mCallback.clear();
        mDesktop.forgetCallback(ClientType::WEBCAM);
        uvcemu::EmulatedKernel::instance().removeNode(mNodePath);
        std::error_code ignored;
        std::filesystem::remove_all(mPaths.functionDir, ignored);
    }

    bool start(std::string* error) {
        std::error_code ignored;
        std::filesystem::create_directories(mPaths.devDir, ignored);
        std::filesystem::create_directories(mPaths.sysfsVideo4linux, ignored);
        std::string why;
        if (!uvcemu::writeFunctionTree(mPaths.functionDir, mFunction, &why)) {
            return fail(error, "cannot write the gadget function: " + why);
        }
        std::shared_ptr<uvcemu::GadgetLink> link =
                uvcemu::EmulatedKernel::instance().addUvcGadgetNode(mNodePath);
        if (link == nullptr) return fail(error, "cannot create the gadget node " + mNodePath);
        uvcemu::FunctionDescription function;
        if (!uvcemu::readFunctionDescription(mPaths.functionDir, &function, &why)) {
            return fail(error, "unusable gadget function: " + why);
        }
        if (function.formats.size() < 2) return fail(error, "the function lacks a format");
        mFrames = function.formats[formatIndexOf(mFormat) - 1].frames;

        mHandler = new ::android::UvcGadgetHandler(mPaths, 0ms);
        mCallback = mDesktop.waitForCallback(ClientType::WEBCAM);
        if (mCallback == nullptr) return fail(error, "the controller did not register in slot 4");
        mHost = std::make_unique<uvcemu::LinuxHost>(link, function);
        return check(mHost->enumerate(), "enumerate", error);
    }

    bool stream(FrameSize size, uint32_t warmup, uint32_t frames, StreamMeasurement* out,
                std::string* error) {
        const int starts = mDesktop.eventCount(kStreamStart);
        const int stops = mDesktop.eventCount(kStreamStop);
        if (!check(mHost->negotiate(formatIndexOf(mFormat), frameIndexOf(size), kFrameInterval),
                   "negotiate", error) ||
            !check(mHost->start(), "start", error)) {
            return false;
        }
        if (!mDesktop.waitForEventCount(kStreamStart, starts + 1)) {
            return fail(error, "no stream-start event");
        }
        bool ok = runFrames(size, warmup, frames, out, error);
        ok = check(mHost->stop(), "stop", ok ? error : nullptr) && ok;
        if (!mDesktop.waitForEventCount(kStreamStop, stops + 1)) {
            return fail(ok ? error : nullptr, "no stream-stop event");
        }
        return ok;
    }

private:
    bool runFrames(FrameSize size, uint32_t warmup, uint32_t frames, StreamMeasurement* out,
                   std::string* error) {
        const std::string reply = command(createSurfaceCommand(size));
        if (!reply.empty()) return fail(error, "create-surface answered \"" + reply + "\"");
        sp<HProducerV1> published = mDesktop.getSurface(ClientType::WEBCAM);
        if (published == nullptr) return fail(error, "no surface in slot 4");
        using Published = ::android::TWGraphicBufferProducer<HProducerV1>;
        CameraProducer producer(static_cast<Published*>(published.get())->getBase(), mFormat,
                                size);
        if (!producer.connect(error)) return false;

        std::thread producerThread([&] { producer.run(warmup + frames); });
        const bool received = receive(warmup, frames, out, error);
        producerThread.join();
        producer.disconnect();
        if (received && !producer.error().empty()) return fail(error, producer.error());
        return received;
    }

    // The host's side, on this thread: every frame is taken and checked as a Linux host does.
    bool receive(uint32_t warmup, uint32_t frames, StreamMeasurement* out, std::string* error) {
        ExcludedFromAllocationCount hostSide;
        std::vector<uvcemu::ReceivedFrame> received;
        received.reserve(1);
        Marks start = Marks::now();
        for (uint32_t i = 0; i < warmup + frames; ++i) {
            if (i == warmup) {
                setAllocationBacktraces(true);
                start = Marks::now();
            }
            received.clear();
            if (!check(mHost->receiveFrames(1, &received, uvcemu::Pacing::AsFastAsAsked),
                       "receive", error)) {
                return false;
            }
        }
        const Marks end = Marks::now();
        setAllocationBacktraces(false);
        out->frames = frames;
        out->seconds = std::chrono::duration<double>(end.wall - start.wall).count();
        out->processCpuUs = end.processUs - start.processUs;
        out->hostCpuUs = end.threadUs - start.threadUs;
        out->allocations = end.allocations - start.allocations;
        out->bytesPerFrame = received.empty() ? 0 : received.back().bytesused;
        return true;
    }

    std::string createSurfaceCommand(FrameSize size) const {
        const char* clientFormat = mFormat == Format::Mjpeg ? "MJPG" : "NV12";
        return "{\"create-surface\":{\"width\":" + std::to_string(size.width) +
               ",\"height\":" + std::to_string(size.height) +
               ",\"consumer-usage\":" + std::to_string(kConsumerUsage) + ",\"v4l2-format\":\"" +
               clientFormat + "\",\"fps\":30.0}}";
    }

    std::string command(const std::string& text) {
        std::string reply = "<no reply>";
        mCallback->onCommand(text, [&](const hidl_string& r) { reply = r.c_str(); });
        return reply;
    }

    int frameIndexOf(FrameSize size) const {
        for (size_t i = 0; i < mFrames.size(); ++i) {
            if (mFrames[i].width == size.width && mFrames[i].height == size.height) {
                return static_cast<int>(i) + 1;
            }
        }
        return 0;
    }

    static bool check(const uvcemu::HostResult& result, const char* step, std::string* error) {
        if (result.ok()) return true;
        return fail(error, std::string("host ") + step + ": " + result.failure);
    }

    static bool fail(std::string* error, const std::string& text) {
        if (error != nullptr) *error = text;
        return false;
    }

    Desktop& mDesktop;
    const Format mFormat;
    const uvcemu::FunctionSpec mFunction;
    ::android::UvcPaths mPaths;
    std::string mNodePath;
    std::vector<uvcemu::FrameDescription> mFrames;
    sp<::android::UvcGadgetHandler> mHandler;
    sp<ICameraDesktopCallback> mCallback;
    std::unique_ptr<uvcemu::LinuxHost> mHost;
};

FramePath::~FramePath() {
    mDesktop.clear();
    if (!mDir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(mDir, ignored);
    }
}

std::unique_ptr<FramePath> FramePath::create(std::string* error) {
    std::unique_ptr<FramePath> path(new FramePath());
    char pattern[] = "/tmp/uvcbridge-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        *error = std::string("mkdtemp failed: ") + strerror(errno);
        return nullptr;
    }
    path->mDir = pattern;

    ::android::hardware::TransportOptions options;
    options.runtimeDir = path->mDir + "/run";
    ::android::hardware::setTransportOptions(options);
    path->mDesktop = new Desktop();
    if (path->mDesktop->registerAsService("default") != OK) {
        *error = "cannot register the desktop camera service";
        return nullptr;
    }
    return path;
}

bool FramePath::measure(Format format, const std::vector<FrameSize>& sizes, uint32_t warmup,
                        uint32_t frames, std::vector<StreamMeasurement>* out, std::string* error) {
    std::vector<FrameSize> ascending = sizes;
    std::stable_sort(ascending.begin(), ascending.end(), [](FrameSize a, FrameSize b) {
        return uint64_t{a.width} * a.height < uint64_t{b.width} * b.height;
    });
    Gadget gadget(*mDesktop, mDir, format, ascending);
    if (!gadget.start(error)) return false;
    for (FrameSize size : sizes) {
        StreamMeasurement measurement;
        if (!gadget.stream(size, warmup, frames, &measurement, error)) {
            *error = std::string(formatName(format)) + " " + sizeText(size) + ": " + *error;
            return false;
        }
        out->push_back(measurement);
    }
    return true;
}

}  // namespace bench
