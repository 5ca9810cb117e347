#pragma once

// The program side of the emulator's tests: a node descriptor driven through android::kernel
// calls, and a small, well-behaved gadget program on its own thread for the hosts to talk to.

#include <fcntl.h>
#include <linux/usb/g_uvc.h>
#include <linux/videodev2.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <uvcemu/UsbHost.h>

namespace uvcemu {
namespace test {

// How long a test waits for something that must happen before it calls it a hang.
constexpr std::chrono::milliseconds kHangGuard{10000};
// A host time-out for answers that are meant never to come.
constexpr std::chrono::milliseconds kShortTimeout{50};

// A descriptor of an emulated node, closed on destruction. Calls answer 0 (or the ioctl's
// positive result) on success and -errno on failure.
class NodeFd {
public:
    explicit NodeFd(const std::string& path, int flags = O_RDWR | O_NONBLOCK);
    ~NodeFd();

    NodeFd(const NodeFd&) = delete;
    NodeFd& operator=(const NodeFd&) = delete;

    int get() const { return mFd; }
    void close();

    int call(unsigned long request, void* arg) const;
    int subscribe(uint32_t type) const;
    int subscribeAll() const;  // the six UVC events, SETUP first
    int dequeueEvent(v4l2_event* event) const;
    int respond(int32_t length, const std::vector<uint8_t>& data = {}) const;
    int setFormat(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t sizeimage = 0) const;
    int requestBuffers(uint32_t count, uint32_t memory = V4L2_MEMORY_MMAP,
                       uint32_t type = V4L2_BUF_TYPE_VIDEO_OUTPUT) const;
    int queryBuffer(uint32_t index, v4l2_buffer* buffer) const;
    int queueBuffer(uint32_t index, uint32_t bytesused) const;
    int dequeueBuffer(v4l2_buffer* buffer) const;
    int streamOn() const;
    int streamOff() const;

    // Waits, through android::kernel::select, until an event is pending (exceptional) or a
    // buffer can be dequeued (writable); false after kHangGuard.
    bool waitForEvent() const;
    bool waitForWritable() const;
    // Dequeues the next event, waiting for it; its type, or 0 when none came.
    uint32_t nextEvent(v4l2_event* event = nullptr) const;

private:
    int mFd = -1;
};

// Maps the node's buffers through android::kernel::mmap and unmaps them on destruction.
class MappedBuffers {
public:
    MappedBuffers(const NodeFd& node, uint32_t count);
    ~MappedBuffers();
    bool ok() const { return mOk; }
    uint8_t* data(uint32_t index) const { return mBuffers[index].first; }
    size_t length(uint32_t index) const { return mBuffers[index].second; }
    void unmapAll();

private:
    std::vector<std::pair<uint8_t*, size_t>> mBuffers;
    bool mOk = false;
};

// A minimal gadget program: it answers the probe and commit controls from the function
// description, sets up and streams buffers when the host asks, and refills each returned buffer.
// Its answers can be broken on purpose to see a host catch the fault.
class ScriptedGadget {
public:
    using Tamper = std::function<void(const usb_ctrlrequest& setup, uvc_request_data* response)>;

    ScriptedGadget(std::string path, FunctionDescription function);
    ~ScriptedGadget();

    // Opens the node, subscribes and starts the program's thread.
    bool start();
    void stop();

    // Set before start(): called with every response before it is sent.
    void setTamper(Tamper tamper) { mTamper = std::move(tamper); }
    // Set before start(): SETUP events are left unanswered.
    void setSilent(bool silent) { mSilent = silent; }
    // Set before start(): UVC_EVENT_STREAMON is ignored.
    void setRefuseStreaming(bool refuse) { mRefuseStreaming = refuse; }
    // Set before start(): bytes per frame from the bytes the committed frame needs.
    void setFrameLength(std::function<uint32_t(uint32_t needed)> length) {
        mFrameLength = std::move(length);
    }

    std::vector<int> dataStageLengths() const;
    int framesQueued() const { return mFramesQueued; }

private:
    void run();
    void handleEvent(const v4l2_event& event);
    void answerSetup(const usb_ctrlrequest& setup);
    void fillControl(uint8_t request, uint8_t selector, uint8_t* out) const;
    void storeControl(const uvc_request_data& data);
    void startStreaming();
    void stopStreaming();
    void refill(uint32_t index);
    uint16_t controlSize() const { return mFunction.bcdUVC >= 0x0150 ? 48 : 34; }

    const std::string mPath;
    const FunctionDescription mFunction;
    Tamper mTamper;
    bool mSilent = false;
    bool mRefuseStreaming = false;
    std::function<uint32_t(uint32_t)> mFrameLength;

    std::unique_ptr<NodeFd> mNode;
    int mStopPipe[2] = {-1, -1};
    std::thread mThread;

    // Program thread only.
    struct Choice {
        uint8_t format = 1;
        uint8_t frame = 1;
        uint32_t interval = 0;
    };
    Choice mChoices[3];  // by selector: probe 1, commit 2
    uint8_t mSetSelector = 0;
    std::unique_ptr<MappedBuffers> mBuffers;
    bool mStreaming = false;
    std::atomic<int> mFramesQueued{0};

    mutable std::mutex mLock;  // guards mDataLengths
    std::vector<int> mDataLengths;
};

}  // namespace test
}  // namespace uvcemu
