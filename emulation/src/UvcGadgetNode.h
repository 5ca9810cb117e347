#pragma once

// The UVC gadget function's V4L2 output node, as the kernel's f_uvc/uvc_v4l2/uvc_video and
// videobuf2 present it to a program, together with the function's USB side (GadgetLink).
//
// The program side (ioctl, mmap, select) runs on the program's threads; the USB side on the host's.
// Both meet under mLock; a host call that waits for the program (a control request, the streaming
// alternate setting, a frame) waits on mChanged.

#include <linux/usb/g_uvc.h>
#include <linux/version.h>
#include <linux/videodev2.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "EmulatedNode.h"

namespace uvcemu {

class UvcGadgetNode : public EmulatedNode, public GadgetLink {
public:
    UvcGadgetNode(std::string path, UvcNodeOptions options);
    ~UvcGadgetNode() override;

    // The program's side.
    void opened(int fd, int flags) override;
    void closed(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(int fd, void* addr, size_t length, int prot, int flags, off_t offset) override;
    void unmapped(void* addr) override;
    Readiness readiness(int fd) const override;
    void watch(int fd, bool writable, bool exceptional) override;
    void reportedWritable(int fd) override;
    void remove() override;
    NodeCounters counters() const override;
    bool cancelVideoRequests() override;

    // The host's side.
    LinkDescription describe() const override;
    LinkStatus connect(std::chrono::milliseconds timeout) override;
    void disconnect() override;
    ControlReply controlRequest(const usb_ctrlrequest& setup, const std::vector<uint8_t>& data,
                                std::chrono::milliseconds timeout) override;
    LinkStatus setInterface(uint8_t interface, uint8_t altSetting,
                            std::chrono::milliseconds timeout) override;
    LinkFrame takeFrame(std::chrono::milliseconds timeout) override;

private:
    using Lock = std::unique_lock<std::mutex>;

    enum class FunctionState { Disconnected, Connected, Streaming };  // f_uvc's uvc->state
    enum class BufferState { Dequeued, Queued, Done, Error };

    // What the kernel keeps per open file: its event subscriptions and pending events.
    struct FileHandle {
        bool nonBlocking = false;
        bool appHandle = false;  // the one that subscribed to UVC_EVENT_SETUP
        std::set<uint32_t> subscriptions;
        std::deque<v4l2_event> events;
        uint32_t nextSequence = 0;
        // What its select() waits for (EmulatedNode::watch).
        bool watchWritable = true;
        bool watchExceptional = true;
    };

    struct Buffer {
        BufferState state = BufferState::Dequeued;
        uint32_t offset = 0;
        uint32_t bytesused = 0;
        uint32_t sequence = 0;
        timeval timestamp{};
        int mappings = 0;
    };

    // The videobuf2 queue's memory: one memfd holding every buffer, page-aligned.
    struct BufferPool {
        int memfd = -1;
        uint8_t* base = nullptr;  // the driver's own mapping, from which frames are sent
        size_t size = 0;
        uint32_t bufferLength = 0;
        std::vector<Buffer> buffers;
    };

    // The control transfer on endpoint 0 that awaits the program's UVCIOC_SEND_RESPONSE.
    struct ControlTransfer {
        uint64_t id = 0;
        bool hostToDevice = false;
        uint16_t wLength = 0;
        std::vector<uint8_t> hostData;
    };

    // ioctls, with mLock held.
    int queryCapability_l(v4l2_capability* cap) const;
    int subscribe_l(FileHandle& handle, const v4l2_event_subscription* sub);
    int unsubscribe_l(FileHandle& handle, const v4l2_event_subscription* sub);
    int dequeueEvent_l(Lock& lock, int fd, v4l2_event* event);
    int sendResponse_l(const uvc_request_data* response);
    int getFormat_l(v4l2_format* format) const;
    int setFormat_l(v4l2_format* format);
    int requestBuffers_l(v4l2_requestbuffers* request);
    int queryBuffer_l(v4l2_buffer* buffer) const;
    int queueBuffer_l(v4l2_buffer* buffer);
    int dequeueBuffer_l(Lock& lock, int fd, v4l2_buffer* buffer);
    int streamOn_l(const int* type);
    int streamOff_l(const int* type);

    void fillBuffer_l(uint32_t index, v4l2_buffer* buffer) const;
    bool anyBufferMapped_l() const;
    bool allocateBuffers_l(uint32_t count);
    void freeBuffers_l();
    void stopVideo_l();

    // The function's side of the bus.
    void queueEvent_l(uint32_t type, const void* payload, size_t size);
    void disableApp_l();
    void busDisconnect_l();
    void videoEndpointDisabled_l();
    void changed_l();
    Readiness readiness_l(int fd) const;
    bool present_l() const { return !mRemoved && mConfigured; }

    const UvcNodeOptions mOptions;
    const size_t mPageSize;

    mutable std::mutex mLock;  // guards everything below
    std::condition_variable mChanged;
    bool mRemoved = false;
    int mWritableSelects = 0;

    std::map<int, FileHandle> mHandles;
    int mClosedHandles = 0;
    bool mFunctionActive = false;  // a program subscribed to UVC_EVENT_SETUP (func_connected)

    // Bus side.
    bool mCablePlugged = false;
    bool mConfigured = false;
    FunctionState mState = FunctionState::Disconnected;
    std::optional<ControlTransfer> mTransfer;
    std::map<uint64_t, ControlReply> mFinishedTransfers;
    std::optional<uint64_t> mDelayedStatus;  // SET_INTERFACE waiting for VIDIOC_STREAMON
    std::set<uint64_t> mCompletedStatus;
    uint64_t mNextId = 1;
    int mStrayResponses = 0;

    // Format, as VIDIOC_S_FMT set it.
    uint32_t mWidth = 320;
    uint32_t mHeight = 240;
    uint32_t mFourcc = V4L2_PIX_FMT_YUYV;
    uint32_t mBitsPerPixel = 16;
    uint32_t mImageSize = 320 * 240 * 2;

    // Video queue.
    BufferPool mPool;
    uint64_t mPoolGeneration = 0;
    bool mVideoEnabled = false;       // between VIDIOC_STREAMON and VIDIOC_STREAMOFF
    bool mQueueDisconnected = false;  // buffers were cancelled by the bus; QBUF fails with ENODEV
    uint32_t mVideoSequence = 0;
    std::deque<uint32_t> mQueued;  // with the driver, oldest first
    std::deque<uint32_t> mDone;    // waiting for DQBUF, oldest first
    struct Mapping {
        uint64_t generation;
        uint32_t index;
    };
    std::map<void*, Mapping> mMappings;
};

}  // namespace uvcemu
