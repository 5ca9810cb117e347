#define LOG_TAG "UVC-GadgetHandler"

#include "UvcGadgetHandler.h"

#include <linux/videodev2.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include <JsonUtils.h>
#include <hidl/HidlTransportSupport.h>
#include <log/log.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <uvcbridge/WebcamProtocol.h>

#include "KernelCalls.h"
#include "QvxBufferSource.h"

namespace android {

using ::android::hardware::hidl_string;
using ::android::hardware::Return;
namespace protocol = ::uvcbridge::protocol;

namespace {

constexpr int kConnectAttempts = 3;
constexpr int32_t kFailed = UNKNOWN_ERROR;

uint32_t getV4l2Format(const char* text, ::uvcbridge::LogLimiter& log) {
    if (text == nullptr || strnlen(text, 4) < 4) {
        ALOGE_LIMITED(log, "input format isn't a valid v4l2_fourcc length");
        return 0;
    }
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

// The shortest decimal that reads back as the same double, with ".0" after a whole number.
std::string formatFps(double fps) {
    char text[64];
    std::to_chars_result result = std::to_chars(text, text + sizeof(text), fps);
    std::string out(text, result.ptr);
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

void closeFence(int fenceFd) {
    if (fenceFd >= 0) ::close(fenceFd);
}

}  // namespace

Return<void> CamDesktopCallback::onCommand(const hidl_string& command, onCommand_cb cb) {
    std::string text(command.c_str(), command.size());
    cb(mHandler->handleCommand(text));
    return {};
}

UvcGadgetHandler::UvcGadgetHandler(const UvcPaths& paths, std::chrono::milliseconds connectDelay)
    : mPaths(paths), mConnectDelay(connectDelay) {
    mHotPlugCtrl = std::make_unique<HotPlugCtrl>(this, mPaths);
    FD_ZERO(&mReadFds);
    FD_ZERO(&mWriteFds);
    FD_ZERO(&mExceptFds);
    mCallback = new CamDesktopCallback(this);
    mControls.listener = this;
    mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ALOGD("%s E", "UvcGadgetHandler");
    mPollThread = std::thread(&UvcGadgetHandler::pollThread, this);
}

UvcGadgetHandler::~UvcGadgetHandler() {
    ALOGD("%s E", "~UvcGadgetHandler");
    stop();
    if (mWakeFd >= 0) ::close(mWakeFd);
    {
        uvcbridge::MutexLocker guard(mServiceLock);
        mCameraDesktop.clear();
    }
    mCallback.clear();
    mHotPlugCtrl.reset();
}

void UvcGadgetHandler::stop() {
    {
        uvcbridge::MutexLocker guard(mStopLock);
        mStopping = true;
    }
    mStopCondition.notifyAll();
    wakePollThread();
    if (mPollThread.joinable()) mPollThread.join();
    mControlEvents.stop();

    // With the poll thread gone, this thread may close the node; a stream still running stops,
    // which also drops the frame source and its reference to this controller.
    if (pollState() != State::NoNode) onV4l2Removed(pollNode()->getV4l2DevName());
    setBufferSource(nullptr);
}

// ---- Poll thread ----

bool UvcGadgetHandler::waitBeforeConnecting() {
    uvcbridge::MutexLocker guard(mStopLock);
    return !mStopCondition.waitFor(guard, mConnectDelay,
                                   [this]() REQUIRES(mStopLock) { return mStopping; });
}

void UvcGadgetHandler::pollThread() {
    pthread_setname_np(pthread_self(), "poll_thread");

    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (!waitBeforeConnecting()) return;
        if (connectToServiceLocked()) break;
    }

    mHotPlugCtrl->open();
    mHotPlugCtrl->initCheck();

    preparePoll();
    int result = kernel::select(mNfds, &mReadFds, &mWriteFds, &mExceptFds, nullptr);
    while (result >= 0) {
        if (mWakeFd >= 0 && FD_ISSET(mWakeFd, &mReadFds) && takeWake()) return;

        if (mHotPlugCtrl->fd >= 0 && FD_ISSET(mHotPlugCtrl->fd, &mReadFds)) {
            if (mHotPlugCtrl->handlePendingData(PollableDev::PENDING_READ) != 0) {
                ALOGE("hot plug ctrl handle data failed");
            }
        }
        handleNodeReadiness();
        runRequests();

        preparePoll();
        result = kernel::select(mNfds, &mReadFds, &mWriteFds, &mExceptFds, nullptr);
    }
    ALOGE("select failed");
}

// The node is looked up again after the hot-plug step, so a node added or removed there is seen
// (or not) in the same pass.
void UvcGadgetHandler::handleNodeReadiness() {
    if (pollState() != State::NodeOpen) return;
    int nodeFd = pollNode()->getV4l2DeviceFd();

    if (FD_ISSET(nodeFd, &mWriteFds) &&
        pollNode()->handlePendingData(PollableDev::PENDING_WRITE) != 0) {
        removeNodeIfGone();
    }

    if (pollState() == State::NodeOpen && FD_ISSET(nodeFd, &mExceptFds)) {
        int32_t result = pollNode()->handlePendingData(PollableDev::PENDING_EXCEPT);
        if (result == -ENODEV) {
            // Unregistered without a remove event reaching us: the node would stay ready forever.
            nodeGone();
        } else if (result != 0) {
            ALOGE("uvc ctrl handle data failed");
        }
    }

    // The frame path's failures reached the error limit. Only now, after the node's events:
    // a STREAMOFF or DISCONNECT among them is what made the frames fail, and has ended the
    // stream already.
    if (pollState() == State::NodeOpen && pollNode()->takeErrorStopRequest() &&
        pollNode()->stopForErrors() != 0) {
        removeNodeIfGone();
    }
}

void UvcGadgetHandler::removeNodeIfGone() {
    struct stat st;
    if (kernel::stat(pollNode()->getV4l2DevName(), &st) != 0) nodeGone();
}

// A node removed (its gadget unbound, say) ends the stream as normally as a STREAMOFF.
void UvcGadgetHandler::nodeGone() {
    ALOGI("UVC device is no longer present");
    onV4l2Removed(pollNode()->getV4l2DevName());
}

int32_t UvcGadgetHandler::preparePoll() {
    mNfds = -1;
    FD_ZERO(&mReadFds);
    FD_ZERO(&mWriteFds);
    FD_ZERO(&mExceptFds);

    if (mHotPlugCtrl->fd >= 0) {
        mNfds = mHotPlugCtrl->fd;
        FD_SET(mHotPlugCtrl->fd, &mReadFds);
    }
    if (pollState() == State::NodeOpen) {
        int nodeFd = pollNode()->getV4l2DeviceFd();
        mNfds = std::max(mNfds, nodeFd);
        // Finished buffers go back with the next frame; only while the driver holds them all
        // does a frame wait for the host, and then this thread gives them back.
        if (pollNode()->holdsEveryBuffer()) FD_SET(nodeFd, &mWriteFds);
        FD_SET(nodeFd, &mExceptFds);
    }
    if (mNfds == -1) ALOGE("Fix: no fd to select");

    // Woken to stop, or to watch the node again (wakePollThread).
    if (mWakeFd >= 0) {
        FD_SET(mWakeFd, &mReadFds);
        mNfds = std::max(mNfds, mWakeFd);
    }
    mNfds = mNfds + 1;
    return 0;
}

void UvcGadgetHandler::wakePollThread() {
    uint64_t one = 1;
    if (mWakeFd >= 0 && write(mWakeFd, &one, sizeof(one)) < 0) {
        ALOGE("cannot wake the poll thread");
    }
}

// Drains the wake-up; true when it asks the poll thread to end.
bool UvcGadgetHandler::takeWake() {
    uint64_t count = 0;
    if (read(mWakeFd, &count, sizeof(count)) < 0 && errno != EAGAIN) {
        ALOGE("cannot read the poll thread's wake-up");
    }
    uvcbridge::MutexLocker guard(mStopLock);
    return mStopping;
}

bool UvcGadgetHandler::connectToServiceLocked() {
    if (service() != nullptr) return true;
    ALOGD("Trying to get service");
    sp<ICameraDesktop> found = ICameraDesktop::tryGetService("default", false);
    if (found != nullptr) {
        // Published before the callback is registered: from then on commands may arrive, and
        // they read the reference.
        {
            uvcbridge::MutexLocker guard(mServiceLock);
            mCameraDesktop = found;
        }
        mControlEvents.setService(found);
        found->registerCallback(protocol::kControllerSlot, mCallback);
    }
    ALOGD("Got service for camera desktop %p", found.get());
    return found != nullptr;
}

sp<UvcGadgetHandler::ICameraDesktop> UvcGadgetHandler::service() {
    uvcbridge::MutexLocker guard(mServiceLock);
    return mCameraDesktop;
}

// ---- Hot-plug events ----

int32_t UvcGadgetHandler::onUvcV4l2Added(const char* devPath) {
    ALOGD("added device: %s", devPath);
    uvcbridge::MutexLocker guard(mMutex);
    if (mState != State::NoNode) {
        ALOGW("uvc v4l2 already exists");
        return -ENOMEM;
    }
    auto node = std::make_unique<UvcV4l2Ctrl>(devPath, mPaths);
    node->listener = this;
    node->controls = &mControls;
    const int32_t result = node->open();
    setNode_l(std::move(node), result == 0 ? State::NodeOpen : State::NodeClosed);
    if (result == -EBUSY) return result;  // the node said why
    if (result != 0) {
        ALOGE("failed to open uvc v4l2");
        return -EIO;
    }
    return 0;
}

int32_t UvcGadgetHandler::onV4l2Removed(const char* devName) {
    // The name may point into the node object that is deleted below.
    std::string name = devName ? devName : "";
    ALOGD("removed device: %s", name.c_str());
    std::unique_ptr<UvcV4l2Ctrl> node;
    {
        uvcbridge::MutexLocker guard(mMutex);
        if (mState == State::NoNode) return 0;
        // A camera unplugged or a host driver detached removes a node too: only ours ends the
        // webcam.
        if (!isHeldNode_l(name)) {
            ALOGI("%s is not the webcam's node, ignored", name.c_str());
            return 0;
        }
        node = setNode_l(nullptr, State::NoNode);
    }
    // Closed with mMutex released, and out of every other thread's reach: closing stops a
    // running stream, whose events go to clients that may answer by calling slot 4 on this very
    // thread.
    if (node->close() != 0) ALOGE("Unable to handle close for %s", name.c_str());
    return 0;
}

UvcGadgetHandler::State UvcGadgetHandler::state() {
    uvcbridge::MutexLocker guard(mMutex);
    return mState;
}

// The only change of the held node: `node` (null for none) in `state`; the node held before is
// the caller's.
std::unique_ptr<UvcV4l2Ctrl> UvcGadgetHandler::setNode_l(std::unique_ptr<UvcV4l2Ctrl> node,
                                                         State state) {
    std::swap(mUvcV4l2Ctrl, node);
    mState = state;
    return node;
}

// The uevent names the node bare ("video1"); the loop and stop() pass the held path itself.
bool UvcGadgetHandler::isHeldNode_l(const std::string& name) const {
    const std::string& held = mUvcV4l2Ctrl->devName;
    if (name.empty() || name == held) return !name.empty();
    const std::string suffix = "/" + name;
    return held.size() > suffix.size() &&
           held.compare(held.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The stream ends, the node stays open and subscribed: the function stays active, so the host
// finds the webcam again when the cable comes back.
int32_t UvcGadgetHandler::onUsbDisconnected() {
    // The poll thread is the only one that replaces the node, so it reads it without mMutex.
    if (pollState() == State::NodeOpen && pollNode()->streaming) {
        ALOGD("Usb disconnected, stop the stream");
        pollNode()->handleStopStream();
    }
    return 0;
}

// ---- Stream events and emptied buffers ----

void UvcGadgetHandler::onStreamStart() {
    // A camera client registered by now hears of this stream here.
    mStreamClientWaiting = false;
    std::string reply = setCommandTo(protocol::kStreamEventSlot, protocol::kStreamStartEvent);
    if (reply.empty()) setCommandTo(protocol::kWebcamStartSlot, protocol::kWebcamStart);
}

void UvcGadgetHandler::onStreamStop() {
    if (sp<ICameraDesktop> desktop = service(); desktop != nullptr) {
        desktop->setSurface(protocol::kControllerSlot, nullptr);
    }
    setCommandTo(protocol::kStreamEventSlot, protocol::kStreamStopEvent);
    setBufferSource(nullptr);
}

void UvcGadgetHandler::onFrameEmptied(UvcBufInfo* buf) {
    returnFinished(buf, buf->index < mQueuedFor.size() ? mQueuedFor[buf->index].load() : 0);
}

// `queuedFor`: the generation of the source whose frame the buffer held.
void UvcGadgetHandler::returnFinished(UvcBufInfo* buf, uint32_t queuedFor) {
    uint32_t generation = 0;
    sp<QvxBufferSource> source = bufferSource(&generation);
    // A frame of a source that is gone (the stream's, or a camera's that was restarted and
    // created a source of its own, whose ids are all its own): nobody else will ever close this
    // fence, and the current source never had this id out.
    if (source == nullptr || queuedFor != generation) {
        closeFence(buf->fenceFd);
        return;
    }
    // The fence passes to the source. The record is left alone: the source may already have
    // queued its next frame, with a fence of its own, into it.
    source->onInputBufferEmptied(static_cast<int32_t>(buf->index), buf->fenceFd);
}

// ---- Frames from the source ----

int32_t UvcGadgetHandler::submitBuffer(int32_t bufferId, const sp<GraphicBuffer>& buffer,
                                       int64_t timestamp, int fenceFd) {
    uvcbridge::MutexLocker guard(mMutex);
    if (mState == State::NoNode) {
        guard.unlock();
        requestStopWithoutNode();
        closeFence(fenceFd);
        return kFailed;
    }

    // The buffers the host has finished come back here, on the frame's thread, rather than on
    // the poll thread: a stream whose host keeps up wakes no other thread of ours.
    UvcBufInfo finished[UvcV4l2Ctrl::kBufferCount];
    const uint32_t finishedCount =
            mUvcV4l2Ctrl->takeFinishedBuffers(finished, UvcV4l2Ctrl::kBufferCount);
    // Whose frames they held, before this frame takes one of them over.
    uint32_t finishedFor[UvcV4l2Ctrl::kBufferCount] = {};
    for (uint32_t i = 0; i < finishedCount; ++i) {
        if (finished[i].index < mQueuedFor.size()) finishedFor[i] = mQueuedFor[finished[i].index];
    }

    UvcBufInfo frame =
            UvcBufInfo::frameRecord(static_cast<uint32_t>(bufferId), timestamp, fenceFd, buffer);
    const bool queued = mUvcV4l2Ctrl->queueBuffer(&frame);
    // The node's buffer now holds a frame of the current source (the one submitting).
    if (queued) mQueuedFor[frame.index] = sourceGeneration();
    // With every buffer queued the next frame waits until the host finishes one: only the poll
    // thread will see that. The stop at the error limit is the poll thread's as well.
    const bool wake =
            (queued && mUvcV4l2Ctrl->holdsEveryBuffer()) || mUvcV4l2Ctrl->errorStopRequested();
    guard.unlock();

    // The source takes its ids back without mMutex held (it is the first lock of the order).
    for (uint32_t i = 0; i < finishedCount; ++i) returnFinished(&finished[i], finishedFor[i]);
    if (wake) wakePollThread();
    if (!queued) {
        closeFence(fenceFd);
        return kFailed;
    }
    return OK;
}

// The stop is the poll thread's: this thread may be serving the camera client's call, so the
// controller's own setSurface(4, null) would count as that client's and be refused, and the
// source's lock is held here, which a slot-3 client answering the event with a command to slot 4
// would need. One request stands for every frame that finds no node before it is run.
// Only a frame of a stream whose node was removed under it finds no node: the stream ends
// normally, and one line says so.
void UvcGadgetHandler::requestStopWithoutNode() {
    if (mStopWithoutNode.exchange(true)) return;
    ALOGI("No video device is setup for webcam mode");
    wakePollThread();
}

void UvcGadgetHandler::onStreamClientRegistered() {
    mSurfaceCreated = false;
    mStreamClientWaiting = true;
    wakePollThread();
}

// Poll thread, no lock held. A node that streams again by now has a stream of its own, which the
// stop request was not about. A camera client that came late, or was restarted, while the host
// streams would otherwise wait for a STREAMON that the host's open stream never sends again.
void UvcGadgetHandler::runRequests() {
    const bool streaming = pollState() == State::NodeOpen && pollNode()->streaming;
    if (mStopWithoutNode.exchange(false) && !streaming) onStreamStop();
    if (mStreamClientWaiting.exchange(false) && streaming && !mSurfaceCreated) onStreamStart();
}

int32_t UvcGadgetHandler::submitEos(int32_t /*bufferId*/) {
    return OK;
}

void UvcGadgetHandler::dispatchDataSpaceChanged(int32_t /*dataSpace*/, int32_t /*aspects*/,
                                                int32_t /*pixelFormat*/) {}

// ---- Commands ----

std::string UvcGadgetHandler::handleCommand(const std::string& command) {
    rapidjson::Document document;
    // Iteratively: any client may send nesting as deep as a message is long.
    document.Parse<rapidjson::kParseIterativeFlag>(command.c_str());
    if (document.HasParseError()) {
        ALOGE_LIMITED(mCommandLog, "%s: failed to parse command: err=%d at %zu", "handleCommand",
                      static_cast<int>(document.GetParseError()), document.GetErrorOffset());
        return protocol::kReplyParseError;
    }

    int err = 0;
    JsonUtils::getValue(err, document, protocol::kGetStreamConfig, -1);
    if (err == OK) return getStreamConfig();

    const Value& params = JsonUtils::getValue(err, document, protocol::kCreateSurface, -1);
    if (err == OK) return createSurface(params);

    bool suspend = false;
    if (JsonUtils::parseValue(document, protocol::kStreamSuspend, suspend, -1) == OK) {
        sp<QvxBufferSource> source = bufferSource();
        if (source != nullptr) source->setSuspend(suspend, -1);
        return protocol::kReplyOk;
    }
    if (document.IsObject() && !document.HasMember(protocol::kStreamSuspend) &&
        document.HasMember(protocol::kCameraControls)) {
        return setCameraControls(document[protocol::kCameraControls]);
    }
    return protocol::kReplyOk;
}

std::string UvcGadgetHandler::getStreamConfig() {
    uvcbridge::MutexLocker guard(mMutex);
    if (mState == State::NoNode) {
        ALOGE_LIMITED(mCommandLog, "No video device is setup for webcam mode");
        return "no v4l2 control";
    }

    const UvcConfig::StreamParams params = mUvcV4l2Ctrl->config.getActiveParams();
    // An interval of 0 has no rate; "fps" stays a number so that the reply stays JSON.
    double fps =
            params.frameInterval == 0
                    ? 0.0
                    : static_cast<double>(10000000.0f / static_cast<float>(params.frameInterval));

    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key(protocol::kWidth);
    writer.Int(static_cast<int>(params.width));
    writer.Key(protocol::kHeight);
    writer.Int(static_cast<int>(params.height));
    writer.Key(protocol::kV4l2Format);
    const std::string format = params.fourcc == V4L2_PIX_FMT_YUYV ? "NV12" : params.formatName;
    writer.String(format.c_str(), static_cast<rapidjson::SizeType>(format.size()));
    writer.Key(protocol::kFps);
    const std::string fpsText = formatFps(fps);
    writer.RawValue(fpsText.c_str(), fpsText.size(), rapidjson::kNumberType);
    writer.Key(protocol::kBufferCount);
    writer.Uint(mUvcV4l2Ctrl->getBufferNum());
    writer.EndObject();
    return text.GetString();
}

std::string UvcGadgetHandler::createSurface(const Value& params) {
    uint32_t bufferCount = 0;
    {
        uvcbridge::MutexLocker guard(mMutex);
        if (mState == State::NoNode) {
            ALOGE_LIMITED(mCommandLog, "No video device is setup for webcam mode");
            return "no v4l2 device";
        }
        if (!mUvcV4l2Ctrl->streaming) {
            ALOGE_LIMITED(mCommandLog, "webcam is not streaming");
            return "not streaming";
        }
        bufferCount = mUvcV4l2Ctrl->getBufferNum();
    }

    int width = 0, height = 0, consumerUsage = 0;
    std::string format;
    float fps = 0;
    if (JsonUtils::parseValue(params, protocol::kWidth, width, -1) != OK) return "width missing";
    if (JsonUtils::parseValue(params, protocol::kHeight, height, -1) != OK) return "height missing";
    if (JsonUtils::parseValue(params, protocol::kConsumerUsage, consumerUsage, -1) != OK) {
        return "consumer usage missing";
    }
    if (JsonUtils::parseValue(params, protocol::kV4l2Format, format, -1) != OK) {
        return "format missing";
    }
    if (JsonUtils::parseValue(params, protocol::kFps, fps, -1) != OK) return "fps missing";
    // Nobody could fetch the producer from slot 4.
    const sp<ICameraDesktop> desktop = service();
    if (desktop == nullptr) {
        ALOGE_LIMITED(mCommandLog, "%s: Service not available", "createSurface");
        return "no service";
    }

    // Made and started with no lock of the controller held: the source's lock comes before
    // mMutex, and start() submits the frames queued meanwhile, whose submitBuffer() takes mMutex.
    sp<QvxBufferSource> source = new QvxBufferSource();
    setBufferSource(source);
    status_t status = source->configure(this, static_cast<int32_t>(bufferCount),
                                        static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                        getV4l2Format(format.c_str(), mCommandLog),
                                        static_cast<uint32_t>(consumerUsage));
    if (status != OK) return "not configured";

    // The client that asked for the surface owns its queue: it alone may set the dequeue
    // time-out for everyone.
    desktop->setSurface(protocol::kControllerSlot, source->getHGraphicBufferProducer_V1_0(
                                                           ::android::hardware::getServedPid()));
    for (uint32_t id = 0; id < bufferCount; ++id) {
        source->onInputBufferAdded(static_cast<int32_t>(id));
    }
    source->setMaxFps(fps);
    // queueBuffer() has copied or converted the frame into the node's buffer when it returns, so
    // a producer slot need not stay busy for the whole USB transfer.
    source->setReleaseOnSubmit(true);
    source->start();
    mSurfaceCreated = true;
    return "";
}

// The camera's report of its source's controls. The values go to mControls, whose lock is its
// own: no other lock is held here.
std::string UvcGadgetHandler::setCameraControls(const Value& controls) {
    if (!controls.IsArray()) {
        ALOGE("%s: not a list of controls", protocol::kCameraControls);
        return "camera-controls is not a list";
    }
    std::vector<CameraControl> reported;
    for (const Value& entry : controls.GetArray()) {
        CameraControl control;
        if (!entry.IsObject() ||
            JsonUtils::parseValue(entry, protocol::kControlMember, control.name, -1) != OK ||
            JsonUtils::parseValue(entry, protocol::kMinMember, control.min, -1) != OK ||
            JsonUtils::parseValue(entry, protocol::kMaxMember, control.max, -1) != OK ||
            JsonUtils::parseValue(entry, protocol::kValueMember, control.value, -1) != OK ||
            (entry.HasMember(protocol::kStepMember) &&
             JsonUtils::parseValue(entry, protocol::kStepMember, control.step, -1) != OK)) {
            ALOGE("%s: control %zu lacks a name, min, max or value", protocol::kCameraControls,
                  reported.size());
            return "invalid control " + std::to_string(reported.size());
        }
        reported.push_back(std::move(control));
    }
    std::string error;
    if (!mControls.setCameraControls(reported, &error)) {
        ALOGE("%s: %s", protocol::kCameraControls, error.c_str());
        return error;
    }
    ALOGI("The camera has %zu controls", reported.size());
    return protocol::kReplyOk;
}

void UvcGadgetHandler::onCameraControlSet(const char* name, int32_t cameraValue) {
    mControlEvents.post(name, cameraValue);
}

std::string UvcGadgetHandler::setCommandTo(ClientType target, const std::string& command) {
    std::string reply;
    if (!connectToServiceLocked()) {
        ALOGE_LIMITED(mEventLog, "%s: Service not available", "setCommandTo");
        return reply;
    }
    Return<void> status = service()->sendCommand(
            target, hidl_string(command), [&reply](const hidl_string& text) { reply = text; });
    if (!status.isOk()) {
        ALOGE_LIMITED(mEventLog, "%s: Failed during binder call, isDead %d", "setCommandTo",
                      status.isDeadObject() ? 1 : 0);
    }
    return reply;
}

// ---- The frame source reference, copied and replaced atomically ----

sp<QvxBufferSource> UvcGadgetHandler::bufferSource(uint32_t* generation) {
    uvcbridge::MutexLocker guard(mSourceLock);
    if (generation != nullptr) *generation = mSourceGeneration;
    return mBufferSource;
}

uint32_t UvcGadgetHandler::sourceGeneration() {
    uvcbridge::MutexLocker guard(mSourceLock);
    return mSourceGeneration;
}

void UvcGadgetHandler::setBufferSource(const sp<QvxBufferSource>& source) {
    sp<QvxBufferSource> previous;
    {
        uvcbridge::MutexLocker guard(mSourceLock);
        previous = mBufferSource;
        mBufferSource = source;
        ++mSourceGeneration;
    }
    // The previous source may release frames as it goes; that happens outside the short lock.
}

}  // namespace android
