/*
 * Plays the gadget side of a UVC session on an emulated node. ScriptedGadget's thread waits in
 * select: a SETUP event for probe or commit is answered from the function description, and the
 * DATA event after a SET_CUR stores the host's choice, a commit also setting the node's format.
 * STREAMON then allocates, maps and queues buffers of that format, and each buffer that comes back
 * is refilled and queued again. NodeFd carries the ioctls and MappedBuffers the mappings. The
 * test's thread configures the program before start() and meanwhile reads just the locked data
 * lengths and the atomic frame counter.
 */
#include "GadgetProgram.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <endian/LittleEndian.h>

#include "KernelCalls.h"

namespace uvcemu {
namespace test {

namespace kernel = android::kernel;

namespace {

constexpr uint32_t kUvcEvents[] = {UVC_EVENT_SETUP,     UVC_EVENT_DATA,    UVC_EVENT_STREAMON,
                                   UVC_EVENT_STREAMOFF, UVC_EVENT_CONNECT, UVC_EVENT_DISCONNECT};
// startStreaming() takes a grant of any other number as failure, because the mapping and the first
// round of refills both count up to exactly this many.
constexpr uint32_t kProgramBuffers = 4;

// Built anew for each wait, since select on Linux may write the remaining time back into its
// timeval. Whole seconds survive the cast: 10000 ms becomes {10, 0}, while 1500 ms would become
// {1, 0}.
timeval hangGuard() {
    return {std::chrono::duration_cast<std::chrono::seconds>(kHangGuard).count(), 0};
}

}  // namespace

// A failed open is not reported here. It leaves a negative descriptor, which the caller finds
// through get(), as ScriptedGadget::start() does.
NodeFd::NodeFd(const std::string& path, int flags) : mFd(kernel::open(path.c_str(), flags)) {}

NodeFd::~NodeFd() {
    close();
}

// Resetting mFd makes a second call, such as the destructor's, do nothing. Without it a descriptor
// number reused in between would be closed by mistake.
void NodeFd::close() {
    if (mFd >= 0) kernel::close(mFd);
    mFd = -1;
}

// errno is folded into the result at once, before another call can overwrite it: a failure with
// EINVAL (22) returns -22.
int NodeFd::call(unsigned long request, void* arg) const {
    const int result = kernel::ioctl(mFd, request, arg);
    return result < 0 ? -errno : result;
}

int NodeFd::subscribe(uint32_t type) const {
    v4l2_event_subscription sub{};
    sub.type = type;
    return call(VIDIOC_SUBSCRIBE_EVENT, &sub);
}

// Stops at the first failure and returns its -errno; subscriptions made before it stay in place.
int NodeFd::subscribeAll() const {
    for (uint32_t type : kUvcEvents)
        if (int result = subscribe(type)) return result;
    return 0;
}

// The event is cleared first, so a caller that reuses one never sees the payload of an earlier
// event after a failed dequeue.
int NodeFd::dequeueEvent(v4l2_event* event) const {
    memset(event, 0, sizeof(*event));
    return call(VIDIOC_DQEVENT, event);
}

// The length is sent as given and not checked against the data, so a caller can announce more or
// fewer bytes than it supplies. A negative length such as -EL2HLT asks for a stall. Data beyond
// the response's array is cut off, and missing bytes go out as zeros.
int NodeFd::respond(int32_t length, const std::vector<uint8_t>& data) const {
    uvc_request_data response{};
    response.length = length;
    std::copy_n(data.begin(), std::min(data.size(), sizeof(response.data)), response.data);
    return call(UVCIOC_SEND_RESPONSE, &response);
}

int NodeFd::setFormat(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t sizeimage) const {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.pixelformat = fourcc;
    format.fmt.pix.width = width;
    format.fmt.pix.height = height;
    format.fmt.pix.sizeimage = sizeimage;
    return call(VIDIOC_S_FMT, &format);
}

// The result matters beyond its sign: startStreaming() reads a positive one as the number of
// buffers granted.
int NodeFd::requestBuffers(uint32_t count, uint32_t memory, uint32_t type) const {
    v4l2_requestbuffers request{};
    request.count = count;
    request.memory = memory;
    request.type = type;
    return call(VIDIOC_REQBUFS, &request);
}

int NodeFd::queryBuffer(uint32_t index, v4l2_buffer* buffer) const {
    memset(buffer, 0, sizeof(*buffer));
    buffer->index = index;
    buffer->type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    buffer->memory = V4L2_MEMORY_MMAP;
    return call(VIDIOC_QUERYBUF, buffer);
}

int NodeFd::queueBuffer(uint32_t index, uint32_t bytesused) const {
    v4l2_buffer buffer{};
    buffer.index = index;
    buffer.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.bytesused = bytesused;
    return call(VIDIOC_QBUF, &buffer);
}

int NodeFd::dequeueBuffer(v4l2_buffer* buffer) const {
    memset(buffer, 0, sizeof(*buffer));
    buffer->type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    buffer->memory = V4L2_MEMORY_MMAP;
    return call(VIDIOC_DQBUF, buffer);
}

int NodeFd::streamOn() const {
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    return call(VIDIOC_STREAMON, &type);
}

int NodeFd::streamOff() const {
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    return call(VIDIOC_STREAMOFF, &type);
}

// select returns 0 on a time-out and -1 on an error, so comparing with 1 turns both into false.
// The descriptor must be open, as FD_SET has no meaning for a negative one.
bool NodeFd::waitForEvent() const {
    fd_set except;
    FD_ZERO(&except);
    FD_SET(mFd, &except);
    timeval guard = hangGuard();
    return kernel::select(mFd + 1, nullptr, nullptr, &except, &guard) == 1;
}

bool NodeFd::waitForWritable() const {
    fd_set write;
    FD_ZERO(&write);
    FD_SET(mFd, &write);
    timeval guard = hangGuard();
    return kernel::select(mFd + 1, nullptr, &write, nullptr, &guard) == 1;
}

// A null event is allowed when the type alone matters. 0 can stand for "none" because V4L2 uses it
// for V4L2_EVENT_ALL, not for a single event.
uint32_t NodeFd::nextEvent(v4l2_event* event) const {
    v4l2_event local{};
    v4l2_event* out = event ? event : &local;
    if (!waitForEvent() || dequeueEvent(out) != 0) return 0;
    return out->type;
}

// The first failure ends the loop with ok() still false. Buffers mapped before it are already in
// the list, so the destructor unmaps them.
MappedBuffers::MappedBuffers(const NodeFd& node, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        v4l2_buffer buffer{};
        if (node.queryBuffer(i, &buffer) != 0) return;
        void* data = kernel::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED,
                                  node.get(), buffer.m.offset);
        if (data == MAP_FAILED) return;
        mBuffers.emplace_back(static_cast<uint8_t*>(data), buffer.length);
    }
    mOk = true;
}

MappedBuffers::~MappedBuffers() {
    unmapAll();
}

// Clearing the list keeps the destructor from unmapping the same ranges twice. data() and length()
// have nothing to index afterwards.
void MappedBuffers::unmapAll() {
    for (auto& [data, length] : mBuffers) kernel::munmap(data, length);
    mBuffers.clear();
}

// Gives every selector a valid choice of format 1, frame 1 and its first interval, so a GET_CUR
// before any SET_CUR has an answer. The function must have at least one format with a frame and an
// interval.
ScriptedGadget::ScriptedGadget(std::string path, FunctionDescription function)
    : mPath(std::move(path)), mFunction(std::move(function)) {
    for (Choice& choice : mChoices) choice.interval = mFunction.formats[0].frames[0].intervals[0];
}

ScriptedGadget::~ScriptedGadget() {
    stop();
}

// Subscribes before the thread exists, so the loop starts with all its events in place. On failure
// no thread runs, and stop() releases whatever was opened.
bool ScriptedGadget::start() {
    mNode = std::make_unique<NodeFd>(mPath);
    if (mNode->get() < 0 || mNode->subscribeAll() != 0 || pipe2(mStopPipe, O_CLOEXEC) != 0)
        return false;
    mThread = std::thread([this] { run(); });
    return true;
}

// Works after a failed start() and when called twice, as each resource is checked or reset. The
// byte in the pipe wakes a select that has no time-out, and the join comes before the descriptors
// are closed because the thread still uses them.
void ScriptedGadget::stop() {
    if (mThread.joinable()) {
        const char stop = 1;
        (void)!write(mStopPipe[1], &stop, 1);
        mThread.join();
    }
    for (int& fd : mStopPipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // The thread may have ended in the middle of a stream, so mappings can still exist here; they
    // go before the node is closed.
    mBuffers.reset();
    mNode.reset();
}

std::vector<int> ScriptedGadget::dataStageLengths() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mDataLengths;
}

// The program's thread: one select over the node and the stop pipe, as a gadget program's loop.
void ScriptedGadget::run() {
    const int fd = mNode->get();
    for (;;) {
        fd_set read, write, except;
        FD_ZERO(&read);
        FD_ZERO(&write);
        FD_ZERO(&except);
        FD_SET(mStopPipe[0], &read);
        FD_SET(fd, &except);
        // mStreaming changes in handleEvent() on this same thread, so it needs no lock and is up
        // to date on each pass.
        if (mStreaming) FD_SET(fd, &write);
        if (kernel::select(std::max(fd, mStopPipe[0]) + 1, &read, &write, &except, nullptr) < 0)
            return;
        // Looked at before the node, so that no further event or buffer is handled once a stop was
        // asked for.
        if (FD_ISSET(mStopPipe[0], &read)) return;
        if (FD_ISSET(fd, &except)) {
            v4l2_event event{};
            if (mNode->dequeueEvent(&event) == 0) handleEvent(event);
        }
        // The event handled just above may have stopped the stream and released mBuffers, so
        // refill() is reached only through a successful dequeue. A buffer flagged with an error is
        // not queued again and leaves the rotation.
        if (FD_ISSET(fd, &write)) {
            v4l2_buffer buffer{};
            if (mNode->dequeueBuffer(&buffer) == 0 && !(buffer.flags & V4L2_BUF_FLAG_ERROR))
                refill(buffer.index);
        }
    }
}

void ScriptedGadget::handleEvent(const v4l2_event& event) {
    const auto* payload = reinterpret_cast<const uvc_event*>(event.u.data);
    switch (event.type) {
        case UVC_EVENT_SETUP:
            answerSetup(payload->req);
            break;
        case UVC_EVENT_DATA:
            storeControl(payload->data);
            break;
        case UVC_EVENT_STREAMON:
            if (!mRefuseStreaming) startStreaming();
            break;
        case UVC_EVENT_STREAMOFF:
        // A disconnect may follow a STREAMOFF or come without one; stopStreaming() returns early
        // if nothing is running.
        case UVC_EVENT_DISCONNECT:
            stopStreaming();
            break;
    }
}

void ScriptedGadget::answerSetup(const usb_ctrlrequest& setup) {
    uvc_request_data response{};
    // Stall is the starting answer, so an unknown request, selector or interface needs no branch
    // of its own.
    response.length = -EL2HLT;
    // The selector is the high byte of wValue and the interface the low byte of wIndex: wValue
    // 0x0100 gives selector 1, the probe.
    const uint8_t selector = setup.wValue >> 8;
    const bool streaming = (setup.bRequestType & USB_RECIP_MASK) == USB_RECIP_INTERFACE &&
                           (setup.wIndex & 0xff) == 1;
    if (streaming && (selector == kProbeControl || selector == kCommitControl)) {
        switch (setup.bRequest) {
            case kSetCur:
                // The DATA event carries no selector, so storeControl() depends on this one being
                // remembered.
                mSetSelector = selector;
                response.length = controlSize();
                break;
            case kGetLen:
                response.length = 2;
                response.data[0] = static_cast<uint8_t>(controlSize());
                break;
            case kGetInfo:
                response.length = 1;
                // Bit 0 stands for GET and bit 1 for SET, so 3 announces both.
                response.data[0] = 3;
                break;
            case kGetCur:
            case kGetMin:
            case kGetMax:
            case kGetDef:
            case kGetRes:
                response.length = controlSize();
                fillControl(setup.bRequest, selector, response.data);
                break;
        }
    }
    // Runs last, so a test can alter any answer, including turning it into a stall or a stall into
    // an answer.
    if (mTamper) mTamper(setup, &response);
    if (!mSilent)
        mNode->respond(response.length, {response.data, response.data + sizeof(response.data)});
}

// Format and frame indices count from 1, hence the subtractions. For a format with two frames,
// GET_MIN and GET_DEF report frame 1 with its last interval and GET_MAX frame 2 with its first;
// the other requests report the stored choice. Bytes not written here keep the zeros set by
// answerSetup().
void ScriptedGadget::fillControl(uint8_t request, uint8_t selector, uint8_t* out) const {
    Choice choice = mChoices[selector];
    const FormatDescription& format = mFunction.formats[choice.format - 1];
    if (request == kGetMin || request == kGetDef) {
        choice.frame = 1;
        choice.interval = format.frames.front().intervals.back();
    } else if (request == kGetMax) {
        choice.frame = static_cast<uint8_t>(format.frames.size());
        choice.interval = format.frames.back().intervals.front();
    }
    out[0] = 1;
    out[2] = choice.format;
    out[3] = choice.frame;
    ::uvcbridge::writeLe32(out + 4, choice.interval);
    ::uvcbridge::writeLe32(out + 18, format.maxVideoFrameSize(format.frames[choice.frame - 1]));
    ::uvcbridge::writeLe32(out + 22, mFunction.maxPacket);
}

void ScriptedGadget::storeControl(const uvc_request_data& data) {
    {
        // Recorded before the checks below, so that tests also see data stages the program then
        // ignores.
        std::lock_guard<std::mutex> guard(mLock);
        mDataLengths.push_back(data.length);
    }
    // Eight bytes reach just past the interval at offset 4, so a 34-byte probe is accepted even
    // where the full control has 48.
    if (data.length < 8 || (mSetSelector != kProbeControl && mSetSelector != kCommitControl))
        return;
    const uint8_t format = data.data[2], frame = data.data[3];
    // mChoices must always hold indices that exist, as fillControl() and refill() use them
    // unchecked. A bad value leaves the earlier choice in place.
    if (format < 1 || format > mFunction.formats.size()) return;
    if (frame < 1 || frame > mFunction.formats[format - 1].frames.size()) return;
    mChoices[mSetSelector] = {format, frame, ::uvcbridge::readLe32(data.data + 4)};
    if (mSetSelector != kCommitControl) return;

    const FormatDescription& committed = mFunction.formats[format - 1];
    const FrameDescription& size = committed.frames[frame - 1];
    // Compressed frames get headroom beyond the announced maximum, as gadget programs give them.
    const uint32_t maximum = committed.maxVideoFrameSize(size);
    // For MJPEG at 1280x720 the maximum is 921600 bytes and the size asked for 1843200, which
    // leaves a test room to send a frame that is too long.
    mNode->setFormat(committed.fourcc, size.width, size.height,
                     committed.compressed ? 2 * maximum : maximum);
}

// Depends on an earlier commit having set the format. Any failure returns with mStreaming false,
// so the loop does not wait for buffers.
void ScriptedGadget::startStreaming() {
    if (mNode->requestBuffers(kProgramBuffers) != int(kProgramBuffers)) return;
    mBuffers = std::make_unique<MappedBuffers>(*mNode, kProgramBuffers);
    if (!mBuffers->ok() || mNode->streamOn() != 0) return;
    mStreaming = true;
    for (uint32_t i = 0; i < kProgramBuffers; ++i) refill(i);
}

// The mappings go before the buffers are freed, since V4L2 may refuse to free buffers that are
// still mapped.
void ScriptedGadget::stopStreaming() {
    if (!mStreaming) return;
    mStreaming = false;
    mNode->streamOff();
    mBuffers.reset();
    mNode->requestBuffers(0);
}

// Fills the frame with the low byte of the counter, so neighbouring frames differ and the value
// returns to 0 at frame 256. The length is cut to the mapping, which keeps memset in bounds
// whatever mFrameLength returns. The counter advances only when the buffer was queued.
void ScriptedGadget::refill(uint32_t index) {
    const Choice& choice = mChoices[kCommitControl];
    const FormatDescription& format = mFunction.formats[choice.format - 1];
    const uint32_t needed =
            format.compressed ? 1000 : format.maxVideoFrameSize(format.frames[choice.frame - 1]);
    const uint32_t length = std::min<uint32_t>(mFrameLength ? mFrameLength(needed) : needed,
                                               static_cast<uint32_t>(mBuffers->length(index)));
    memset(mBuffers->data(index), static_cast<int>(mFramesQueued.load() & 0xff), length);
    if (mNode->queueBuffer(index, length) == 0) ++mFramesQueued;
}

}  // namespace test
}  // namespace uvcemu
