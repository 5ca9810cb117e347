#pragma once

// The V4L2 output node of the kernel's UVC gadget function: its events (host connect and
// disconnect, stream on and off, control requests and their data stages), the probe/commit
// negotiation, the pool of mapped video buffers and the frames queued into them.
//
// Threads: open(), close() and handlePendingData() run on the controller's poll thread, which is
// the only one that changes the node's state outside the frame path; the event path runs without
// `lock`. The frame path, queueBuffer() and takeFinishedBuffers(), runs on the frame source's
// threads (or on the poll thread from inside onFrameEmptied) and holds `lock` throughout. Listener
// calls are always made with `lock` released, so the listener may call back into the node.

#include <base/Mutex.h>
#include <linux/usb/ch9.h>
#include <linux/usb/g_uvc.h>
#include <linux/videodev2.h>
#include <system/graphics.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <base/LogLimiter.h>

#include "PollableDev.h"
#include "UvcBufInfo.h"
#include "UvcConfig.h"
#include "UvcControls.h"
#include "UvcPaths.h"
#include "V4l2CtrlBase.h"

namespace android {

class UvcV4l2Ctrl : public PollableDev, public V4l2CtrlBase {
public:
    // Implemented by the controller; called on the poll thread with `lock` released.
    class EventListener {
    public:
        virtual ~EventListener() = default;
        // A buffer the host has taken: the listener hands its index and fence to the frame source.
        virtual void onFrameEmptied(UvcBufInfo* buf) = 0;
        virtual void onStreamStart() = 0;  // after the stream is on
        virtual void onStreamStop() = 0;   // before it is switched off
    };

    // What the node is doing, kept as the kernel's UVC function keeps its uvc->state. Each change
    // is made by setState_l(), which keeps `streaming` (true in Streaming alone) with it: open()
    // and close() move between Closed and Open, handleStartStream() from Open to Streaming, and
    // handleStopStream() from Streaming through Stopping back to Open. A cable pulled ends only
    // the stream; the node stays Open until its owner closes it.
    enum class State {
        Closed,     // no descriptor: fd -1, openCount 0
        Open,       // open and subscribed: events are handled and the host negotiates; no pool
        Streaming,  // the pool is mapped and the stream on: frames are queued
        Stopping,   // the listener is being told: frames are refused, then the pool goes
    };

    static constexpr uint32_t kBufferCount = 4;
    // A negative response length makes the gadget driver stall the request; -EL2HLT by custom.
    static constexpr int32_t kStallLength = -51;
    static constexpr int32_t kMaxStreamErrors = 5;

    // `devName` is the node path; the function's configuration is read from paths.functionDir.
    explicit UvcV4l2Ctrl(const char* devName, const UvcPaths& paths = UvcPaths());
    // Closes the descriptor only: the owner calls close() first to stop a stream.
    ~UvcV4l2Ctrl() override;

    UvcV4l2Ctrl(const UvcV4l2Ctrl&) = delete;
    UvcV4l2Ctrl& operator=(const UvcV4l2Ctrl&) = delete;

    State state() EXCLUDES(lock);  // takes `lock`

    // 0; -22 when a first open finds a descriptor set; -19 when the node cannot be opened.
    int32_t open();
    // Stops a stream, then undoes one open(). Always 0.
    int32_t close();

    // PENDING_EXCEPT: one event, -ENODEV when the node is gone; PENDING_WRITE: one finished
    // buffer, with the error limit.
    int32_t handlePendingData(PENDING_DATA_TYPE type) override;
    // Converts or copies one frame into the pool buffer of its index and queues it. False when
    // the frame was refused or dropped; its fence then stays with the caller.
    virtual bool queueBuffer(UvcBufInfo* frame);
    // Takes back, without waiting, the buffers the host has finished, at most `max`: each record
    // gets the buffer's index, the fence its frame came with and the frame's reference. The
    // caller hands them to onFrameEmptied() once it holds no lock of its own. So a stream whose
    // host keeps up needs no wake of the poll thread per frame.
    uint32_t takeFinishedBuffers(UvcBufInfo* finished, uint32_t max);
    // Whether the driver holds every buffer: the next frame waits for one, which only the poll
    // thread, watching for finished buffers, can then give back.
    bool holdsEveryBuffer();
    const char* getV4l2DevName() override;
    int32_t getV4l2DeviceFd() override;
    uint32_t getV4l2BufferType() override;
    virtual uint32_t getBufferNum();

    void handleStartStream();
    void handleStopStream();
    // 0 when a buffer was dequeued, -1 when the dequeue failed.
    int32_t handleWrite();

    // Failed queues and dequeues of the frame path count toward the error limit like those of
    // the poll thread; at the limit the frame path asks the poll thread (any thread may ask
    // this) to stop the stream, which it does with stopForErrors() once it has taken the node's
    // events: a STREAMOFF among them explains the failures, and the stream is then over anyway.
    bool errorStopRequested() const { return mErrorStopRequested; }
    bool takeErrorStopRequest() { return mErrorStopRequested.exchange(false); }
    // Poll thread: logs the limit and stops a stream still running; -1 when it stopped one. A
    // run of queues refused for the function's cancelled queue is the host ending the stream:
    // an info line then, not an error.
    int32_t stopForErrors();

    EventListener* listener = nullptr;  // set by the owner before open()
    // The values of the camera terminal's and processing unit's controls, owned by the owner and
    // set before open(); without them every control request is stalled.
    UvcControls* controls = nullptr;
    std::vector<UvcBufInfo> buffers GUARDED_BY(lock);  // position = V4L2 index
    std::string devName;
    // Guards the state, openCount, fd while opening and closing, buffers and sequence.
    uvcbridge::Mutex lock;
    uint32_t openCount GUARDED_BY(lock) = 0;
    std::atomic<bool> streaming{false};  // the state is Streaming; read by the owner without `lock`
    UvcConfig config;
    uint32_t sequence GUARDED_BY(lock) = 0;

    // Consecutive failed queues and dequeues, shared by every node object; any successful one
    // resets it.
    static std::atomic<int32_t> streamErrorCount;
    // How many of the last of them were queues refused because the function had cancelled its
    // queue (ENODEV): when all of the run are, the host is ending the stream.
    static std::atomic<int32_t> cancelledErrorCount;

    // What the host's requests and the frames of a producer's clients can make the node log
    // each time.
    uvcbridge::LogLimiter mRequestLog;
    uvcbridge::LogLimiter mRequestTraceLog;
    // Commits are a kind of their own: a burst of probes or control requests before a stream
    // must not hide the format it starts with.
    uvcbridge::LogLimiter mCommitLog;
    uvcbridge::LogLimiter mFrameLog;

protected:
    // Event path, without `lock`. A test reaches the requests that no gadget driver delivers.
    // -ENODEV when the node is gone, else 0.
    int32_t handleEvent();
    // The answer to one control request; `resp` starts as a stall.
    void answerRequest(const usb_ctrlrequest* ctrl, uvc_request_data* resp);
    void processClassEvent(const usb_ctrlrequest* ctrl, uvc_request_data* resp);
    void processControlEvent(const usb_ctrlrequest* ctrl, uvc_request_data* resp);
    void processStreamingEvent(uint8_t req, uint8_t cs, uvc_request_data* resp);
    void handleData(const uvc_request_data* data);

private:
    void setState_l(State next) REQUIRES(lock);
    void applyCommittedFormat();

    // Control requests on the video control interface; poll thread only.
    void answerErrorCode(uint8_t req, uint16_t length, uvc_request_data* resp);
    UvcRequestError findControl(uint8_t entity, uint8_t cs, const UvcControlInfo** found) const;
    void setControl(const UvcControlInfo& control, const uvc_request_data* data);

    // What VC_REQUEST_ERROR_CODE_CONTROL answers: the outcome of the last control request.
    UvcRequestError mRequestError = UvcRequestError::None;
    // The control whose SET_CUR awaits its data stage; the next setup forgets it.
    const UvcControlInfo* mPendingSet = nullptr;

    // Pool; the caller holds `lock`.
    bool allocBuffers() REQUIRES(lock);
    void releaseBuffers() REQUIRES(lock);
    bool mapBuffer_l(uint32_t index) REQUIRES(lock);
    // Finished buffers; the caller holds `lock`.
    bool dequeueIfFinished_l(UvcBufInfo* finished) REQUIRES(lock);
    bool takeBackBuffer_l(uint32_t index, UvcBufInfo* finished) REQUIRES(lock);
    bool holdsAnyBuffer_l() const REQUIRES(lock);
    // One failed queue or dequeue of the frame path, after its log line; `queueCancelled`: a
    // queue refused for the function's cancelled queue.
    void countFrameError(bool queueCancelled);
    void resetErrorCount();

    // Frames; the caller holds `lock`.
    bool convertFromYCbCr420(UvcBufInfo* frame, v4l2_buffer& vbuf) REQUIRES(lock);
    bool copyNv12_l(const sp<GraphicBuffer>& gb, const android_ycbcr& ycbcr, uint32_t height,
                    UvcBufInfo& target, v4l2_buffer& vbuf) REQUIRES(lock);
    bool convertToYuyv_l(const sp<GraphicBuffer>& gb, const android_ycbcr& ycbcr, uint32_t width,
                         uint32_t height, UvcBufInfo& target, v4l2_buffer& vbuf) REQUIRES(lock);
    bool copyBlob_l(const sp<GraphicBuffer>& gb, UvcBufInfo& target, v4l2_buffer& vbuf)
            REQUIRES(lock);
    uint32_t getBlobSizeFromCamera(uint8_t* base, uint32_t width);

    State mState GUARDED_BY(lock) = State::Closed;
    std::atomic<bool> mErrorStopRequested{false};
};

}  // namespace android
