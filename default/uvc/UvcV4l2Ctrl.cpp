#define LOG_TAG "UVC-V4l2Ctrl"

#include "UvcV4l2Ctrl.h"

#include "YuvConversion.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/usb/video.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <endian/LittleEndian.h>
#include <log/log.h>
#include <uvcbridge/WebcamProtocol.h>

#include "KernelCalls.h"

namespace android {

namespace {

constexpr uint32_t kUvc15 = 0x0150;
constexpr size_t kControlSizeUvc11 = 34;
constexpr size_t kControlSizeUvc15 = 48;
constexpr size_t kRequestDataSize = sizeof(uvc_request_data::data);
constexpr uint8_t kInfoGetSet = 0x03;    // GET_INFO: GET and SET supported
constexpr uint8_t kInfoGet = 0x01;       // GET_INFO: GET supported
constexpr uint32_t kPoolRecordType = 3;  // UvcBufInfo::type of a mapped pool record

constexpr uint32_t kYCbCr420Format = HAL_PIXEL_FORMAT_YCbCr_420_888;
constexpr uint32_t kBlobLockUsage = 0xFF;  // every software read and write frequency
constexpr uint32_t kYCbCrLockUsage = 0x2;  // GRALLOC_USAGE_SW_READ_RARELY

using ::uvcbridge::readLe16;
using ::uvcbridge::readLe32;
using ::uvcbridge::writeLe32;
using ::uvcbridge::protocol::kBlobTrailerSize;
constexpr uint16_t kBlobTrailerIds[] = {::uvcbridge::protocol::kBlobTrailerId,
                                        ::uvcbridge::protocol::kBlobTrailerAltId};

constexpr const char* kDropTooLarge = "Size too large for buffer allocated, drop frame!";
constexpr const char* kDropOutsideMapping = "Frame reaches past its buffer's mapping, drop frame!";

const uint32_t kEvents[] = {UVC_EVENT_SETUP,     UVC_EVENT_DATA,    UVC_EVENT_STREAMON,
                            UVC_EVENT_STREAMOFF, UVC_EVENT_CONNECT, UVC_EVENT_DISCONNECT};

// Whether `bytes` bytes at `offset` of a frame's buffer lie inside its mapping. The frame's
// geometry is its producer's to choose, so nothing is read before this holds.
bool insideMapping(const sp<GraphicBuffer>& gb, uint64_t offset, uint64_t bytes) {
    const uint64_t size = gb->getDescriptor().size;
    return offset <= size && bytes <= size - offset;
}

// Whether a pass reading `lumaBytes` from the Y plane and `chromaBytes` from the CbCr plane stays
// inside the frame's mapping.
bool planesInsideMapping(const sp<GraphicBuffer>& gb, uint64_t lumaBytes, uint64_t chromaBytes) {
    const GraphicBufferDescriptor& layout = gb->getDescriptor();
    return insideMapping(gb, layout.planeOffsets[0], lumaBytes) &&
           insideMapping(gb, layout.planeOffsets[1], chromaBytes);
}

// A record holds its frame exactly while the driver holds its buffer.
bool holdsFrame(const UvcBufInfo& record) {
    return record.graphicBuffer != nullptr;
}

// The request of every buffer ioctl of this node: an MMAP output buffer, the rest zero.
v4l2_buffer outputBufferRequest() {
    v4l2_buffer request;
    memset(&request, 0, sizeof(request));
    request.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    request.memory = V4L2_MEMORY_MMAP;
    return request;
}

v4l2_format pixFormat(uint32_t width, uint32_t height, uint32_t fourcc, uint32_t field) {
    v4l2_format format;
    memset(&format, 0, sizeof(format));
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.width = width;
    format.fmt.pix.height = height;
    format.fmt.pix.pixelformat = fourcc;
    format.fmt.pix.field = field;
    return format;
}

}  // namespace

std::atomic<int32_t> UvcV4l2Ctrl::streamErrorCount{0};
std::atomic<int32_t> UvcV4l2Ctrl::cancelledErrorCount{0};

UvcV4l2Ctrl::UvcV4l2Ctrl(const char* devName, const UvcPaths& paths)
    : devName(devName), config(paths.functionDir) {
    fd = -1;
}

UvcV4l2Ctrl::~UvcV4l2Ctrl() {
    if (fd >= 0) kernel::close(fd);
}

const char* UvcV4l2Ctrl::getV4l2DevName() {
    return devName.c_str();
}

int32_t UvcV4l2Ctrl::getV4l2DeviceFd() {
    return fd;
}

uint32_t UvcV4l2Ctrl::getV4l2BufferType() {
    return V4L2_BUF_TYPE_VIDEO_OUTPUT;
}

uint32_t UvcV4l2Ctrl::getBufferNum() {
    return kBufferCount;
}

// ---- State ----

UvcV4l2Ctrl::State UvcV4l2Ctrl::state() {
    uvcbridge::MutexLocker guard(lock);
    return mState;
}

void UvcV4l2Ctrl::setState_l(State next) {
    mState = next;
    streaming = next == State::Streaming;
}

// ---- Opening and closing ----

int32_t UvcV4l2Ctrl::open() {
    uvcbridge::MutexLocker guard(lock);
    if (mState != State::Closed) {
        ++openCount;
        return 0;
    }
    if (fd >= 0) {
        ALOGE("FIX:first open but fd valid");
        return -EINVAL;
    }
    fd = kernel::open(devName.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        fd = -1;
        ALOGE("open [%s] failed %d", devName.c_str(), errno);
        return -ENODEV;
    }
    for (uint32_t event : kEvents) {
        if (subscribe(static_cast<int32_t>(event)) != 0 && errno == EBUSY) {
            // Only one program may answer the host: another one has the node's events.
            ALOGE("The gadget node %s is held by another program (another uvcbridged, or a "
                  "gadget program of its own): stop that program, then restart this one",
                  devName.c_str());
            kernel::close(fd);
            fd = -1;
            return -EBUSY;
        }
    }

    const UvcConfig::StreamParams params = config.getActiveParams();
    v4l2_format format = pixFormat(params.width, params.height, params.fourcc, V4L2_FIELD_NONE);
    setFormat(&format);
    openCount = 1;
    setState_l(State::Open);
    return 0;
}

int32_t UvcV4l2Ctrl::close() {
    handleStopStream();
    uvcbridge::MutexLocker guard(lock);
    if (openCount == 1) {
        if (fd >= 0) {
            kernel::close(fd);
            fd = -1;
        } else {
            ALOGE("FIX:close without open");
        }
        setState_l(State::Closed);
    }
    if (openCount > 0) --openCount;
    return 0;
}

// ---- Dispatch ----

int32_t UvcV4l2Ctrl::handlePendingData(PENDING_DATA_TYPE type) {
    switch (type) {
        case PENDING_EXCEPT:
            return handleEvent();
        case PENDING_WRITE:
            if (handleWrite() != -1) {
                resetErrorCount();
                return 0;
            }
            cancelledErrorCount = 0;
            return ++streamErrorCount >= kMaxStreamErrors ? stopForErrors() : 0;
        default:
            ALOGW("Unknown data type: %d", type);
            return 0;
    }
}

// ---- Events and control requests ----

int32_t UvcV4l2Ctrl::handleEvent() {
    uvc_request_data response;
    memset(&response, 0, sizeof(response));
    response.length = kStallLength;

    v4l2_event event;
    memset(&event, 0, sizeof(event));
    if (dqevent(&event) != 0) {
        // An unregistered node stays ready for select; only its owner can end that.
        return errno == ENODEV ? -ENODEV : 0;
    }

    uvc_event payload;
    static_assert(sizeof(payload) <= sizeof(event.u.data), "uvc_event fits the event data");
    memcpy(&payload, event.u.data, sizeof(payload));

    switch (event.type) {
        case UVC_EVENT_CONNECT:
            break;
        case UVC_EVENT_DISCONNECT:
            // Only the stream ends: a closed node would deactivate the function, and the host
            // could not find the webcam again when the cable comes back.
            handleStopStream();
            break;
        case UVC_EVENT_STREAMON:
            handleStartStream();
            break;
        case UVC_EVENT_STREAMOFF:
            handleStopStream();
            break;
        case UVC_EVENT_SETUP:
            mPendingSet = nullptr;
            answerRequest(&payload.req, &response);
            if (kernel::ioctl(fd, UVCIOC_SEND_RESPONSE, &response) < 0) {
                int error = errno;
                ALOGE_LIMITED(mRequestLog, "UVCIOC_SEND_RESPONSE failed: %s (%d)\n",
                              strerror(error), error);
            }
            break;
        case UVC_EVENT_DATA:
            handleData(&payload.data);
            break;
        default:
            ALOGW_LIMITED(mRequestLog, "%s: Unknown event type %d", "handleEvent", event.type);
            break;
    }
    return 0;
}

void UvcV4l2Ctrl::answerRequest(const usb_ctrlrequest* ctrl, uvc_request_data* resp) {
    // Standard and vendor requests are the composite driver's business: stalled.
    if ((ctrl->bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS) processClassEvent(ctrl, resp);
}

void UvcV4l2Ctrl::processClassEvent(const usb_ctrlrequest* ctrl, uvc_request_data* resp) {
    if ((ctrl->bRequestType & USB_RECIP_MASK) != USB_RECIP_INTERFACE) return;

    const uint8_t interface = le16toh(ctrl->wIndex) & 0xFF;
    const uint8_t cs = le16toh(ctrl->wValue) >> 8;
    switch (interface) {
        case 0:
            processControlEvent(ctrl, resp);
            break;
        case 1:
            // Without a format there is nothing to describe: every fill would name format 0.
            if (!config.hasFormats()) {
                // Said once, when the configuration was read.
                ALOGD_LIMITED(mRequestTraceLog, "%s: no format configured, stalling request %d",
                              "processClassEvent", ctrl->bRequest);
                return;
            }
            processStreamingEvent(ctrl->bRequest, cs, resp);
            break;
        default:
            break;
    }
}

// The video control interface: its request error code, and the camera terminal's and processing
// unit's controls that the descriptors advertise. Everything else is stalled, and the error code
// then tells the host why.
void UvcV4l2Ctrl::processControlEvent(const usb_ctrlrequest* ctrl, uvc_request_data* resp) {
    const uint8_t entity = le16toh(ctrl->wIndex) >> 8;
    const uint8_t cs = le16toh(ctrl->wValue) >> 8;
    const uint8_t req = ctrl->bRequest;
    const uint16_t length = le16toh(ctrl->wLength);
    if (entity == 0 && cs == UVC_VC_REQUEST_ERROR_CODE_CONTROL) {
        answerErrorCode(req, length, resp);
        return;
    }

    const UvcControlInfo* control = nullptr;
    UvcRequestError error = findControl(entity, cs, &control);
    if (error == UvcRequestError::None && !control->answers(req)) {
        error = UvcRequestError::InvalidRequest;
    }
    // The host names the length it expects; any other than the control's is a malformed request.
    const uint16_t expected = req == UVC_GET_INFO  ? 1
                              : req == UVC_GET_LEN ? 2
                              : control            ? control->size
                                                   : 0;
    if (error == UvcRequestError::None && length != expected) {
        error = UvcRequestError::InvalidRequest;
    }
    mRequestError = error;
    if (error != UvcRequestError::None) {
        ALOGD_LIMITED(mRequestTraceLog,
                      "%s: stalled request %d to unit %d control %d: error code %d",
                      "processControlEvent", req, entity, cs, static_cast<int>(error));
        return;
    }
    if (req == UVC_SET_CUR) {
        // The driver now receives a data stage of the control's size.
        resp->length = control->size;
        mPendingSet = control;
        return;
    }
    controls->answer(*control, req, config.bcdUVC, resp);
}

// Reading the code leaves it as it is; any other request to it is refused like one to a control.
void UvcV4l2Ctrl::answerErrorCode(uint8_t req, uint16_t length, uvc_request_data* resp) {
    if (length != 1 || (req != UVC_GET_CUR && req != UVC_GET_INFO)) {
        mRequestError = UvcRequestError::InvalidRequest;
        return;
    }
    resp->length = 1;
    resp->data[0] = req == UVC_GET_CUR ? static_cast<uint8_t>(mRequestError) : kInfoGet;
}

UvcRequestError UvcV4l2Ctrl::findControl(uint8_t entity, uint8_t cs,
                                         const UvcControlInfo** found) const {
    const UvcConfig::ControlUnit* unit = nullptr;
    UvcUnit kind = UvcUnit::CameraTerminal;
    if (entity != 0 && entity == config.cameraTerminal.id) {
        unit = &config.cameraTerminal;
    } else if (entity != 0 && entity == config.processingUnit.id) {
        unit = &config.processingUnit;
        kind = UvcUnit::ProcessingUnit;
    } else if (entity != 0 && entity != config.outputTerminalId) {
        return UvcRequestError::InvalidUnit;
    }
    // The interface's power mode and the output terminal have no controls of ours.
    if (unit == nullptr || controls == nullptr) return UvcRequestError::InvalidControl;
    const UvcControlInfo* control = UvcControls::find(kind, cs);
    if (control == nullptr || !control->definedAt(config.bcdUVC) ||
        !unit->advertises(control->bit)) {
        return UvcRequestError::InvalidControl;
    }
    *found = control;
    return UvcRequestError::None;
}

void UvcV4l2Ctrl::setControl(const UvcControlInfo& control, const uvc_request_data* data) {
    const size_t length = data->length < 0 ? 0
                                           : std::min<size_t>(static_cast<size_t>(data->length),
                                                              kRequestDataSize);
    mRequestError = controls->setCurrent(control, data->data, length, config.bcdUVC);
    ALOGD_LIMITED(mRequestTraceLog, "%s: %s is %d (error code %d)", "handleData", control.name,
                  controls->current(control), static_cast<int>(mRequestError));
}

void UvcV4l2Ctrl::processStreamingEvent(uint8_t req, uint8_t cs, uvc_request_data* resp) {
    if (cs != UVC_VS_PROBE_CONTROL && cs != UVC_VS_COMMIT_CONTROL) return;

    const size_t controlSize = config.bcdUVC == kUvc15 ? kControlSizeUvc15 : kControlSizeUvc11;
    resp->length = static_cast<int32_t>(controlSize);
    auto* control = reinterpret_cast<uvc_streaming_control*>(resp->data);
    switch (req) {
        case UVC_GET_CUR:
        case UVC_GET_RES:
            config.fillCurCtrl(control);
            break;
        case UVC_GET_MIN:
            config.fillMinCtrl(control);
            break;
        case UVC_GET_MAX:
            config.fillMaxCtrl(control);
            break;
        case UVC_GET_DEF:
            config.fillDefaultCtrl(control);
            break;
        case UVC_GET_LEN:
            resp->length = 2;
            ::uvcbridge::writeLe16(resp->data, static_cast<uint16_t>(controlSize));
            break;
        case UVC_GET_INFO:
            resp->length = 1;
            resp->data[0] = kInfoGetSet;
            break;
        case UVC_SET_CUR:
            // The driver now receives a data stage of controlSize bytes at most.
            config.setControlSelector(cs);
            break;
        default:
            ALOGW_LIMITED(mRequestLog, "%s: Unknown req %d", "processStreamingEvent", req);
            break;
    }
}

void UvcV4l2Ctrl::handleData(const uvc_request_data* data) {
    if (mPendingSet != nullptr) {
        setControl(*std::exchange(mPendingSet, nullptr), data);
        return;
    }
    const int32_t selector = config.controlSelector;
    if (selector != UVC_VS_PROBE_CONTROL && selector != UVC_VS_COMMIT_CONTROL) {
        ALOGD_LIMITED(mRequestTraceLog, "setting unknown control, length = %d\n", data->length);
        return;
    }
    // Only the bytes the host sent are read; a length the driver could not have delivered is
    // not trusted at all.
    if (data->length < 0 || static_cast<size_t>(data->length) > kRequestDataSize) {
        ALOGW_LIMITED(mRequestLog, "%s: malformed data stage, length = %d", "handleData",
                      data->length);
        return;
    }
    // A short data stage leaves the fields it did not reach 0.
    uvc_streaming_control control = {};
    memcpy(&control, data->data, std::min(sizeof(control), static_cast<size_t>(data->length)));
    config.setVideoStreamConfig(control.bFormatIndex, control.bFrameIndex,
                                le32toh(control.dwFrameInterval));

    if (selector == UVC_VS_PROBE_CONTROL) {
        ALOGD_LIMITED(mRequestTraceLog, "setting probe control, length = %d", data->length);
        return;
    }
    ALOGD_LIMITED(mCommitLog, "setting commit control, length = %d", data->length);
    applyCommittedFormat();
}

void UvcV4l2Ctrl::applyCommittedFormat() {
    const UvcConfig::StreamParams params = config.getActiveParams();
    v4l2_format format = pixFormat(params.width, params.height, params.fourcc, V4L2_FIELD_ANY);
    if (params.fourcc == V4L2_PIX_FMT_MJPEG)
        format.fmt.pix.sizeimage = params.width * params.height * 2;

    const float fps =
            params.frameInterval != 0 ? 1e7f / static_cast<float>(params.frameInterval) : 0.0f;
    ALOGD_LIMITED(mCommitLog, "%s: commit with fmt: %s, size: %dx%d, fps: %.2f", "handleData",
                  params.formatName.c_str(), params.width, params.height, static_cast<double>(fps));
    setFormat(&format);
}

// ---- Stream start and stop ----

void UvcV4l2Ctrl::handleStartStream() {
    uvcbridge::MutexLocker guard(lock);
    if (mState != State::Open) return;
    mErrorStopRequested = false;
    if (!allocBuffers()) {
        ALOGE("Failed to alloc buffers");
        return;
    }
    if (streamOn() != 0) {
        releaseBuffers();
        return;
    }
    setState_l(State::Streaming);
    guard.unlock();
    if (listener != nullptr) listener->onStreamStart();
}

void UvcV4l2Ctrl::handleStopStream() {
    uvcbridge::MutexLocker guard(lock);
    if (mState != State::Streaming) return;
    // From here on queueBuffer refuses frames.
    setState_l(State::Stopping);
    guard.unlock();
    if (listener != nullptr) listener->onStreamStop();
    guard.lock();

    streamOff();
    releaseBuffers();
    sequence = 0;
    setState_l(State::Open);
}

int32_t UvcV4l2Ctrl::stopForErrors() {
    // Every failure of the run a queue the function had cancelled: the host is ending the
    // stream (it stops its transfers before it switches the stream off), and only the end comes
    // sooner.
    const bool cancelled = cancelledErrorCount >= streamErrorCount;
    resetErrorCount();
    mErrorStopRequested = false;
    if (!streaming) return 0;
    if (cancelled) {
        ALOGI("The gadget cancelled its video queue: the stream ends");
    } else {
        ALOGE("Too many streaming errors, forcing it to stop.");
    }
    handleStopStream();
    return -1;
}

void UvcV4l2Ctrl::resetErrorCount() {
    streamErrorCount = 0;
    cancelledErrorCount = 0;
}

void UvcV4l2Ctrl::countFrameError(bool queueCancelled) {
    cancelledErrorCount = queueCancelled ? cancelledErrorCount + 1 : 0;
    if (++streamErrorCount >= kMaxStreamErrors) mErrorStopRequested = true;
}

// ---- Buffer pool ----

bool UvcV4l2Ctrl::allocBuffers() {
    const uint32_t count = getBufferNum();
    releaseBuffers();
    buffers.resize(count);
    if (requestBuffer(count, V4L2_MEMORY_MMAP) < 1) {
        ALOGE("request buffer failed");
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!mapBuffer_l(i)) {
            ALOGE("failed to mmap all buffers");
            releaseBuffers();
            return false;
        }
    }
    return true;
}

bool UvcV4l2Ctrl::mapBuffer_l(uint32_t index) {
    v4l2_buffer query = outputBufferRequest();
    query.index = index;
    if (queryBuffer(&query) != 0) return false;

    UvcBufInfo& record = buffers[index];
    record.index = index;
    record.type = kPoolRecordType;
    record.length = query.length;
    void* address = kernel::mmap(nullptr, query.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                                 static_cast<off_t>(query.m.offset));
    if (address == MAP_FAILED) {
        ALOGE("failed to mmap buffers, errno %d", errno);
        record.addr = nullptr;
        return false;
    }
    record.addr = static_cast<uint8_t*>(address);
    return true;
}

void UvcV4l2Ctrl::releaseBuffers() {
    bool anyMapped = false;
    for (UvcBufInfo& record : buffers) {
        if (record.addr == nullptr) continue;
        anyMapped = true;
        kernel::munmap(record.addr, record.length);
        if (holdsFrame(record)) {
            record.graphicBuffer->unlock();
            // A frame the driver never handed back still owns its fence: nobody else closes it.
            if (record.fenceFd >= 0) ::close(record.fenceFd);
        }
        record.resetKeepingIndex();
    }
    if (anyMapped) requestBuffer(0, V4L2_MEMORY_MMAP);
}

// ---- Finished buffers ----

int32_t UvcV4l2Ctrl::handleWrite() {
    uvcbridge::MutexLocker guard(lock);
    v4l2_buffer vbuf = outputBufferRequest();
    UvcBufInfo finished;
    if (dequeBuffer(&vbuf) != 0 || !takeBackBuffer_l(vbuf.index, &finished)) return -1;
    guard.unlock();
    if (listener != nullptr) listener->onFrameEmptied(&finished);
    return 0;
}

uint32_t UvcV4l2Ctrl::takeFinishedBuffers(UvcBufInfo* finished, uint32_t max) {
    uvcbridge::MutexLocker guard(lock);
    uint32_t count = 0;
    // Stops at the first buffer still with the host, without a failing dequeue when none is.
    while (mState == State::Streaming && count < max && holdsAnyBuffer_l() &&
           dequeueIfFinished_l(&finished[count])) {
        ++count;
    }
    return count;
}

bool UvcV4l2Ctrl::holdsEveryBuffer() {
    uvcbridge::MutexLocker guard(lock);
    if (mState != State::Streaming || buffers.empty()) return false;
    return std::all_of(buffers.begin(), buffers.end(), holdsFrame);
}

bool UvcV4l2Ctrl::holdsAnyBuffer_l() const {
    return std::any_of(buffers.begin(), buffers.end(), holdsFrame);
}

// The node is non-blocking: with nothing finished the dequeue fails with EAGAIN, which here is
// no fault and not logged. ENODEV means the node is gone, which its owner handles.
bool UvcV4l2Ctrl::dequeueIfFinished_l(UvcBufInfo* finished) {
    v4l2_buffer vbuf = outputBufferRequest();
    if (kernel::ioctl(fd, VIDIOC_DQBUF, &vbuf) != 0) {
        const int error = errno;
        if (error == EAGAIN) return false;
        if (error == ENODEV) {
            ALOGD("VIDIOC_DQBUF: the node is gone");
        } else {
            ALOGE_LIMITED(mFrameLog, "VIDIOC_DQBUF failed %d", error);
        }
        countFrameError(false);
        return false;
    }
    if (!takeBackBuffer_l(vbuf.index, finished)) {
        countFrameError(false);
        return false;
    }
    resetErrorCount();
    return true;
}

// The frame leaves the record, so that a frame queued into it next finds it free; the record's
// fence passes to the caller, and the frame's reference too, to be dropped outside the lock.
bool UvcV4l2Ctrl::takeBackBuffer_l(uint32_t index, UvcBufInfo* finished) {
    if (index >= buffers.size()) {
        ALOGE("FIX:dequeued buffer %u outside the pool", index);
        return false;
    }
    UvcBufInfo& record = buffers[index];
    finished->index = index;
    finished->fenceFd = record.fenceFd;
    finished->graphicBuffer = std::move(record.graphicBuffer);
    record.graphicBuffer.clear();
    if (finished->graphicBuffer != nullptr) finished->graphicBuffer->unlock();
    return true;
}

// ---- Frames ----

bool UvcV4l2Ctrl::queueBuffer(UvcBufInfo* frame) {
    uvcbridge::MutexLocker guard(lock);
    if (mState != State::Streaming) {
        // A frame on its way when the stream stopped.
        ALOGD("Not streaming, quit early");
        return false;
    }
    if (frame == nullptr || frame->index >= buffers.size() || frame->graphicBuffer == nullptr) {
        ALOGE_LIMITED(mFrameLog, "Invalid frame for buffer: %d",
                      frame != nullptr ? static_cast<int>(frame->index) : -1);
        return false;
    }

    // The driver may be sending that buffer right now: a frame for it (from a newer frame source)
    // is refused untouched.
    if (holdsFrame(buffers[frame->index])) {
        ALOGW_LIMITED(mFrameLog, "Buffer %u is still queued, drop frame!", frame->index);
        return false;
    }

    v4l2_buffer vbuf = outputBufferRequest();
    const sp<GraphicBuffer> gb = frame->graphicBuffer;
    UvcBufInfo& target = buffers[frame->index];

    if (static_cast<uint32_t>(gb->getPixelFormat()) == kYCbCr420Format) {
        if (!convertFromYCbCr420(frame, vbuf)) return false;
    } else if (!copyBlob_l(gb, target, vbuf)) {
        return false;
    }

    vbuf.timestamp = frame->timestamp;
    vbuf.sequence = sequence;
    vbuf.index = frame->index;
    if (kernel::ioctl(fd, VIDIOC_QBUF, &vbuf) != 0) {
        const int error = errno;
        if (error == ENODEV) {
            // The function has cancelled its queue: the stream is ending, its STREAMOFF or
            // DISCONNECT event on its way to the poll thread, or the node is gone.
            ALOGD("Frame for buffer %d not queued: the stream is ending", frame->index);
        } else {
            ALOGE_LIMITED(mFrameLog, "Failed queue for buffer: %d (VIDIOC_QBUF failed %d)",
                          frame->index, error);
        }
        countFrameError(error == ENODEV);
        // The driver does not hold the frame, so no dequeue will unlock it; its fence stays with
        // the caller.
        gb->unlock();
        return false;
    }
    resetErrorCount();
    // The record holds the frame until the driver hands the buffer back.
    target.graphicBuffer = gb;
    target.fenceFd = frame->fenceFd;
    ++sequence;
    return true;
}

bool UvcV4l2Ctrl::copyBlob_l(const sp<GraphicBuffer>& gb, UvcBufInfo& target, v4l2_buffer& vbuf) {
    void* address = nullptr;
    gb->lock(kBlobLockUsage, &address);
    if (address == nullptr) {
        ALOGE_LIMITED(mFrameLog, "null ptr for image dequeued");
        gb->unlock();
        return false;
    }
    uint8_t* base = static_cast<uint8_t*>(address);
    const uint32_t width = gb->getWidth();
    if (!insideMapping(gb, 0, width)) {
        ALOGE_LIMITED(mFrameLog, "%s", kDropOutsideMapping);
        gb->unlock();
        return false;
    }
    const uint32_t size = getBlobSizeFromCamera(base, width);
    if (size > width || size > target.length) {
        ALOGW_LIMITED(mFrameLog, "%s", kDropTooLarge);
        gb->unlock();
        return false;
    }
    yuv::copyFrameBytes(target.addr, static_cast<const uint8_t*>(base), size, size);
    vbuf.bytesused = size;
    return true;
}

// The blob's JPEG size from its trailer; the whole buffer when there is none. A size taken from
// the trailer is replaced there by the width, so the same buffer returned without a fresh trailer
// yields the whole buffer.
uint32_t UvcV4l2Ctrl::getBlobSizeFromCamera(uint8_t* base, uint32_t width) {
    uint32_t size = 0;
    if (width >= kBlobTrailerSize) {
        uint8_t* trailer = base + width - kBlobTrailerSize;
        const uint16_t id = readLe16(trailer);
        if (std::find(std::begin(kBlobTrailerIds), std::end(kBlobTrailerIds), id) !=
            std::end(kBlobTrailerIds)) {
            size = readLe32(trailer + ::uvcbridge::protocol::kBlobTrailerSizeOffset);
            writeLe32(trailer + ::uvcbridge::protocol::kBlobTrailerSizeOffset, width);
        }
    }
    if (size == 0) {
        ALOGW_LIMITED(mFrameLog, "%s: No JPEG header detected, defaulting to size=width=%d",
                      "getBlobSizeFromCamera", width);
        size = width;
    }
    return size;
}

bool UvcV4l2Ctrl::convertFromYCbCr420(UvcBufInfo* frame, v4l2_buffer& vbuf) {
    const sp<GraphicBuffer>& gb = frame->graphicBuffer;
    android_ycbcr ycbcr;
    memset(&ycbcr, 0, sizeof(ycbcr));
    gb->lockYCbCr(kYCbCrLockUsage, &ycbcr);
    if (ycbcr.y == nullptr || ycbcr.cb == nullptr) {
        ALOGE_LIMITED(mFrameLog, "null ptr for ycbcr dequeued");
        gb->unlock();
        return false;
    }

    UvcBufInfo& target = buffers[frame->index];
    const uint32_t width = gb->getWidth();
    const uint32_t height = gb->getHeight();
    switch (config.getFormat()) {
        case V4L2_PIX_FMT_NV12:
            if (copyNv12_l(gb, ycbcr, height, target, vbuf)) return true;
            break;
        case V4L2_PIX_FMT_YUYV:
            if (convertToYuyv_l(gb, ycbcr, width, height, target, vbuf)) return true;
            break;
        default:
            // The host committed a format this path does not produce: nothing is written.
            return true;
    }
    gb->unlock();
    return false;
}

bool UvcV4l2Ctrl::copyNv12_l(const sp<GraphicBuffer>& gb, const android_ycbcr& ycbcr,
                             uint32_t height, UvcBufInfo& target, v4l2_buffer& vbuf) {
    const uint64_t lumaSize = static_cast<uint64_t>(ycbcr.ystride) * height;
    const uint64_t chromaSize = static_cast<uint64_t>(ycbcr.cstride) * height / 2;
    if (lumaSize + chromaSize > target.length) {
        ALOGW_LIMITED(mFrameLog, "%s", kDropTooLarge);
        return false;
    }
    if (!planesInsideMapping(gb, lumaSize, chromaSize)) {
        ALOGE_LIMITED(mFrameLog, "%s", kDropOutsideMapping);
        return false;
    }
    const uint64_t frameBytes = lumaSize + chromaSize;
    yuv::copyFrameBytes(target.addr, static_cast<const uint8_t*>(ycbcr.y), lumaSize, frameBytes);
    yuv::copyFrameBytes(target.addr + lumaSize, static_cast<const uint8_t*>(ycbcr.cb), chromaSize,
                        frameBytes);
    vbuf.bytesused = static_cast<uint32_t>(lumaSize + chromaSize);
    return true;
}

bool UvcV4l2Ctrl::convertToYuyv_l(const sp<GraphicBuffer>& gb, const android_ycbcr& ycbcr,
                                  uint32_t width, uint32_t height, UvcBufInfo& target,
                                  v4l2_buffer& vbuf) {
    const uint64_t outputSize = static_cast<uint64_t>(width) * height * 2;
    if (outputSize > target.length || yuv::yuyvBytesWritten(width, height) > target.length) {
        ALOGW_LIMITED(mFrameLog, "%s", kDropTooLarge);
        return false;
    }
    if (!planesInsideMapping(gb, yuv::nv12LumaBytesRead(ycbcr, width, height),
                             yuv::nv12ChromaBytesRead(ycbcr, width, height))) {
        ALOGE_LIMITED(mFrameLog, "%s", kDropOutsideMapping);
        return false;
    }
    // One pass straight into the mapped buffer: the same bytes as libyuv's NV12ToI420 followed
    // by I420ToYUY2, without their intermediate image.
    yuv::nv12ToYuyv(ycbcr, width, height, target.addr);
    vbuf.bytesused = static_cast<uint32_t>(outputSize);
    return true;
}

}  // namespace android
