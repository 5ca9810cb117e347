#pragma once

#include <sys/select.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <base/LogLimiter.h>
#include <base/Mutex.h>
#include <media/stagefright/bqhelper/ComponentWrapper.h>
#include <quorvex/hardware/camera/desktop/1.0/ICameraDesktopCallback.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>
#include <rapidjson/document.h>
#include <ui/GraphicBuffer.h>
#include <utils/RefBase.h>

#include "ControlEventSender.h"
#include "HotPlugCtrl.h"
#include "UvcBufInfo.h"
#include "UvcControls.h"
#include "UvcPaths.h"
#include "UvcV4l2Ctrl.h"

namespace android {

class QvxBufferSource;
class UvcGadgetHandler;

// The controller's client end in slot 4 of the desktop camera service.
class CamDesktopCallback
    : public ::quorvex::hardware::camera::desktop::V1_0::ICameraDesktopCallback {
public:
    explicit CamDesktopCallback(UvcGadgetHandler* handler) : mHandler(handler) {}
    ~CamDesktopCallback() override = default;

    ::android::hardware::Return<void> onCommand(const ::android::hardware::hidl_string& command,
                                                onCommand_cb cb) override;

private:
    UvcGadgetHandler* mHandler;  // not owned: the controller outlives its callback
};

// The webcam controller: owns the hot-plug monitor and the UVC node, runs the poll thread, answers
// the commands of slot 4 and carries frames from the frame source to the node.
//
// Threads: the poll thread runs hot-plug, node events (the host's control requests among them),
// stream start and stop, and emptied buffers while the driver holds them all; the service's
// binder thread runs commands; frames arrive on whichever thread the frame source uses, and each
// takes back the buffers the host has finished before it is queued; the control event sender's
// thread hands the host's control values to the camera. mMutex guards mUvcV4l2Ctrl against
// replacement while a non-poll thread uses it. The control values (mControls) keep a lock of their
// own, which nothing of the frame path takes.
class UvcGadgetHandler : public HotPlugCtrl::EventListener,
                         public UvcV4l2Ctrl::EventListener,
                         public UvcControls::EventListener,
                         public ComponentWrapper {
public:
    using ICameraDesktop = ::quorvex::hardware::camera::desktop::V2_0::ICameraDesktop;
    using ClientType = ::quorvex::hardware::camera::desktop::V2_0::ClientType;
    using Value = rapidjson::Value;

    // The gadget node as the controller holds it. Each change is made by setNode_l(), with
    // mUvcV4l2Ctrl, under mMutex on the poll thread (or in stop() once that thread has ended), so
    // the poll thread reads both without the lock. Whether a held node streams is the node's own
    // state (UvcV4l2Ctrl::State); the frame source lives from "create-surface" to the stream's
    // stop, and the service is held from the first connection on.
    enum class State {
        NoNode,      // no gadget node yet, or it was removed
        NodeClosed,  // a node that could not be opened: not polled, kept until it is removed
        NodeOpen,    // the node open and polled: the host negotiates and streams on it
    };

    explicit UvcGadgetHandler(const UvcPaths& paths = UvcPaths(),
                              std::chrono::milliseconds connectDelay = std::chrono::seconds(2));
    ~UvcGadgetHandler() override;

    State state() EXCLUDES(mMutex);

    // HotPlugCtrl::EventListener, called on the poll thread.
    int32_t onUvcV4l2Added(const char* devPath) override;
    int32_t onV4l2Removed(const char* devName) override;
    int32_t onUsbDisconnected() override;

    // UvcV4l2Ctrl::EventListener, called on the poll thread with the node's lock released;
    // onFrameEmptied also on a frame's thread, from submitBuffer() once mMutex is released.
    void onFrameEmptied(UvcBufInfo* buf) override;
    void onStreamStart() override;
    void onStreamStop() override;

    // UvcControls::EventListener: a value for the camera, recorded for the event sender.
    void onCameraControlSet(const char* name, int32_t cameraValue) override;

    // ComponentWrapper, called by the frame source with its lock held.
    int32_t submitBuffer(int32_t bufferId, const sp<GraphicBuffer>& buffer, int64_t timestamp,
                         int fenceFd) override;
    int32_t submitEos(int32_t bufferId) override;
    void dispatchDataSpaceChanged(int32_t dataSpace, int32_t aspects, int32_t pixelFormat) override;

    // Commands of slot 4; run on the binder thread.
    std::string handleCommand(const std::string& command);
    std::string getStreamConfig();
    std::string createSurface(const Value& params);
    std::string setCameraControls(const Value& controls);

    // The service has registered a camera client in slot 3. Any thread; the poll thread tells it
    // of a stream the host already runs, as at STREAMON, unless a surface was created since.
    void onStreamClientRegistered();

    // Sends one text to a slot; the reply, empty when there is none. Poll thread only.
    std::string setCommandTo(ClientType target, const std::string& command);

    bool connectToServiceLocked();

    // Ends the poll thread and closes the node, which stops a running stream and drops the frame
    // source (and with it the source's reference to this controller). Run by the destructor;
    // whoever shuts the controller down while a stream may run calls it first. Not on the poll
    // thread.
    void stop();

private:
    void pollThread();
    // Makes the poll thread build its sets anew (and end, once stopping). Any thread.
    void wakePollThread();
    bool takeWake();
    int32_t preparePoll();
    void handleNodeReadiness();
    void removeNodeIfGone();  // poll thread, a node held
    void nodeGone();          // likewise
    // What other threads leave to the poll thread, run there with no lock held.
    void requestStopWithoutNode();                                      // any thread
    void runRequests();                                                 // poll thread
    bool isHeldNode_l(const std::string& name) const REQUIRES(mMutex);  // a node held
    std::unique_ptr<UvcV4l2Ctrl> setNode_l(std::unique_ptr<UvcV4l2Ctrl> node, State state)
            REQUIRES(mMutex);
    bool waitBeforeConnecting();

    void returnFinished(UvcBufInfo* buf, uint32_t queuedFor);
    sp<ICameraDesktop> service() EXCLUDES(mServiceLock);
    // The current source, and its generation: one more for each source set (or cleared).
    sp<QvxBufferSource> bufferSource(uint32_t* generation = nullptr) EXCLUDES(mSourceLock);
    uint32_t sourceGeneration() EXCLUDES(mSourceLock);
    void setBufferSource(const sp<QvxBufferSource>& source) EXCLUDES(mSourceLock);
    // The node as the poll thread sees it: the only thread that replaces the node reads it
    // without mMutex (as does stop(), once that thread has ended).
    UvcV4l2Ctrl* pollNode() const NO_THREAD_SAFETY_ANALYSIS { return mUvcV4l2Ctrl.get(); }
    State pollState() const NO_THREAD_SAFETY_ANALYSIS { return mState; }

    fd_set mReadFds;
    fd_set mWriteFds;
    fd_set mExceptFds;
    int32_t mNfds = 0;
    std::unique_ptr<HotPlugCtrl> mHotPlugCtrl;
    uvcbridge::Mutex mMutex;
    State mState GUARDED_BY(mMutex) = State::NoNode;
    std::unique_ptr<UvcV4l2Ctrl> mUvcV4l2Ctrl GUARDED_BY(mMutex);  // null in NoNode alone
    std::thread mPollThread;
    // Set once by the first successful connection, read by every thread.
    uvcbridge::Mutex mServiceLock;
    sp<ICameraDesktop> mCameraDesktop GUARDED_BY(mServiceLock);
    sp<CamDesktopCallback> mCallback;
    sp<QvxBufferSource> mBufferSource GUARDED_BY(mSourceLock);

    const UvcPaths mPaths;
    const std::chrono::milliseconds mConnectDelay;

    // Kept across node objects: a host's values outlive a cable pull, a camera's report comes
    // whether or not a node exists.
    UvcControls mControls;
    ControlEventSender mControlEvents;

    // Guards mBufferSource for the atomic copy and swap of the reference.
    uvcbridge::Mutex mSourceLock;
    uint32_t mSourceGeneration GUARDED_BY(mSourceLock) = 0;
    // The generation of the source whose frame each node buffer holds, so that a buffer coming
    // back goes only to the source that submitted it. Written with mMutex held, read without.
    std::array<std::atomic<uint32_t>, UvcV4l2Ctrl::kBufferCount> mQueuedFor{};

    // Ends the poll thread at destruction: the wait before connecting and the select both wake.
    // mWakeFd also wakes the select when the frame path needs the node watched for buffers.
    uvcbridge::Mutex mStopLock;
    uvcbridge::ConditionVariable mStopCondition;
    bool mStopping GUARDED_BY(mStopLock) = false;
    int mWakeFd = -1;

    // Set by a frame that found no node; the poll thread runs the stop (onStreamStop).
    std::atomic<bool> mStopWithoutNode{false};
    // A camera client registered in slot 3 that no stream-start has reached yet, and whether a
    // surface has been created since it registered.
    std::atomic<bool> mStreamClientWaiting{false};
    std::atomic<bool> mSurfaceCreated{false};

    // What any client's commands, and the host's stream starts and stops, can make the
    // controller log each time.
    ::uvcbridge::LogLimiter mCommandLog;
    ::uvcbridge::LogLimiter mEventLog;
};

}  // namespace android
