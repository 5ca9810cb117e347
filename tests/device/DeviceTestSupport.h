#pragma once

// Doubles and fixtures shared by the device layer's tests (with the shared TempDir): listeners
// that record their calls, a poll thread for a UVC node, and frames in graphic buffers.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ui/GraphicBuffer.h>

#include "HotPlugCtrl.h"
#include "TempDir.h"
#include "UvcV4l2Ctrl.h"

namespace uvctest {

// The node's records and counters as a test reads them, between the node's steps with no other
// thread inside it: the analysis cannot tell, so these say it.
inline const std::vector<android::UvcBufInfo>& buffersOf(android::UvcV4l2Ctrl& node)
        NO_THREAD_SAFETY_ANALYSIS {
    return node.buffers;
}
inline uint32_t sequenceOf(android::UvcV4l2Ctrl& node) NO_THREAD_SAFETY_ANALYSIS {
    return node.sequence;
}
inline uint32_t openCountOf(android::UvcV4l2Ctrl& node) NO_THREAD_SAFETY_ANALYSIS {
    return node.openCount;
}

// Records hot-plug calls as "added:<path>", "removed:<name>" and "usb-disconnected".
class RecordingHotPlugListener : public android::HotPlugCtrl::EventListener {
public:
    int32_t onUvcV4l2Added(const char* devPath) override;
    int32_t onV4l2Removed(const char* devName) override;
    int32_t onUsbDisconnected() override;

    std::vector<std::string> calls;
    int32_t result = 0;  // what every call answers
};

// Records the node's listener calls. Called on the node's poll thread; read the record with
// snapshot() or after that thread has stopped.
class RecordingNodeListener : public android::UvcV4l2Ctrl::EventListener {
public:
    struct Emptied {
        uint32_t index;
        int32_t fenceFd;
        bool recordHeldFrame;  // the record still held a frame during the call
    };

    void onFrameEmptied(android::UvcBufInfo* buf) override;
    void onStreamStart() override;
    void onStreamStop() override;

    int starts() const;
    int stops() const;
    std::vector<Emptied> emptied() const;

    // Run inside onFrameEmptied and onStreamStop, after the call is recorded.
    std::function<void(android::UvcBufInfo*)> onEmptied;
    std::function<void()> onStop;
    // Runs after every call is recorded (set before the node is used).
    std::function<void()> onAnyCall;

private:
    mutable std::mutex mLock;
    int mStarts = 0;
    int mStops = 0;
    std::vector<Emptied> mEmptied;
};

// The controller's poll loop for one node: waits in select on the node's descriptor and hands
// exceptional readiness to PENDING_EXCEPT and, while streaming and `dequeueBuffers`, writable
// readiness to PENDING_WRITE. run() executes work on this thread, as everything that changes the
// node outside queueBuffer must.
class PollThread {
public:
    PollThread(android::UvcV4l2Ctrl& node, bool dequeueBuffers = true);
    ~PollThread();  // stops and joins

    void run(const std::function<void()>& work);
    template <typename T>
    T call(const std::function<T()>& work) {
        T result{};
        run([&] { result = work(); });
        return result;
    }
    // The results of the PENDING_WRITE calls made by the loop.
    std::vector<int32_t> writeResults();

private:
    void loop();
    void wake();

    android::UvcV4l2Ctrl& mNode;
    const bool mDequeueBuffers;
    int mWakeFd = -1;
    std::mutex mLock;
    std::deque<std::packaged_task<void()>> mWork;
    std::vector<int32_t> mWriteResults;
    bool mStopping = false;
    std::thread mThread;
};

// An NV12 (HAL_PIXEL_FORMAT_YCBCR_420_888) frame whose pixels follow a pattern seeded by `seed`.
android::sp<android::GraphicBuffer> makeYCbCrFrame(uint32_t width, uint32_t height, uint8_t seed);
// A blob of `width` bytes: pattern bytes, then the 8-byte trailer {id, 0, 0, size}, or zeros
// when `trailerId` is negative.
android::sp<android::GraphicBuffer> makeBlobFrame(uint32_t width, int trailerId, uint32_t size);

}  // namespace uvctest
