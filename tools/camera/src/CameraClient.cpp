#include "camera/CameraClient.h"

#include <time.h>

#include <algorithm>
#include <utility>

#include <android/log.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <system/window.h>
#include <ui/GraphicBuffer.h>
#include <uvcbridge/Logging.h>
#include <uvcbridge/WebcamProtocol.h>

#include "camera/BlobTrailer.h"

namespace uvcbridge::camera {

namespace {

using ::android::Fence;
using ::android::GraphicBuffer;
using ::android::IGraphicBufferProducer;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using HProducer = ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer;
using Producer = CameraClient::Producer;

constexpr int kMaxDequeuedBuffers = 2;
// A blob holds a JPEG of up to one byte per pixel, and never less than this.
constexpr uint32_t kMinBlobBytes = 64 * 1024;

// steady_clock is CLOCK_MONOTONIC, the clock of a frame's time.
int64_t monotonicNs(std::chrono::steady_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::chrono::nanoseconds frameInterval(double fps) {
    const double ns = 1e9 / std::clamp(fps, 1.0, 1000.0);
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

// Waiting longer than two frames for a free buffer means the host is not taking them; the frame
// is then dropped rather than holding up the daemon's only binder thread.
int64_t dequeueTimeoutNs(std::chrono::nanoseconds interval) {
    return std::clamp<int64_t>(2 * interval.count(), 50'000'000, 1'000'000'000);
}

// NO_INIT: the queue was abandoned (the stream ended under us); DEAD_OBJECT: the daemon is gone.
bool queueIsGone(status_t status) {
    return status == ::android::NO_INIT || status == ::android::DEAD_OBJECT;
}

uint32_t blobBytes(const StreamConfig& config) {
    return std::max(config.width * config.height, kMinBlobBytes);
}

// What an event text says: its name; a set-control event's control and value, and a
// slot-refused event's holder, when it has them in a form that fits.
struct Event {
    std::string name;
    std::string control;
    int32_t value = 0;
    int holder = 0;  // positive, or 0
};

Event eventOf(const std::string& text) {
    Event event;
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) return event;
    auto member = document.FindMember(protocol::kEventMember);
    if (member == document.MemberEnd() || !member->value.IsString()) return event;
    event.name = member->value.GetString();
    auto name = document.FindMember(protocol::kControlMember);
    auto number = document.FindMember(protocol::kValueMember);
    if (name != document.MemberEnd() && name->value.IsString() && number != document.MemberEnd() &&
        number->value.IsInt()) {
        event.control = name->value.GetString();
        event.value = number->value.GetInt();
    }
    auto holder = document.FindMember(protocol::kHolderMember);
    if (holder != document.MemberEnd() && holder->value.IsInt() && holder->value.GetInt() > 0) {
        event.holder = holder->value.GetInt();
    }
    return event;
}

// {"camera-controls":[{"control":NAME,"min":N,"max":N,"step":N,"value":N}, ...]}
std::string cameraControlsCommand(const std::vector<SourceControl>& controls) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key(protocol::kCameraControls);
    writer.StartArray();
    for (const SourceControl& control : controls) {
        writer.StartObject();
        writer.Key(protocol::kControlMember);
        writer.String(control.name.c_str(), static_cast<rapidjson::SizeType>(control.name.size()));
        writer.Key(protocol::kMinMember);
        writer.Int(control.min);
        writer.Key(protocol::kMaxMember);
        writer.Int(control.max);
        writer.Key(protocol::kStepMember);
        writer.Int(control.step);
        writer.Key(protocol::kValueMember);
        writer.Int(control.value);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return buffer.GetString();
}

std::string describe(const StreamConfig& config) {
    char text[96];
    snprintf(text, sizeof(text), "%ux%u %s at %.2f fps", config.width, config.height,
             config.format.c_str(), config.fps);
    return text;
}

}  // namespace

CameraClient::CameraClient(const sp<ICameraDesktop>& service, std::unique_ptr<FrameSource> source,
                           uint64_t maxFrames, FILE* log)
    : mService(service), mSource(std::move(source)), mMaxFrames(maxFrames), mLog(log) {}

CameraClient::~CameraClient() {
    stop();
}

void CameraClient::start() {
    mThread = std::thread(&CameraClient::deliveryLoop, this);
}

void CameraClient::stop() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mQuit = true;
        mChanged.notify_all();
    }
    if (mThread.joinable()) mThread.join();
}

Return<void> CameraClient::onCommand(const hidl_string& command, onCommand_cb cb) {
    const Event event = eventOf(command.str());
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (event.name == protocol::kSlotRefused) {
            mRefusedBy = event.holder > 0 ? event.holder : -1;
        } else if (event.name == protocol::kSetControl && !event.control.empty()) {
            mControlValues[event.control] = event.value;
        } else if (event.name == protocol::kStreamStart) {
            // A start that finds a stream being set up or running ends it: the daemon has
            // withdrawn its producer. The delivery thread clears the stop when it takes the start.
            mStartPending = true;
            mStopPending = true;
        } else if (event.name == protocol::kStreamStop) {
            mStartPending = false;
            mStopPending = true;
        }
        mChanged.notify_all();
    }
    cb(kEventReply);
    return {};
}

int CameraClient::takeRefusal() {
    std::lock_guard<std::mutex> lock(mLock);
    return std::exchange(mRefusedBy, 0);
}

DeliveryStats CameraClient::stats() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mStats;
}

bool CameraClient::waitFinished(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mLock);
    return mChanged.wait_for(lock, timeout, [this] { return mFinished; });
}

void CameraClient::deliveryLoop() {
    while (waitForStreamStart()) runStream();
}

bool CameraClient::waitForStreamStart() {
    for (;;) {
        reportControls();
        applyControls();
        std::unique_lock<std::mutex> lock(mLock);
        mChanged.wait(lock, [this] {
            return mQuit || mFinished || mStartPending || !mControlValues.empty();
        });
        if (mQuit || mFinished) return false;
        if (!mControlValues.empty()) continue;
        mStartPending = false;
        mStopPending = false;
        return true;
    }
}

// A daemon that has not yet registered its controller answers nothing: the report is tried again
// at the next event.
void CameraClient::reportControls() {
    if (mControlsReported) return;
    const std::vector<SourceControl> controls = mSource->controls();
    bool ok = false;
    const std::string reply = sendToController(cameraControlsCommand(controls), &ok);
    if (!ok || reply.empty()) return;
    mControlsReported = true;
    if (reply != protocol::kReplyOk) {
        logLine(ANDROID_LOG_WARN, "the daemon refused the source's controls: " + reply);
        return;
    }
    std::string names;
    for (const SourceControl& control : controls) {
        names += (names.empty() ? "" : ", ") + control.name + " " + std::to_string(control.min) +
                 " to " + std::to_string(control.max) + " = " + std::to_string(control.value);
    }
    logLine(ANDROID_LOG_INFO,
            "controls reported: " + (names.empty() ? std::string("none") : names));
}

void CameraClient::applyControls() {
    std::map<std::string, int32_t> values;
    {
        std::lock_guard<std::mutex> lock(mLock);
        values.swap(mControlValues);
    }
    for (const auto& [name, value] : values) {
        std::string error;
        if (mSource->setControl(name, value, &error))
            logLine(ANDROID_LOG_INFO, "control " + name + " set to " + std::to_string(value));
        else
            logLine(ANDROID_LOG_WARN, "control " + name + " not set: " + error);
    }
}

void CameraClient::runStream() {
    StreamConfig config;
    sp<Producer> producer;
    if (!openStream(&config, &producer)) return;
    mRenderFailureLogged = false;

    IGraphicBufferProducer::QueueBufferOutput output;
    status_t status = producer->setMaxDequeuedBufferCount(kMaxDequeuedBuffers);
    if (status == OK) {
        status = producer->setDequeueTimeout(dequeueTimeoutNs(frameInterval(config.fps)));
    }
    if (status == OK) status = producer->connect(nullptr, NATIVE_WINDOW_API_CAMERA, false, &output);
    if (status != OK) {
        logLine(ANDROID_LOG_ERROR,
                "cannot connect to the frame producer: status " + std::to_string(status));
        mSource->stop();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStats.streaming = true;
        mStats.config = config;
        ++mStats.streams;
    }
    logLine(ANDROID_LOG_INFO, "stream started: " + describe(config));
    deliverFrames(config, producer);
    producer->disconnect(NATIVE_WINDOW_API_CAMERA);
    mSource->stop();
    DeliveryStats stats;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStats.streaming = false;
        stats = mStats;
    }
    logLine(ANDROID_LOG_INFO, "stream stopped; " + std::to_string(stats.delivered) +
                                      " frames delivered, " + std::to_string(stats.dropped) +
                                      " dropped in all");
}

// Asks the controller for the stream, starts the source for it, creates the surface and takes
// its producer.
bool CameraClient::openStream(StreamConfig* config, sp<Producer>* out) {
    bool ok = false;
    const std::string reply = sendToController(protocol::kGetStreamConfigCommand, &ok);
    if (!ok) return false;
    std::string error;
    *config = parseStreamConfig(reply, &error);
    if (!config->valid()) {
        logLine(ANDROID_LOG_WARN, "no stream: " + error);
        return false;
    }
    if (!mSource->start(*config, &error)) {
        logLine(ANDROID_LOG_ERROR, "the source cannot deliver " + describe(*config) + ": " + error);
        return false;
    }
    const std::string refusal =
            sendToController(createSurfaceCommand(*config, kConsumerUsage), &ok);
    if (!ok || !refusal.empty()) {
        if (ok) logLine(ANDROID_LOG_ERROR, "the daemon refused the surface: " + refusal);
        mSource->stop();
        return false;
    }
    Return<sp<HProducer>> surface = mService->getSurface(protocol::kControllerSlot);
    sp<HProducer> hidlProducer = surface.withDefault(nullptr);
    if (hidlProducer == nullptr) {
        logLine(ANDROID_LOG_ERROR, "the daemon published no frame producer");
        mSource->stop();
        return false;
    }
    *out = new Producer(hidlProducer);
    return true;
}

std::string CameraClient::sendToController(const std::string& command, bool* ok) {
    std::string reply;
    Return<void> status =
            mService->sendCommand(protocol::kControllerSlot, command,
                                  [&reply](const hidl_string& text) { reply = text.str(); });
    *ok = status.isOk();
    // A dead daemon is the program's to report, once.
    if (!*ok && !status.isDeadObject())
        logLine(ANDROID_LOG_ERROR, "sendCommand failed: " + status.description());
    return reply;
}

void CameraClient::deliverFrames(const StreamConfig& config, const sp<Producer>& producer) {
    const std::chrono::nanoseconds interval = frameInterval(config.fps);
    auto deadline = std::chrono::steady_clock::now();
    int next = -1;  // the slot dequeued for the next frame
    for (uint32_t sequence = 0;; ++sequence) {
        const FrameResult result =
                deliverFrame(config, producer, sequence, monotonicNs(deadline), &next);
        if (result == FrameResult::SourceEnded) break;
        count(result);
        if (result == FrameResult::QueueGone) break;
        deadline += interval;
        // Behind by more than a frame (a slow source or a long wait): restart the schedule
        // rather than burst. A source that keeps the rate itself makes each call wait.
        const auto now = std::chrono::steady_clock::now();
        if (deadline + interval < now || mSource->pacesItself()) deadline = now;
        if (!streamGoesOnUntil(deadline)) break;
    }
    if (next >= 0) producer->cancelBuffer(next, Fence::NO_FENCE);
}

status_t CameraClient::dequeue(const StreamConfig& config, const sp<Producer>& producer,
                               int* slot) {
    sp<Fence> fence;
    const bool blob = !config.isNv12();
    return producer->dequeueBuffer(slot, &fence, blob ? blobBytes(config) : 0, blob ? 1 : 0,
                                   blob ? HAL_PIXEL_FORMAT_BLOB : 0, kProducerUsage);
}

// The host's control values are set between frames, as they come.
bool CameraClient::streamGoesOnUntil(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        std::unique_lock<std::mutex> lock(mLock);
        mChanged.wait_until(lock, deadline, [this] {
            return mQuit || mStopPending || mFinished || !mControlValues.empty();
        });
        if (mQuit || mStopPending || mFinished) return false;
        if (mControlValues.empty()) return true;
        lock.unlock();
        applyControls();
    }
}

void CameraClient::count(FrameResult result) {
    std::lock_guard<std::mutex> lock(mLock);
    if (result == FrameResult::Delivered) {
        ++mStats.delivered;
        if (mMaxFrames != 0 && mStats.delivered >= mMaxFrames) {
            mFinished = true;
            mChanged.notify_all();
        }
    } else {
        ++mStats.dropped;
    }
}

// The buffer of the next frame is dequeued as soon as a frame is queued: it is ready the moment
// the next frame is, and the daemon gets both calls at once.
CameraClient::FrameResult CameraClient::deliverFrame(const StreamConfig& config,
                                                     const sp<Producer>& producer,
                                                     uint32_t sequence, int64_t tickNs, int* next) {
    int slot = std::exchange(*next, -1);
    status_t status = slot >= 0 ? OK : dequeue(config, producer, &slot);
    if (status < 0) {
        return queueIsGone(status) ? FrameResult::QueueGone : FrameResult::Dropped;
    }
    sp<GraphicBuffer> buffer = producer->getCachedBuffer(slot);
    if (buffer == nullptr && producer->requestBuffer(slot, &buffer) != OK) {
        producer->cancelBuffer(slot, Fence::NO_FENCE);
        return FrameResult::Dropped;
    }
    // Nothing in this system waits on fences; the producer's own writes are done when
    // render() returns, so the frame goes with no fence.
    std::string error;
    if (!render(config, buffer, sequence, &error)) {
        producer->cancelBuffer(slot, Fence::NO_FENCE);
        if (mSource->ended()) {
            logLine(ANDROID_LOG_WARN, "the source ended the stream: " + error);
            return FrameResult::SourceEnded;
        }
        if (!mRenderFailureLogged) logLine(ANDROID_LOG_WARN, "frames dropped: " + error);
        mRenderFailureLogged = true;
        return FrameResult::Dropped;
    }
    // The frame's time is when it was captured or scheduled, not when it is queued: rendering
    // and encoding take longer for some frames than for others, and the daemon paces frames by
    // their times.
    const int64_t captureNs = mSource->captureTimeNs();
    IGraphicBufferProducer::QueueBufferInput input;
    input.timestamp = captureNs >= 0 ? captureNs : tickNs;
    input.fence = Fence::NO_FENCE;
    IGraphicBufferProducer::QueueBufferOutput output;
    status = producer->queueBuffer(slot, input, &output);
    if (status != OK) {
        return queueIsGone(status) ? FrameResult::QueueGone : FrameResult::Dropped;
    }
    // A failure here is the next frame's to report, when it dequeues again.
    if (dequeue(config, producer, &slot) >= 0) *next = slot;
    return FrameResult::Delivered;
}

bool CameraClient::render(const StreamConfig& config, const sp<GraphicBuffer>& buffer,
                          uint32_t sequence, std::string* error) {
    if (config.isNv12()) {
        if (buffer->getWidth() != config.width || buffer->getHeight() != config.height) {
            *error = "the buffer is not of the stream's size";
            return false;
        }
        android_ycbcr ycbcr = {};
        if (buffer->lockYCbCr(GraphicBuffer::USAGE_SW_WRITE_OFTEN, &ycbcr) != OK) {
            *error = "cannot lock the buffer";
            return false;
        }
        bool rendered = false;
        if (ycbcr.chroma_step != 2 || ycbcr.cr != static_cast<uint8_t*>(ycbcr.cb) + 1) {
            *error = "the buffer is not NV12";
        } else {
            rendered = mSource->nextNv12(sequence, static_cast<uint8_t*>(ycbcr.y), ycbcr.ystride,
                                         static_cast<uint8_t*>(ycbcr.cb), ycbcr.cstride, error);
        }
        buffer->unlock();
        return rendered;
    }
    void* base = nullptr;
    if (buffer->lock(GraphicBuffer::USAGE_SW_WRITE_OFTEN, &base) != OK || base == nullptr) {
        *error = "cannot lock the blob";
        return false;
    }
    auto* bytes = static_cast<uint8_t*>(base);
    const size_t size = buffer->getWidth();  // a blob is its size in bytes by one row
    const ssize_t jpegSize = mSource->nextJpeg(sequence, bytes, blobJpegCapacity(size), error);
    bool rendered = jpegSize > 0;
    if (rendered && !writeBlobTrailer(bytes, size, static_cast<uint32_t>(jpegSize))) {
        *error = "the JPEG does not fit the blob";
        rendered = false;
    }
    buffer->unlock();
    return rendered;
}

void CameraClient::logLine(int priority, const std::string& text) {
    if (mLog != nullptr) ::uvcbridge::logging::printLine(mLog, priority, "%s", text.c_str());
}

}  // namespace uvcbridge::camera
