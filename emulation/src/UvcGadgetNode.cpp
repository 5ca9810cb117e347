/*
 * Emulates the V4L2 output node of a USB video gadget in user space, between a program that makes
 * ioctl, mmap and select calls and methods that play the USB host. Shared state sits behind mLock,
 * which methods ending in _l expect their caller to hold, and changed_l announces changes to
 * blocked calls and watched descriptors. Subscribing to UVC_EVENT_SETUP lets connect succeed; host
 * requests then reach the program as events. A program sets the format, requests buffers, queues
 * them and starts streaming. Frames travel as buffer indexes: queueBuffer_l fills mQueued,
 * takeFrame moves them to mDone and dequeueBuffer_l returns them.
 */
#include "UvcGadgetNode.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace uvcemu {

namespace {

constexpr uint32_t kMaxVideoBuffers = 32;  // UVC_MAX_VIDEO_BUFFERS
constexpr uint16_t kMaxRequestSize = 64;   // UVC_MAX_REQUEST_SIZE
constexpr uint16_t kStreamingIndex = 1;    // what the program sees as the streaming interface
// These are endpoint addresses, not bare numbers: USB_DIR_IN is 0x80, so they come to 0x81 and
// 0x82, the form controlRequest meets in the low byte of wIndex.
constexpr uint8_t kVideoEndpoint = USB_DIR_IN | 1;
constexpr uint8_t kStatusEndpoint = USB_DIR_IN | 2;

// The pixel formats the driver accepts, with the bits per pixel that give bytesperline.
struct PixelFormat {
    uint32_t fourcc;
    uint32_t bitsPerPixel;  // 0: compressed, sizeimage comes from the program
};
constexpr PixelFormat kPixelFormats[] = {
        {V4L2_PIX_FMT_YUYV, 16},
        {V4L2_PIX_FMT_NV12, 12},
        {V4L2_PIX_FMT_MJPEG, 0},
};

// Returns a pointer into the static table, or null for a format outside it, which setFormat_l
// turns into EINVAL before it changes any state.
const PixelFormat* findPixelFormat(uint32_t fourcc) {
    for (const PixelFormat& format : kPixelFormats)
        if (format.fourcc == fourcc) return &format;
    return nullptr;
}

// Follows the system call convention of -1 with the reason in errno, so a handler can refuse in a
// single return statement.
int fail(int error) {
    errno = error;
    return -1;
}

timespec monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Writes at most size - 1 characters, so the last byte is left untouched. The field must be zeroed
// beforehand, as queryCapability_l does, or a long text would have no terminator: a 32-byte card
// field takes 31 characters and keeps its final zero.
void copyText(uint8_t* field, size_t size, const std::string& text) {
    strncpy(reinterpret_cast<char*>(field), text.c_str(), size - 1);
}

}  // namespace

UvcGadgetNode::UvcGadgetNode(std::string path, UvcNodeOptions options)
    : EmulatedNode(std::move(path)),
      mOptions(std::move(options)),
      mPageSize(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {}

// Takes no lock, so every other call on the node must have returned before it is destroyed.
UvcGadgetNode::~UvcGadgetNode() {
    freeBuffers_l();
}

// ---------------------------------------------------------------------------------------------
// The program's side.

void UvcGadgetNode::opened(int fd, int flags) {
    std::lock_guard<std::mutex> guard(mLock);
    FileHandle& handle = mHandles[fd];
    handle.nonBlocking = (flags & O_NONBLOCK) != 0;
}

void UvcGadgetNode::closed(int fd) {
    std::lock_guard<std::mutex> guard(mLock);
    auto it = mHandles.find(fd);
    if (it == mHandles.end()) return;
    // The flag is copied because the erase destroys the handle. Erasing comes before disableApp_l,
    // which may queue a disconnect event and wakes descriptors by walking mHandles; the closed
    // descriptor must not take part in either.
    const bool appHandle = it->second.appHandle;
    mHandles.erase(it);
    ++mClosedHandles;
    if (appHandle) disableApp_l();
    changed_l();
}

// Checks descriptor, node and argument once for all requests, then dispatches with the lock held.
// The two calls that can block receive the lock and the descriptor number instead of the handle
// reference, since the handle may be erased while they wait.
int UvcGadgetNode::ioctl(int fd, unsigned long request, void* arg) {
    Lock lock(mLock);
    auto it = mHandles.find(fd);
    if (it == mHandles.end()) return fail(EBADF);
    if (mRemoved) return fail(ENODEV);
    if (!arg) return fail(EFAULT);
    FileHandle& handle = it->second;

    switch (request) {
        case VIDIOC_QUERYCAP:
            return queryCapability_l(static_cast<v4l2_capability*>(arg));
        case VIDIOC_SUBSCRIBE_EVENT:
            return subscribe_l(handle, static_cast<const v4l2_event_subscription*>(arg));
        case VIDIOC_UNSUBSCRIBE_EVENT:
            return unsubscribe_l(handle, static_cast<const v4l2_event_subscription*>(arg));
        case VIDIOC_DQEVENT:
            return dequeueEvent_l(lock, fd, static_cast<v4l2_event*>(arg));
        case UVCIOC_SEND_RESPONSE:
            return sendResponse_l(static_cast<const uvc_request_data*>(arg));
        case VIDIOC_G_FMT:
            return getFormat_l(static_cast<v4l2_format*>(arg));
        case VIDIOC_S_FMT:
            return setFormat_l(static_cast<v4l2_format*>(arg));
        case VIDIOC_REQBUFS:
            return requestBuffers_l(static_cast<v4l2_requestbuffers*>(arg));
        case VIDIOC_QUERYBUF:
            return queryBuffer_l(static_cast<v4l2_buffer*>(arg));
        case VIDIOC_QBUF:
            return queueBuffer_l(static_cast<v4l2_buffer*>(arg));
        case VIDIOC_DQBUF:
            return dequeueBuffer_l(lock, fd, static_cast<v4l2_buffer*>(arg));
        case VIDIOC_STREAMON:
            return streamOn_l(static_cast<const int*>(arg));
        case VIDIOC_STREAMOFF:
            return streamOff_l(static_cast<const int*>(arg));
        default:
            return fail(ENOTTY);
    }
}

int UvcGadgetNode::queryCapability_l(v4l2_capability* cap) const {
    memset(cap, 0, sizeof(*cap));
    copyText(cap->driver, sizeof(cap->driver), "g_uvc");
    copyText(cap->card, sizeof(cap->card), mOptions.card);
    copyText(cap->bus_info, sizeof(cap->bus_info), mOptions.busInfo);
    cap->version = KERNEL_VERSION(6, 1, 0);
    cap->device_caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
    cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
    return 0;
}

// An event is queued only for types a handle has already subscribed to, and the SETUP subscription
// is what lets connect go ahead. A program that wants the CONNECT event should therefore subscribe
// to it before SETUP.
int UvcGadgetNode::subscribe_l(FileHandle& handle, const v4l2_event_subscription* sub) {
    if (sub->type < UVC_EVENT_FIRST || sub->type > UVC_EVENT_LAST) return fail(EINVAL);
    // Only one program drives the function; the check comes before the subscription itself, so
    // even the subscribing file gets EBUSY a second time.
    if (sub->type == UVC_EVENT_SETUP && mFunctionActive) return fail(EBUSY);

    handle.subscriptions.insert(sub->type);
    if (sub->type == UVC_EVENT_SETUP) {
        mFunctionActive = true;
        handle.appHandle = true;
        changed_l();  // the pull-up: the host can see the gadget now
    }
    return 0;
}

int UvcGadgetNode::unsubscribe_l(FileHandle& handle, const v4l2_event_subscription* sub) {
    // This path returns before the SETUP check below, so the handle stays the one that drives the
    // function and the gadget stays on the bus. Closing the descriptor or unsubscribing from SETUP
    // by its own type is what ends that.
    if (sub->type == V4L2_EVENT_ALL) {
        handle.subscriptions.clear();
        handle.events.clear();
        return 0;
    }
    handle.subscriptions.erase(sub->type);
    auto& events = handle.events;
    events.erase(std::remove_if(events.begin(), events.end(),
                                [&](const v4l2_event& event) { return event.type == sub->type; }),
                 events.end());
    if (sub->type == UVC_EVENT_SETUP && handle.appHandle) {
        // Cleared before the function is disabled, so that closing this descriptor later does not
        // tear down a function that another handle may have activated since.
        handle.appHandle = false;
        disableApp_l();
    }
    changed_l();
    return 0;
}

// Hands out the oldest event of this descriptor. With none queued, a non-blocking handle gets
// ENOENT and a blocking one sleeps until an event arrives, the descriptor is closed or the node is
// removed.
int UvcGadgetNode::dequeueEvent_l(Lock& lock, int fd, v4l2_event* event) {
    auto handleOf = [&]() -> FileHandle* {
        auto it = mHandles.find(fd);
        return it == mHandles.end() ? nullptr : &it->second;
    };
    FileHandle* handle = handleOf();
    if (handle->events.empty()) {
        if (handle->nonBlocking) return fail(ENOENT);
        mChanged.wait(lock, [&] {
            // The wait releases the lock, so closed can erase the entry meanwhile. Looking it up
            // on each wake keeps the pointer valid, or null when the handle is gone.
            handle = handleOf();
            return mRemoved || !handle || !handle->events.empty();
        });
        if (mRemoved || !handle) return fail(ENODEV);
    }
    *event = handle->events.front();
    handle->events.pop_front();
    // Counted after the pop, so it tells how many events remain: with three queued, the first call
    // reports 2.
    event->pending = static_cast<uint32_t>(handle->events.size());
    return 0;
}

// Answers the transfer that controlRequest is waiting on. The reply is filed under the transfer's
// id in mFinishedTransfers, where the waiting call finds it and removes it; clearing mTransfer
// first means that a second response to the same request counts as stray.
int UvcGadgetNode::sendResponse_l(const uvc_request_data* response) {
    if (!mTransfer) {
        // The host gave up or a newer request superseded this one; the UDC drops it.
        ++mStrayResponses;
        return 0;
    }
    const ControlTransfer transfer = *mTransfer;
    mTransfer.reset();

    ControlReply reply;
    // A negative length is the program's way to stall the request. It has to be tested before the
    // casts to size_t below, which would turn it into a huge positive length.
    if (response->length < 0) {
        reply.status = LinkStatus::Stall;
    } else if (!transfer.hostToDevice) {
        // The reply is cut to the smallest of what the host asked for, what the program offers and
        // what the structure holds. With wLength 26 and a response length of 34, the host receives
        // 26 bytes.
        const size_t length = std::min<size_t>(
                {transfer.wLength, size_t(response->length), sizeof(response->data)});
        reply.status = LinkStatus::Ok;
        reply.data.assign(response->data, response->data + length);
    } else {
        // The response arms the data stage; what the host sends beyond it is not taken.
        const size_t armed = std::min<size_t>(transfer.wLength, size_t(response->length));
        // If the host sent 26 bytes and the program armed 8, the DATA event carries 8. The clamp
        // on the next lines also keeps the copy inside the event's data array.
        const size_t received = std::min(transfer.hostData.size(), armed);
        uvc_event payload{};
        payload.data.length = static_cast<int32_t>(std::min(received, sizeof(payload.data.data)));
        std::copy_n(transfer.hostData.begin(), payload.data.length, payload.data.data);
        queueEvent_l(UVC_EVENT_DATA, &payload, sizeof(payload));
        reply.status = LinkStatus::Ok;
    }
    mFinishedTransfers[transfer.id] = std::move(reply);
    changed_l();
    return 0;
}

int UvcGadgetNode::getFormat_l(v4l2_format* format) const {
    if (format->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) return fail(EINVAL);
    v4l2_pix_format& pix = format->fmt.pix;
    memset(&pix, 0, sizeof(pix));
    pix.width = mWidth;
    pix.height = mHeight;
    pix.pixelformat = mFourcc;
    pix.field = V4L2_FIELD_NONE;
    pix.bytesperline = mBitsPerPixel * mWidth / 8;
    pix.sizeimage = mImageSize;
    pix.colorspace = V4L2_COLORSPACE_SRGB;
    return 0;
}

// Stores the format that sizes the next buffer pool; a pool already allocated keeps its own
// bufferLength. Width and height are taken as given, and only the pixel format can be refused.
int UvcGadgetNode::setFormat_l(v4l2_format* format) {
    if (format->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) return fail(EINVAL);
    v4l2_pix_format& pix = format->fmt.pix;
    const PixelFormat* pixelFormat = findPixelFormat(pix.pixelformat);
    if (!pixelFormat) return fail(EINVAL);

    // For NV12 at 640x480 this gives 12 * 640 / 8 = 960, and 960 * 480 = 460800 bytes, chroma
    // included. MJPEG has 0 bits per pixel, so the line length is 0 and the image size is the one
    // the program passed in.
    const uint32_t bytesPerLine = pixelFormat->bitsPerPixel * pix.width / 8;
    mFourcc = pixelFormat->fourcc;
    mBitsPerPixel = pixelFormat->bitsPerPixel;
    mWidth = pix.width;
    mHeight = pix.height;
    mImageSize = bytesPerLine ? bytesPerLine * pix.height : pix.sizeimage;

    pix.field = V4L2_FIELD_NONE;
    pix.bytesperline = bytesPerLine;
    pix.sizeimage = mImageSize;
    pix.colorspace = V4L2_COLORSPACE_SRGB;
    pix.priv = 0;
    return 0;
}

// Replaces the whole pool. It is refused while video is enabled or a buffer of the current pool is
// still mapped, so the program has to stream off and unmap first.
int UvcGadgetNode::requestBuffers_l(v4l2_requestbuffers* request) {
    if (request->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) return fail(EINVAL);
    if (request->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
    if (mVideoEnabled) return fail(EBUSY);
    if (anyBufferMapped_l()) return fail(EBUSY);

    // The old pool goes before the remaining checks: a count of 0 is thus a plain release, and a
    // call that fails with EINVAL for a missing image size, or with ENOMEM, leaves the node
    // without buffers.
    freeBuffers_l();
    request->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
    if (request->count == 0) return 0;
    if (mImageSize == 0) return fail(EINVAL);
    // A request for 40 buffers is granted 32, and the program learns this from count.
    const uint32_t count = std::min(request->count, kMaxVideoBuffers);
    if (!allocateBuffers_l(count)) return fail(ENOMEM);
    request->count = count;
    changed_l();
    // The gadget driver answers with the number of buffers, where vb2 alone would answer 0.
    return static_cast<int>(count);
}

bool UvcGadgetNode::allocateBuffers_l(uint32_t count) {
    // Rounds the image size up to whole pages, because mmap accepts only page-aligned offsets.
    // With 4096-byte pages, 460800 bytes take 112.5 pages and become 113, or 462848 bytes, so the
    // buffers start at 0, 462848, 925696 and so on.
    const size_t stride = (mImageSize + mPageSize - 1) / mPageSize * mPageSize;
    const size_t size = stride * count;
    const int memfd = memfd_create("uvc-gadget-buffers", MFD_CLOEXEC);
    if (memfd < 0) return false;
    if (ftruncate(memfd, static_cast<off_t>(size)) != 0) {
        ::close(memfd);
        return false;
    }
    // This shared mapping is the node's own view of the pool. The program later maps the same
    // memfd pages, so what it writes into a buffer is what takeFrame reads through base.
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (base == MAP_FAILED) {
        ::close(memfd);
        return false;
    }
    // The pool is filled in only after every system call has succeeded; the failure paths above
    // close the memfd and leave mPool empty.
    mPool.memfd = memfd;
    mPool.base = static_cast<uint8_t*>(base);
    mPool.size = size;
    mPool.bufferLength = mImageSize;
    mPool.buffers.assign(count, Buffer{});
    for (uint32_t i = 0; i < count; ++i)
        mPool.buffers[i].offset = static_cast<uint32_t>(stride * i);
    ++mPoolGeneration;
    return true;
}

// The program's mappings stay valid after this: they hold the memfd's pages themselves.
void UvcGadgetNode::freeBuffers_l() {
    if (mPool.base) ::munmap(mPool.base, mPool.size);
    if (mPool.memfd >= 0) ::close(mPool.memfd);
    mPool = BufferPool{};
    // Both lists hold indexes into the pool that has just gone, so they must be emptied with it.
    mQueued.clear();
    mDone.clear();
    // Marks the mappings recorded so far as belonging to an older pool, which unmapped relies on.
    ++mPoolGeneration;
}

bool UvcGadgetNode::anyBufferMapped_l() const {
    return std::any_of(mPool.buffers.begin(), mPool.buffers.end(),
                       [](const Buffer& buffer) { return buffer.mappings > 0; });
}

// Writes the driver's view of one buffer over the caller's structure. The index comes by value
// because callers pass the index field of that very structure, which the memset wipes.
void UvcGadgetNode::fillBuffer_l(uint32_t index, v4l2_buffer* out) const {
    const Buffer& buffer = mPool.buffers[index];
    memset(out, 0, sizeof(*out));
    out->index = index;
    out->type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    out->memory = V4L2_MEMORY_MMAP;
    out->flags = V4L2_BUF_FLAG_TIMESTAMP_COPY;
    switch (buffer.state) {
        case BufferState::Queued:
            out->flags |= V4L2_BUF_FLAG_QUEUED;
            break;
        case BufferState::Error:
            out->flags |= V4L2_BUF_FLAG_ERROR | V4L2_BUF_FLAG_DONE;
            break;
        case BufferState::Done:
            out->flags |= V4L2_BUF_FLAG_DONE;
            break;
        case BufferState::Dequeued:
            break;
    }
    if (buffer.mappings > 0) out->flags |= V4L2_BUF_FLAG_MAPPED;
    out->field = V4L2_FIELD_NONE;
    out->timestamp = buffer.timestamp;
    out->sequence = buffer.sequence;
    out->bytesused = buffer.bytesused;
    out->length = mPool.bufferLength;
    // This offset is also the buffer's key: the program passes it to mmap, which finds the buffer
    // by comparing offsets.
    out->m.offset = buffer.offset;
}

int UvcGadgetNode::queryBuffer_l(v4l2_buffer* buffer) const {
    if (buffer->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) return fail(EINVAL);
    if (buffer->index >= mPool.buffers.size()) return fail(EINVAL);
    fillBuffer_l(buffer->index, buffer);
    return 0;
}

// Hands a dequeued buffer to the driver. Queueing does not need streaming to be on, so a program
// can fill its buffers before VIDIOC_STREAMON; takeFrame leaves them alone until then.
int UvcGadgetNode::queueBuffer_l(v4l2_buffer* request) {
    if (request->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) return fail(EINVAL);
    if (request->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
    if (request->index >= mPool.buffers.size()) return fail(EINVAL);
    Buffer& buffer = mPool.buffers[request->index];
    if (buffer.state != BufferState::Dequeued) return fail(EINVAL);
    // vb2 takes an unset payload of an output buffer as the whole buffer.
    const uint32_t bytesused = request->bytesused ? request->bytesused : mPool.bufferLength;
    if (bytesused > mPool.bufferLength) return fail(EINVAL);
    // Set when the video endpoint was disabled under a running queue. It clears in stopVideo_l, so
    // the program has to call VIDIOC_STREAMOFF before it can queue again.
    if (mQueueDisconnected) return fail(ENODEV);

    buffer.state = BufferState::Queued;
    buffer.bytesused = bytesused;
    buffer.timestamp = request->timestamp;
    mQueued.push_back(request->index);
    fillBuffer_l(request->index, request);
    changed_l();
    return 0;
}

int UvcGadgetNode::dequeueBuffer_l(Lock& lock, int fd, v4l2_buffer* request) {
    if (request->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) return fail(EINVAL);
    if (!mVideoEnabled) return fail(EINVAL);
    if (mDone.empty()) {
        if (mHandles.at(fd).nonBlocking) return fail(EAGAIN);
        // Streaming off also ends the wait, since stopVideo_l empties mDone and nothing would
        // otherwise wake the caller.
        mChanged.wait(lock, [&] { return mRemoved || !mVideoEnabled || !mDone.empty(); });
        if (mRemoved) return fail(ENODEV);
        if (!mVideoEnabled) return fail(EINVAL);
    }
    const uint32_t index = mDone.front();
    mDone.pop_front();
    // Filled in before the state changes, so the flags still tell the program whether the buffer
    // was sent (done) or cancelled (done with error).
    fillBuffer_l(index, request);
    mPool.buffers[index].state = BufferState::Dequeued;
    return 0;
}

int UvcGadgetNode::streamOn_l(const int* type) {
    if (*type != V4L2_BUF_TYPE_VIDEO_OUTPUT) return fail(EINVAL);
    if (mPool.buffers.empty()) return fail(EINVAL);
    // A repeated call while video is enabled must not restart the frame numbering.
    if (!mVideoEnabled) {
        mVideoEnabled = true;
        mVideoSequence = 0;
    }
    // The program is ready to send: the host's SET_INTERFACE completes now.
    if (mDelayedStatus) {
        // Recording the id, not merely clearing the pending one, lets setInterface tell a
        // completed request from one that was dropped by a disconnect.
        mCompletedStatus.insert(*mDelayedStatus);
        mDelayedStatus.reset();
    }
    mState = FunctionState::Streaming;
    changed_l();
    return 0;
}

int UvcGadgetNode::streamOff_l(const int* type) {
    if (*type != V4L2_BUF_TYPE_VIDEO_OUTPUT) return fail(EINVAL);
    stopVideo_l();
    // Back to Connected, the one state in which setInterface accepts a streaming alternate setting
    // and sends a new STREAMON event.
    if (mState == FunctionState::Streaming) mState = FunctionState::Connected;
    changed_l();
    return 0;
}

// Every buffer returns to the program's side, dequeued; the bus's cancellation is forgotten.
void UvcGadgetNode::stopVideo_l() {
    for (Buffer& buffer : mPool.buffers) buffer.state = BufferState::Dequeued;
    mQueued.clear();
    mDone.clear();
    mVideoEnabled = false;
    mQueueDisconnected = false;
}

// Maps one buffer into the program. The offset must be exactly one that VIDIOC_QUERYBUF reported,
// and the length may run to the end of the buffer's last page: with 4096-byte pages, up to 462848
// for an image of 460800 bytes.
void* UvcGadgetNode::mmap(int, void* addr, size_t length, int prot, int flags, off_t offset) {
    std::lock_guard<std::mutex> guard(mLock);
    auto refuse = [](int error) {
        errno = error;
        return MAP_FAILED;
    };
    if (mRemoved) return refuse(ENODEV);
    auto it = std::find_if(mPool.buffers.begin(), mPool.buffers.end(),
                           [&](const Buffer& buffer) { return off_t(buffer.offset) == offset; });
    if (it == mPool.buffers.end()) return refuse(EINVAL);
    const size_t pageAligned = (mPool.bufferLength + mPageSize - 1) / mPageSize * mPageSize;
    if (length == 0 || length > pageAligned) return refuse(EINVAL);
    // vb2 maps only shared, and an output queue's buffers only writable.
    if (!(flags & MAP_SHARED) || !(prot & PROT_WRITE)) return refuse(EINVAL);

    void* mapped = ::mmap(addr, length, prot, flags, mPool.memfd, offset);
    if (mapped == MAP_FAILED) return MAP_FAILED;
    const uint32_t index = static_cast<uint32_t>(it - mPool.buffers.begin());
    // The count makes requestBuffers_l answer EBUSY, and the entry in mMappings lets unmapped find
    // the buffer again from the address alone.
    ++it->mappings;
    mMappings[mapped] = Mapping{mPoolGeneration, index};
    return mapped;
}

void UvcGadgetNode::unmapped(void* addr) {
    std::lock_guard<std::mutex> guard(mLock);
    auto it = mMappings.find(addr);
    if (it == mMappings.end()) return;
    // A mapping can outlive its pool, for example when disableApp_l frees the buffers. Its index
    // would then point into a different pool or past the end of an empty one, so the count is
    // touched only if the generation still matches.
    if (it->second.generation == mPoolGeneration) --mPool.buffers[it->second.index].mappings;
    mMappings.erase(it);
}

Readiness UvcGadgetNode::readiness(int fd) const {
    std::lock_guard<std::mutex> guard(mLock);
    return readiness_l(fd);
}

Readiness UvcGadgetNode::readiness_l(int fd) const {
    Readiness ready;
    auto it = mHandles.find(fd);
    if (mRemoved || it == mHandles.end()) {
        // A removed node or unknown descriptor reports ready for both, so a select() returns and
        // the next ioctl delivers the error instead of the program sleeping on.
        ready.exceptional = ready.writable = true;
        return ready;
    }
    ready.exceptional = !it->second.events.empty();
    // Cancelled buffers sit in mDone too, so the program is also woken to collect those.
    ready.writable = mVideoEnabled && !mDone.empty();
    return ready;
}

// Only records what a select() on this descriptor waits for; changed_l reads the two flags when it
// decides whom to wake.
void UvcGadgetNode::watch(int fd, bool writable, bool exceptional) {
    std::lock_guard<std::mutex> guard(mLock);
    auto it = mHandles.find(fd);
    if (it == mHandles.end()) return;
    it->second.watchWritable = writable;
    it->second.watchExceptional = exceptional;
}

void UvcGadgetNode::reportedWritable(int) {
    std::lock_guard<std::mutex> guard(mLock);
    ++mWritableSelects;
}

void UvcGadgetNode::remove() {
    std::lock_guard<std::mutex> guard(mLock);
    // The disconnect comes first, so buffers are cancelled and a pending transfer is dropped; the
    // changed_l after mRemoved is set then wakes each blocked call and descriptor.
    if (mConfigured) busDisconnect_l();
    mRemoved = true;
    mCablePlugged = false;
    changed_l();
}

NodeCounters UvcGadgetNode::counters() const {
    std::lock_guard<std::mutex> guard(mLock);
    NodeCounters counters;
    counters.openDescriptors = static_cast<int>(mHandles.size());
    counters.closedDescriptors = mClosedHandles;
    counters.liveMappings = static_cast<int>(mMappings.size());
    counters.buffersQueued = static_cast<int>(mQueued.size());
    counters.buffersDone = static_cast<int>(mDone.size());
    counters.strayResponses = mStrayResponses;
    counters.writableSelects = mWritableSelects;
    return counters;
}

// ---------------------------------------------------------------------------------------------
// The function's side of the bus.

void UvcGadgetNode::queueEvent_l(uint32_t type, const void* payload, size_t size) {
    v4l2_event event{};
    event.type = type;
    memcpy(event.u.data, payload, std::min(size, sizeof(event.u.data)));
    event.timestamp = monotonicNow();
    for (auto& [fd, handle] : mHandles) {
        if (!handle.subscriptions.count(type)) continue;
        // Each subscription keeps two events (the gadget's choice); a third drops the oldest.
        auto& events = handle.events;
        if (std::count_if(events.begin(), events.end(),
                          [&](const v4l2_event& e) { return e.type == type; }) >= 2) {
            events.erase(std::find_if(events.begin(), events.end(),
                                      [&](const v4l2_event& e) { return e.type == type; }));
        }
        // Numbers are per handle and are not given back when an event is dropped, so the program
        // can see a gap.
        event.sequence = handle.nextSequence++;
        events.push_back(event);
    }
}

// The program's handle went away (closed or unsubscribed from UVC_EVENT_SETUP): the gadget leaves
// the bus, video stops and the buffers are freed.
void UvcGadgetNode::disableApp_l() {
    if (mConfigured) busDisconnect_l();
    mFunctionActive = false;
    mState = FunctionState::Disconnected;
    stopVideo_l();
    // Comes after stopVideo_l, which walks the pool's buffers. Freeing ignores live mappings,
    // unlike VIDIOC_REQBUFS, because the program may be closing without having unmapped.
    freeBuffers_l();
    changed_l();
}

// The bus is gone (cable, pull-up or node): the function is disabled as on a USB reset.
void UvcGadgetNode::busDisconnect_l() {
    uvc_event payload{};
    queueEvent_l(UVC_EVENT_DISCONNECT, &payload, sizeof(payload));
    mState = FunctionState::Disconnected;
    mConfigured = false;
    videoEndpointDisabled_l();
    mTransfer.reset();
    mDelayedStatus.reset();
    changed_l();
}

// Lets the host side cancel the queued buffers without leaving the bus. The function state stays
// as it was, so until the program streams off takeFrame finds nothing queued and times out.
bool UvcGadgetNode::cancelVideoRequests() {
    Lock lock(mLock);
    if (mRemoved || !mVideoEnabled) return false;
    videoEndpointDisabled_l();
    changed_l();
    return true;
}

// Disabling the video endpoint while the queue runs cancels its requests: the buffers with the
// driver come back as errors and the queue refuses more until VIDIOC_STREAMOFF.
void UvcGadgetNode::videoEndpointDisabled_l() {
    if (!mVideoEnabled) return;
    for (uint32_t index : mQueued) {
        mPool.buffers[index].state = BufferState::Error;
        // Appended behind the buffers already sent, in queue order, so the program gets them back
        // in the order it queued them.
        mDone.push_back(index);
    }
    mQueued.clear();
    mQueueDisconnected = true;
}

// A descriptor is woken only when it has become ready for what its select() waits for: the
// kernel's poll waits on a queue's done buffers only when asked for writability, and on its
// events only when asked for exceptions. A removed node wakes every waiter.
void UvcGadgetNode::changed_l() {
    mChanged.notify_all();
    for (const auto& [fd, handle] : mHandles) {
        const Readiness ready = readiness_l(fd);
        if (mRemoved || (ready.writable && handle.watchWritable) ||
            (ready.exceptional && handle.watchExceptional)) {
            wakeDescriptor(fd);
        }
    }
}

LinkDescription UvcGadgetNode::describe() const {
    return mOptions.usb;
}

// Plugs the cable and waits until a program has subscribed to UVC_EVENT_SETUP. On timeout the
// cable stays plugged, but the gadget is not configured until connect is called again.
LinkStatus UvcGadgetNode::connect(std::chrono::milliseconds timeout) {
    Lock lock(mLock);
    if (mRemoved) return LinkStatus::NoDevice;
    mCablePlugged = true;
    if (!mChanged.wait_for(lock, timeout, [&] { return mRemoved || mFunctionActive; }) || mRemoved)
        return LinkStatus::NoDevice;
    if (mConfigured) return LinkStatus::Ok;

    // SET_CONFIGURATION selects alternate setting 0 of both interfaces.
    mConfigured = true;
    if (mState == FunctionState::Disconnected) {
        uvc_event payload{};
        payload.speed = mOptions.usb.speed;
        queueEvent_l(UVC_EVENT_CONNECT, &payload, sizeof(payload));
        mState = FunctionState::Connected;
    }
    changed_l();
    return LinkStatus::Ok;
}

void UvcGadgetNode::disconnect() {
    std::lock_guard<std::mutex> guard(mLock);
    mCablePlugged = false;
    if (mConfigured) busDisconnect_l();
}

ControlReply UvcGadgetNode::controlRequest(const usb_ctrlrequest& setup,
                                           const std::vector<uint8_t>& data,
                                           std::chrono::milliseconds timeout) {
    const uint8_t type = setup.bRequestType & USB_TYPE_MASK;
    const uint8_t recipient = setup.bRequestType & USB_RECIP_MASK;
    const uint8_t target = setup.wIndex & 0xff;
    if (type == USB_TYPE_STANDARD && recipient == USB_RECIP_INTERFACE &&
        setup.bRequest == USB_REQ_SET_INTERFACE) {
        // Called before the lock is taken, because setInterface locks the same non-recursive mutex
        // itself.
        return {setInterface(target, static_cast<uint8_t>(setup.wValue), timeout), {}};
    }

    Lock lock(mLock);
    if (!present_l()) return {LinkStatus::NoDevice, {}};

    // The composite layer routes only what belongs to the function; f_uvc takes class requests
    // up to its buffer size.
    const LinkDescription& usb = mOptions.usb;
    const bool ownInterface = recipient == USB_RECIP_INTERFACE &&
                              (target == usb.controlInterface || target == usb.streamingInterface);
    const bool ownEndpoint = recipient == USB_RECIP_ENDPOINT &&
                             (target == kVideoEndpoint || target == kStatusEndpoint);
    if (!ownInterface && !ownEndpoint) return {LinkStatus::Stall, {}};
    if (type != USB_TYPE_CLASS || setup.wLength > kMaxRequestSize) return {LinkStatus::Stall, {}};

    // The program sees the interface as 0 (control) or 1 (streaming), not its number here.
    uvc_event payload{};
    payload.req = setup;
    // The low byte is the interface number and the high byte is kept for the control interface,
    // where UVC puts the entity id. With control interface 2, 0x0502 becomes 0x0500; any index
    // aimed at the streaming interface becomes 1.
    payload.req.wIndex &= ~0xff;
    if (target == usb.streamingInterface) payload.req.wIndex = kStreamingIndex;

    const uint64_t id = mNextId++;
    // There is one pending transfer at a time. Overwriting it changes the id, and the changed_l
    // below lets an earlier caller notice that it was superseded.
    mTransfer = ControlTransfer{id, (setup.bRequestType & USB_DIR_IN) == 0, setup.wLength, data};
    queueEvent_l(UVC_EVENT_SETUP, &payload, sizeof(payload));
    changed_l();

    const bool answered = mChanged.wait_for(lock, timeout, [&] {
        return mFinishedTransfers.count(id) || !present_l() || !mTransfer || mTransfer->id != id;
    });
    // Looked up before anything else, so a reply that the program gave in time still counts if the
    // gadget left the bus before this thread woke.
    auto finished = mFinishedTransfers.find(id);
    if (finished != mFinishedTransfers.end()) {
        ControlReply reply = std::move(finished->second);
        mFinishedTransfers.erase(finished);
        return reply;
    }
    if (!present_l()) return {LinkStatus::NoDevice, {}};
    if (answered) return {LinkStatus::Timeout, {}};  // superseded by a newer request
    // Forgets the request after a timeout, so that a late response is counted as stray.
    if (mTransfer && mTransfer->id == id) mTransfer.reset();
    return {LinkStatus::Timeout, {}};
}

// Applies SET_INTERFACE. The control interface has only setting 0; on the streaming interface, 0
// stops video and a higher setting asks the program to start it and waits for its answer.
LinkStatus UvcGadgetNode::setInterface(uint8_t interface, uint8_t altSetting,
                                       std::chrono::milliseconds timeout) {
    Lock lock(mLock);
    if (!present_l()) return LinkStatus::NoDevice;
    const LinkDescription& usb = mOptions.usb;

    if (interface == usb.controlInterface) {
        if (altSetting != 0) return LinkStatus::Stall;
        if (mState == FunctionState::Disconnected) {
            uvc_event payload{};
            payload.speed = usb.speed;
            queueEvent_l(UVC_EVENT_CONNECT, &payload, sizeof(payload));
            mState = FunctionState::Connected;
            changed_l();
        }
        return LinkStatus::Ok;
    }
    if (interface != usb.streamingInterface || altSetting >= usb.streamingAltSettings)
        return LinkStatus::Stall;

    uvc_event payload{};
    if (altSetting == 0) {
        if (mState != FunctionState::Streaming) return LinkStatus::Ok;
        // Cancels the queued buffers but leaves mVideoEnabled set, so the program can still
        // dequeue them until it answers the event with VIDIOC_STREAMOFF.
        videoEndpointDisabled_l();
        queueEvent_l(UVC_EVENT_STREAMOFF, &payload, sizeof(payload));
        mState = FunctionState::Connected;
        changed_l();
        return LinkStatus::Ok;
    }

    // In the Streaming state this makes a repeated request succeed without a second STREAMON
    // event.
    if (mState != FunctionState::Connected) return LinkStatus::Ok;
    // The status stage is held back until the program calls VIDIOC_STREAMON.
    const uint64_t id = mNextId++;
    mDelayedStatus = id;
    queueEvent_l(UVC_EVENT_STREAMON, &payload, sizeof(payload));
    changed_l();
    mChanged.wait_for(lock, timeout, [&] { return mCompletedStatus.count(id) || !present_l(); });
    if (mCompletedStatus.erase(id)) return LinkStatus::Ok;
    if (!present_l()) return LinkStatus::NoDevice;
    // Compared with the id because a newer request may have replaced the pending one, and that one
    // must keep waiting.
    if (mDelayedStatus == id) mDelayedStatus.reset();
    return LinkStatus::Timeout;
}

// Plays the host reading one frame: takes the oldest queued buffer and copies its payload out. The
// wait also ends when the gadget leaves or is not streaming, so those cases return at once instead
// of using up the timeout.
LinkFrame UvcGadgetNode::takeFrame(std::chrono::milliseconds timeout) {
    Lock lock(mLock);
    LinkFrame frame;
    auto sending = [&] { return mState == FunctionState::Streaming && mVideoEnabled; };
    const bool ready = mChanged.wait_for(
            lock, timeout, [&] { return !present_l() || !sending() || !mQueued.empty(); });
    if (!present_l()) {
        frame.status = LinkStatus::NoDevice;
    } else if (!sending()) {
        frame.status = LinkStatus::NotStreaming;
    } else if (!ready) {
        frame.status = LinkStatus::Timeout;
    } else {
        const uint32_t index = mQueued.front();
        mQueued.pop_front();
        Buffer& buffer = mPool.buffers[index];
        const uint8_t* start = mPool.base + buffer.offset;
        frame.status = LinkStatus::Ok;
        // Copied under the lock and before the buffer turns Done, since after that the program may
        // dequeue and overwrite it.
        frame.bytes.assign(start, start + buffer.bytesused);
        frame.sequence = buffer.sequence = mVideoSequence++;
        frame.timestamp = buffer.timestamp;
        buffer.state = BufferState::Done;
        mDone.push_back(index);
        changed_l();
    }
    return frame;
}

const char* toString(LinkStatus status) {
    switch (status) {
        case LinkStatus::Ok:
            return "ok";
        case LinkStatus::Stall:
            return "stall";
        case LinkStatus::Timeout:
            return "timeout";
        case LinkStatus::NoDevice:
            return "no device";
        case LinkStatus::NotStreaming:
            return "not streaming";
    }
    // Reached only by a value outside the enumerators; leaving out a default case lets compilers
    // warn when a new status is not handled here.
    return "?";
}

}  // namespace uvcemu
