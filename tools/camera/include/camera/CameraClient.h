#pragma once

// The camera client of the desktop camera service: it takes the stream events in slot 3 and,
// for each stream the host runs, asks slot 4 for the stream configuration, creates the frame
// source's surface, fetches its producer and delivers frames from a FrameSource at the
// stream's rate until the stream stops. It reports the source's controls to slot 4 and sets
// the values the host chooses ("set-control" events) on the source between frames.
//
// Threads: events arrive on a transport pool thread (onCommand), which only records them and
// answers at once, because the daemon's poll thread waits for the answer. The delivery thread,
// owned by the client, does everything else. Status and waiting are for the program's main
// thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <media/stagefright/bqhelper/H2BGraphicBufferProducer.h>
#include <quorvex/hardware/camera/desktop/1.0/ICameraDesktopCallback.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>
#include <ui/GraphicBuffer.h>
#include <utils/StrongPointer.h>

#include "camera/FrameSource.h"
#include "camera/StreamConfig.h"

namespace uvcbridge::camera {

// The answer to every event; any non-empty text tells the daemon that slot 3 took it.
constexpr const char kEventReply[] = "OK_CAMERA";

// What the client has done so far, over all streams.
struct DeliveryStats {
    uint64_t delivered = 0;  // frames queued to the daemon
    uint64_t dropped = 0;    // dequeue or queue failures, frames the source could not render
    uint32_t streams = 0;    // streams that reached frame delivery
    bool streaming = false;
    StreamConfig config;  // of the current or last stream
};

class CameraClient : public ::quorvex::hardware::camera::desktop::V1_0::ICameraDesktopCallback {
public:
    using ICameraDesktop = ::quorvex::hardware::camera::desktop::V2_0::ICameraDesktop;
    using Producer = ::android::H2BGraphicBufferProducer;

    // Writes one line per stream start, stop and failure to `log` (may be null). maxFrames 0
    // delivers without limit; otherwise the client finishes once that many frames went out.
    CameraClient(const ::android::sp<ICameraDesktop>& service, std::unique_ptr<FrameSource> source,
                 uint64_t maxFrames, FILE* log);
    ~CameraClient() override;

    // Starts the delivery thread.
    void start();
    // Stops and joins the delivery thread; the current stream is ended and disconnected.
    void stop();

    // Pool thread: records the event for the delivery thread and answers kEventReply.
    ::android::hardware::Return<void> onCommand(const ::android::hardware::hidl_string& command,
                                                onCommand_cb cb) override;

    // The process holding slot 3 when the service refused this client's registration there
    // (told from inside registerCallback), -1 when it did not say; 0 when it was not refused.
    // Each refusal is told once.
    int takeRefusal();

    DeliveryStats stats() const;
    // True once maxFrames were delivered; waits up to `timeout` for that.
    bool waitFinished(std::chrono::milliseconds timeout);

    // The usage bits the client asks of the daemon's buffers and of its own writes.
    static constexpr uint32_t kConsumerUsage = ::android::GraphicBuffer::USAGE_SW_READ_OFTEN;
    static constexpr uint64_t kProducerUsage = ::android::GraphicBuffer::USAGE_SW_WRITE_OFTEN;

private:
    enum class FrameResult { Delivered, Dropped, QueueGone, SourceEnded };

    void deliveryLoop();
    // Waits for a stream start or the end, setting the host's control values meanwhile; false
    // at the end.
    bool waitForStreamStart();
    // Tells the daemon the source's controls, until it has taken them once.
    void reportControls();
    // Sets on the source the values of the set-control events received so far.
    void applyControls();
    void runStream();
    bool openStream(StreamConfig* config, ::android::sp<Producer>* out);
    void deliverFrames(const StreamConfig& config, const ::android::sp<Producer>& producer);
    // Renders and queues one frame scheduled for tickNs (CLOCK_MONOTONIC) into *next (dequeued
    // when -1), then dequeues the buffer of the frame after it into *next.
    FrameResult deliverFrame(const StreamConfig& config, const ::android::sp<Producer>& producer,
                             uint32_t sequence, int64_t tickNs, int* next);
    ::android::status_t dequeue(const StreamConfig& config, const ::android::sp<Producer>& producer,
                                int* slot);
    bool render(const StreamConfig& config, const ::android::sp<::android::GraphicBuffer>& buffer,
                uint32_t sequence, std::string* error);
    // True while the current stream should go on; waits until `deadline` for a change.
    bool streamGoesOnUntil(std::chrono::steady_clock::time_point deadline);
    std::string sendToController(const std::string& command, bool* ok);
    void count(FrameResult result);
    void logLine(int priority, const std::string& text);  // an Android log priority

    const ::android::sp<ICameraDesktop> mService;
    const std::unique_ptr<FrameSource> mSource;  // used by the delivery thread only
    const uint64_t mMaxFrames;
    FILE* const mLog;

    mutable std::mutex mLock;
    std::condition_variable mChanged;
    int mRefusedBy = 0;          // the slot's holder, from a slot-refused event
    bool mStartPending = false;  // a stream-start not yet acted on
    bool mStopPending = false;   // a stream-stop for the current stream
    // The newest value of each control the host set, not yet on the source.
    std::map<std::string, int32_t> mControlValues;
    bool mControlsReported = false;  // delivery thread only
    bool mQuit = false;
    bool mRenderFailureLogged = false;  // for the current stream; delivery thread only
    bool mFinished = false;
    DeliveryStats mStats;
    std::thread mThread;
};

}  // namespace uvcbridge::camera
