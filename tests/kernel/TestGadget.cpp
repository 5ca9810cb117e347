/*
 * uvcbridge-test-gadget: the stand-in for the daemon in the real-kernel tests.
 *
 *   uvcbridge-test-gadget [--device /dev/videoN] [--function CONFIGFS_FUNCTION_DIR]
 *
 * It waits for the UVC gadget node (the one whose driver is "g_uvc", or the one given), opens
 * it and subscribes to the UVC events, which lets the host enumerate the gadget. It answers the
 * probe and commit controls with the formats the node enumerates, stalls every other class
 * request, and while the host streams it keeps four buffers of test-pattern frames queued. When
 * the node goes away (UDC unbound) it waits for the next one. SIGTERM or SIGINT ends it.
 *
 * Test support only: everything runs on the main thread, from one poll loop.
 */
#include "TestPattern.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <linux/usb/ch9.h>
#include <linux/usb/g_uvc.h>
#include <linux/usb/video.h>
#include <linux/videodev2.h>

using namespace uvcbridge::test;

namespace {

// The number asked for; the driver may grant another, so startStream() goes by the count that
// VIDIOC_REQBUFS returns.
constexpr unsigned kBufferCount = 4;
constexpr int kNodeWaitMs = 100;
constexpr uint32_t kClockFrequency = 48000000;

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::fprintf(stderr, "test-gadget: %s\n", text);
}

// Retries while a signal interrupts the call. Any other failure is returned with errno as ioctl()
// left it, which the callers log or test.
int xioctl(int fd, unsigned long request, void* arg) {
    int ret;
    do {
        ret = ioctl(fd, request, arg);
    } while (ret < 0 && errno == EINTR);
    return ret;
}

/* The probe and commit control of UVC 1.5; UVC 1.1 uses the first 34 bytes. */
struct __attribute__((packed)) StreamingControl {
    uvc_streaming_control base;
    uint8_t bUsage;
    uint8_t bBitDepthLuma;
    uint8_t bmSettings;
    uint8_t bMaxNumberOfRefFramesPlus1;
    uint16_t bmRateControlModes;
    uint64_t bmLayoutPerStream;
};
// 34 bytes of base plus 14 for UVC 1.5 (four single bytes, one 16-bit and one 64-bit field).
// Without the packed attribute, padding would shift the fields away from their places on the wire.
static_assert(sizeof(StreamingControl) == 48, "UVC 1.5 probe control is 48 bytes");

struct FrameInfo {
    // Counts from one, and is what the host names in bFrameIndex.
    uint8_t index = 0;
    unsigned width = 0;
    unsigned height = 0;
    std::vector<uint32_t> intervals; /* 100 ns units */
    // Stays 0 if the driver refuses VIDIOC_TRY_FMT for this size; resolve() reports it as
    // dwMaxVideoFrameSize.
    uint32_t maxSize = 0;
};

struct FormatInfo {
    uint8_t index = 0;
    uint32_t fourcc = 0;
    std::vector<FrameInfo> frames;
};

// A file that is missing or does not start with a number gives the fallback, so the program also
// runs without the configfs directory.
unsigned readNumber(const std::string& path, unsigned fallback) {
    std::ifstream file(path);
    unsigned value = 0;
    return file >> value ? value : fallback;
}

bool isGadgetNode(int fd) {
    v4l2_capability cap = {};
    return xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 &&
           std::strcmp(reinterpret_cast<const char*>(cap.driver), "g_uvc") == 0;
}

/* Opens the given node, or the first g_uvc node; -1 while there is none. */
int openGadgetNode(const std::string& device) {
    // With no device given this tries /dev/video0 to /dev/video63; with one given the break below
    // ends the loop after a single try. The caller owns the returned descriptor.
    for (int i = 0; i < 64; ++i) {
        const std::string path = device.empty() ? "/dev/video" + std::to_string(i) : device;
        // O_NONBLOCK matters later: handleEvents() and refillBuffers() call their ioctl until it
        // fails, and on a blocking descriptor the last call would hang the poll loop.
        const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && isGadgetNode(fd)) {
            logLine("opened %s", path.c_str());
            return fd;
        }
        if (fd >= 0) close(fd);
        if (!device.empty()) break;
    }
    return -1;
}

// Seconds to 100 ns units, rounded down: 1/30 gives 333333. The product needs 64 bits, as
// 1001/30000 already makes 10010000000 before the division (result 333666). A zero denominator
// gives 0.
uint32_t intervalOf(const v4l2_fract& fraction) {
    return fraction.denominator ? static_cast<uint32_t>(uint64_t(fraction.numerator) * 10000000 /
                                                        fraction.denominator)
                                : 0;
}

std::vector<FrameInfo> enumerateFrames(int fd, uint32_t fourcc) {
    std::vector<FrameInfo> frames;
    v4l2_frmsizeenum size = {};
    size.pixel_format = fourcc;
    // The driver ends the enumeration by failing the ioctl for the first index past the last
    // entry.
    for (; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
        // A skipped entry still advances size.index, so the frames after it keep the number that
        // matches their place in the enumeration.
        if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) continue;
        FrameInfo frame;
        frame.index = static_cast<uint8_t>(size.index + 1);
        frame.width = size.discrete.width;
        frame.height = size.discrete.height;

        v4l2_frmivalenum interval = {};
        interval.pixel_format = fourcc;
        interval.width = frame.width;
        interval.height = frame.height;
        for (; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index)
            frame.intervals.push_back(intervalOf(interval.discrete));

        // VIDIOC_TRY_FMT has the driver work out the image size for this format without changing
        // the node's current one.
        v4l2_format format = {};
        format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        format.fmt.pix.pixelformat = fourcc;
        format.fmt.pix.width = frame.width;
        format.fmt.pix.height = frame.height;
        if (xioctl(fd, VIDIOC_TRY_FMT, &format) == 0) frame.maxSize = format.fmt.pix.sizeimage;
        frames.push_back(frame);
    }
    return frames;
}

/* Format and frame indexes follow the node's enumeration order, as the descriptors do. */
std::vector<FormatInfo> enumerateFormats(int fd) {
    std::vector<FormatInfo> formats;
    v4l2_fmtdesc desc = {};
    desc.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    for (; xioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
        FormatInfo format;
        format.index = static_cast<uint8_t>(desc.index + 1);
        format.fourcc = desc.pixelformat;
        format.frames = enumerateFrames(fd, desc.pixelformat);
        logLine("format %u %s, %zu frames", format.index, fourccName(format.fourcc).c_str(),
                format.frames.size());
        // Formats without frames are left out, but the others keep their index. frameOf() and
        // defaultControl() call frames.front() and rely on no stored format being empty.
        if (!format.frames.empty()) formats.push_back(format);
    }
    return formats;
}

/* The gadget side of one open node: negotiation and streaming. */
class GadgetSession {
public:
    // Takes over fd, which the destructor closes. defaultControl() reads formats_ and maxPayload_,
    // so it runs in the body, after the initialisers. Both controls start from it, so the host
    // reads usable values before it has set any.
    GadgetSession(int fd, unsigned streamingInterface, unsigned maxPayload)
        : fd_(fd),
          streamingInterface_(streamingInterface),
          maxPayload_(maxPayload),
          formats_(enumerateFormats(fd)) {
        probe_ = defaultControl();
        commit_ = probe_;
    }

    // The stream has to stop first, since stopStream() still issues ioctls on the descriptor.
    ~GadgetSession() {
        stopStream();
        close(fd_);
    }

    // A copy would close the same descriptor and unmap the same buffers a second time.
    GadgetSession(const GadgetSession&) = delete;
    GadgetSession& operator=(const GadgetSession&) = delete;

    /* SETUP last: subscribing to it connects the gadget to the host. */
    bool subscribe() {
        // Everything that answers the host falls back on formats_.front(), so a node without
        // formats must not get as far as receiving events.
        if (formats_.empty()) return false;
        for (uint32_t type : {UVC_EVENT_CONNECT, UVC_EVENT_DISCONNECT, UVC_EVENT_STREAMON,
                              UVC_EVENT_STREAMOFF, UVC_EVENT_DATA, UVC_EVENT_SETUP}) {
            v4l2_event_subscription sub = {};
            sub.type = type;
            if (xioctl(fd_, VIDIOC_SUBSCRIBE_EVENT, &sub) < 0) {
                logLine("subscribing to event %#x: %s", type, strerror(errno));
                return false;
            }
        }
        return true;
    }

    int fd() const { return fd_; }
    // V4L2 reports pending events as POLLPRI. POLLOUT, a buffer ready to be refilled, is asked for
    // only while streaming. The value changes with the stream, so serve() reads it anew before
    // every poll.
    short pollEvents() const { return POLLPRI | (streaming_ ? POLLOUT : 0); }

    /* Returns false once the node is gone. */
    bool handle(short revents) {
        if (revents & POLLHUP) {
            logLine("node went away");
            return false;
        }
        // Events go first because one of them may stop the stream; streaming_ is then tested
        // afresh, and no buffer is dequeued from a stream that has just ended.
        if (revents & POLLPRI) handleEvents();
        // POLLERR comes here too: the dequeue then fails with the actual error, and
        // refillBuffers() stops the stream.
        if (streaming_ && (revents & (POLLOUT | POLLERR))) refillBuffers();
        return true;
    }

private:
    void handleEvents() {
        v4l2_event event;
        // Takes out all queued events in one go, in their order; the loop ends when the
        // non-blocking dequeue finds none left.
        while (xioctl(fd_, VIDIOC_DQEVENT, &event) == 0) {
            const auto* uvc = reinterpret_cast<const uvc_event*>(event.u.data);
            switch (event.type) {
                case UVC_EVENT_CONNECT:
                    logLine("connected");
                    break;
                case UVC_EVENT_DISCONNECT:
                    logLine("disconnected");
                    stopStream();
                    break;
                case UVC_EVENT_SETUP:
                    handleSetup(uvc->req);
                    break;
                case UVC_EVENT_DATA:
                    handleData(uvc->data);
                    break;
                case UVC_EVENT_STREAMON:
                    startStream();
                    break;
                case UVC_EVENT_STREAMOFF:
                    stopStream();
                    break;
            }
        }
    }

    // Answers the control request in progress. A negative length makes the driver stall the
    // endpoint; with null data and a positive length, only the length matters, as when a SET_CUR
    // is accepted. The copy is capped at the size of response.data.
    void respond(const void* data, int length) {
        uvc_request_data response = {};
        response.length = length;
        if (data && length > 0)
            std::memcpy(response.data, data, std::min<size_t>(length, sizeof(response.data)));
        if (xioctl(fd_, UVCIOC_SEND_RESPONSE, &response) < 0)
            logLine("sending response: %s", strerror(errno));
    }

    void stall() { respond(nullptr, -EL2HLT); }

    void handleSetup(const usb_ctrlrequest& req) {
        // The high byte of wValue is the control selector and the low byte of wIndex the
        // interface: wValue 0x0100 with wIndex 1 is the probe control of interface 1.
        const unsigned selector = req.wValue >> 8;
        const unsigned length = req.wLength;
        const bool streamingControl =
                (req.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS &&
                (req.wIndex & 0xff) == streamingInterface_ &&
                (selector == UVC_VS_PROBE_CONTROL || selector == UVC_VS_COMMIT_CONTROL);
        if (!streamingControl) {
            stall();
            return;
        }

        const StreamingControl& current = selector == UVC_VS_PROBE_CONTROL ? probe_ : commit_;
        // The answer to GET_MIN, GET_MAX and GET_DEF alike; it is built from the first format and
        // frame and ignores what the host has set.
        const StreamingControl fallback = defaultControl();
        // The host may ask for less than the 48 bytes, for instance the 34 of UVC 1.1, and then
        // gets just the leading part.
        const int controlLength = static_cast<int>(std::min<size_t>(length, sizeof(current)));

        switch (req.bRequest) {
            case UVC_SET_CUR:
                // The new value is not here yet: it follows in a UVC_EVENT_DATA, which does not
                // say which control it is for. handleData() learns that from pendingSelector_. The
                // response tells the driver how many bytes to accept.
                pendingSelector_ = selector;
                respond(nullptr, static_cast<int>(length));
                break;
            case UVC_GET_CUR:
                respond(&current, controlLength);
                break;
            case UVC_GET_MIN:
            case UVC_GET_MAX:
            case UVC_GET_DEF:
                respond(&fallback, controlLength);
                break;
            case UVC_GET_LEN: {
                // The length is a 16-bit little-endian number: 48, 0.
                const uint8_t size[2] = {sizeof(StreamingControl), 0};
                respond(size, 2);
                break;
            }
            case UVC_GET_INFO: {
                const uint8_t info = UVC_CONTROL_CAP_GET | UVC_CONTROL_CAP_SET;
                respond(&info, 1);
                break;
            }
            default:
                stall();
        }
    }

    // Second half of a SET_CUR. Bytes the host did not send stay zero, and a negative length
    // counts as none. The control is made servable before it is stored, so a later GET_CUR shows
    // the host what it really gets. Data without a pending selector changes nothing.
    void handleData(const uvc_request_data& data) {
        StreamingControl control = {};
        std::memcpy(&control, data.data,
                    std::min<size_t>(std::max(data.length, 0), sizeof(control)));
        resolve(control);
        if (pendingSelector_ == UVC_VS_PROBE_CONTROL) {
            probe_ = control;
        } else if (pendingSelector_ == UVC_VS_COMMIT_CONTROL) {
            commit_ = control;
            // Only a commit touches the node; a host may probe as often as it likes without
            // changing the format to be streamed.
            setNodeFormat();
        }
        pendingSelector_ = 0;
    }

    // An index that matches no format selects the first one. The reference points into formats_,
    // which is const and lives as long as the session.
    const FormatInfo& formatOf(const StreamingControl& control) const {
        for (const FormatInfo& format : formats_)
            if (format.index == control.base.bFormatIndex) return format;
        return formats_.front();
    }

    static const FrameInfo& frameOf(const FormatInfo& format, const StreamingControl& control) {
        for (const FrameInfo& frame : format.frames)
            if (frame.index == control.base.bFrameIndex) return frame;
        return format.frames.front();
    }

    // With intervals 333333 and 666666, a wish for 400000 gives 333333 (66667 away against
    // 266666). A wish of 0 takes the first interval, a tie keeps the earlier one, and a frame
    // without intervals gets 333333, about 30 frames a second. The larger value always comes first
    // in a subtraction, as the numbers are unsigned.
    static uint32_t closestInterval(const FrameInfo& frame, uint32_t wanted) {
        uint32_t best = frame.intervals.empty() ? 333333 : frame.intervals.front();
        for (uint32_t interval : frame.intervals)
            if (wanted && (interval > wanted ? interval - wanted : wanted - interval) <
                                  (best > wanted ? best - wanted : wanted - best))
                best = interval;
        return best;
    }

    /* Makes the host's request one that the configured formats can serve. */
    void resolve(StreamingControl& control) const {
        const FormatInfo& format = formatOf(control);
        const FrameInfo& frame = frameOf(format, control);
        uvc_streaming_control& base = control.base;
        base.bFormatIndex = format.index;
        base.bFrameIndex = frame.index;
        // The remaining fields are the gadget's to decide and overwrite what the host sent; base
        // fields not named here keep the host's values.
        base.dwFrameInterval = closestInterval(frame, base.dwFrameInterval);
        base.dwMaxVideoFrameSize = frame.maxSize;
        base.dwMaxPayloadTransferSize = maxPayload_;
        base.dwClockFrequency = kClockFrequency;
        base.bmFramingInfo = 3;
        base.bPreferedVersion = 1;
        base.bMinVersion = 1;
        base.bMaxVersion = 1;
    }

    StreamingControl defaultControl() const {
        StreamingControl control = {};
        // The constructor calls this before subscribe() has turned away a node without formats, so
        // the empty case must be handled here.
        if (formats_.empty()) return control;
        control.base.bFormatIndex = formats_.front().index;
        control.base.bFrameIndex = formats_.front().frames.front().index;
        resolve(control);
        return control;
    }

    void setNodeFormat() {
        const FormatInfo& format = formatOf(commit_);
        const FrameInfo& frame = frameOf(format, commit_);
        v4l2_format fmt = {};
        fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        fmt.fmt.pix.pixelformat = format.fourcc;
        fmt.fmt.pix.width = frame.width;
        fmt.fmt.pix.height = frame.height;
        fmt.fmt.pix.field = V4L2_FIELD_NONE;
        fmt.fmt.pix.sizeimage = frame.maxSize;
        if (xioctl(fd_, VIDIOC_S_FMT, &fmt) < 0) logLine("setting the format: %s", strerror(errno));
        // Size and format that queueFrame() draws in. They come from the enumerated entries, not
        // from the raw numbers of the host.
        streamFormat_ = {format.fourcc, frame.width, frame.height};
        logLine("committed %s %ux%u interval %u", fourccName(format.fourcc).c_str(), frame.width,
                frame.height, commit_.base.dwFrameInterval);
    }

    struct MappedBuffer {
        void* data = MAP_FAILED;
        size_t length = 0;
    };

    void startStream() {
        // A second STREAMON without a STREAMOFF between them must give back the old buffers before
        // new ones are requested.
        if (streaming_) stopStream();
        // A fourcc of 0 means that nothing was committed yet; commit_ then still holds the default
        // control, and that is what gets set.
        if (!streamFormat_.fourcc) setNodeFormat();

        v4l2_requestbuffers request = {};
        request.count = kBufferCount;
        request.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        request.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_REQBUFS, &request) < 0) {
            logLine("requesting buffers: %s", strerror(errno));
            return;
        }
        // request.count is now the number the driver granted. Leaving this loop early makes
        // buffers_ shorter than that, which the check before VIDIOC_STREAMON takes as failure.
        for (unsigned i = 0; i < request.count; ++i) {
            v4l2_buffer buf = {};
            buf.index = i;
            buf.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
            buf.memory = V4L2_MEMORY_MMAP;
            if (xioctl(fd_, VIDIOC_QUERYBUF, &buf) < 0) break;
            MappedBuffer mapped;
            mapped.length = buf.length;
            mapped.data = mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                               buf.m.offset);
            if (mapped.data == MAP_FAILED) break;
            buffers_.push_back(mapped);
        }
        sequence_ = 0;
        // All buffers are filled and queued before the stream starts, so the driver has frames to
        // send from the first request on.
        for (unsigned i = 0; i < buffers_.size(); ++i) queueFrame(i);

        int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        if (buffers_.size() != request.count || xioctl(fd_, VIDIOC_STREAMON, &type) < 0) {
            logLine("starting the stream failed: %s", strerror(errno));
            // stopStream() would return at once here, because streaming_ is still false, so the
            // buffers are released directly.
            releaseBuffers();
            return;
        }
        streaming_ = true;
        logLine("streaming %s %ux%u", fourccName(streamFormat_.fourcc).c_str(), streamFormat_.width,
                streamFormat_.height);
    }

    // Fills a buffer that the driver does not hold and hands it over. Each call uses up one
    // sequence number, so the host sees consecutive frames.
    void queueFrame(unsigned index) {
        MappedBuffer& mapped = buffers_[index];
        const std::vector<uint8_t> frame = makeFrame(streamFormat_, sequence_++);
        const size_t used = std::min(frame.size(), mapped.length);
        std::memcpy(mapped.data, frame.data(), used);

        v4l2_buffer buf = {};
        buf.index = index;
        buf.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        buf.memory = V4L2_MEMORY_MMAP;
        // The driver sends this many bytes rather than the whole buffer, which matters for MJPEG,
        // whose frames are usually smaller than sizeimage.
        buf.bytesused = static_cast<uint32_t>(used);
        if (xioctl(fd_, VIDIOC_QBUF, &buf) < 0)
            logLine("queueing buffer %u: %s", index, strerror(errno));
    }

    void refillBuffers() {
        v4l2_buffer buf = {};
        buf.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        buf.memory = V4L2_MEMORY_MMAP;
        while (xioctl(fd_, VIDIOC_DQBUF, &buf) == 0) queueFrame(buf.index);
        // EAGAIN is the normal end, when no further buffer has been sent yet. Any other error ends
        // the stream.
        if (errno != EAGAIN) {
            logLine("dequeueing: %s", strerror(errno));
            stopStream();
        }
    }

    // The mappings go first, since V4L2 may refuse to free buffers that are still mapped. The
    // request's count of 0 is what frees them.
    void releaseBuffers() {
        for (MappedBuffer& mapped : buffers_) munmap(mapped.data, mapped.length);
        buffers_.clear();
        v4l2_requestbuffers request = {};
        request.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        request.memory = V4L2_MEMORY_MMAP;
        xioctl(fd_, VIDIOC_REQBUFS, &request);
    }

    // Does nothing when no stream runs, so STREAMOFF, a disconnect, a dequeue error and the
    // destructor may all call it, in any order.
    void stopStream() {
        if (!streaming_) return;
        int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        xioctl(fd_, VIDIOC_STREAMOFF, &type);
        releaseBuffers();
        streaming_ = false;
        // sequence_ counts the frames made, including those still queued when the stream stopped.
        logLine("stream stopped after %u frames", sequence_);
    }

    const int fd_;
    const unsigned streamingInterface_;
    const unsigned maxPayload_;
    const std::vector<FormatInfo> formats_;

    StreamingControl probe_ = {};
    StreamingControl commit_ = {};
    // Selector of the SET_CUR whose data is awaited, 0 when there is none.
    unsigned pendingSelector_ = 0;

    // Outlives a stream, so a new STREAMON without a commit streams the same format again.
    FrameFormat streamFormat_;
    std::vector<MappedBuffer> buffers_;
    uint32_t sequence_ = 0;
    bool streaming_ = false;
};

struct Options {
    std::string device;
    std::string function = "/config/usb_gadget/g1/functions/uvc.0";
};

// A flag that lacks its value falls through to the last branch and is refused like an unknown
// argument. If a flag is repeated, the last one counts.
bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--device" && i + 1 < argc)
            options.device = argv[++i];
        else if (arg == "--function" && i + 1 < argc)
            options.function = argv[++i];
        else
            return false;
    }
    return true;
}

/* A signalfd for SIGTERM and SIGINT, so that the poll loop sees them. */
int openSignalFd() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Blocking keeps the signals from ending the process by their default action and leaves them
    // pending for the signalfd to report.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    return signalfd(-1, &signals, SFD_CLOEXEC);
}

/* Serves one node until it goes away (true) or a signal arrives (false). */
bool serve(GadgetSession& session, int signalFd) {
    for (;;) {
        pollfd fds[2] = {{session.fd(), session.pollEvents(), 0}, {signalFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The signal is looked at before the node, so a stop request wins even if the node goes
        // away at the same moment.
        if (fds[1].revents) return false;
        if (!session.handle(fds[0].revents)) return true;
    }
}

} /* namespace */

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: uvcbridge-test-gadget [--device /dev/videoN] "
                     "[--function CONFIGFS_FUNCTION_DIR]\n");
        return 2;
    }
    const int signalFd = openSignalFd();
    if (signalFd < 0) return 1;

    for (;;) {
        int fd = openGadgetNode(options.device);
        if (fd < 0) {
            pollfd wait = {signalFd, POLLIN, 0};
            // Also serves as the pause between two searches: a timeout returns 0 and the search
            // repeats, while a signal ends the wait immediately.
            if (poll(&wait, 1, kNodeWaitMs) > 0) break;
            continue;
        }
        // Read again for every node, as the function may have been configured differently since
        // the last one.
        const unsigned streamingInterface =
                readNumber(options.function + "/streaming/bInterfaceNumber", 1);
        const unsigned maxPayload = readNumber(options.function + "/streaming_maxpacket", 1024);
        // Lives for one pass of the loop, so its destructor has stopped the stream and closed the
        // node before the next search begins.
        GadgetSession session(fd, streamingInterface, maxPayload);
        if (!session.subscribe()) {
            logLine("node not usable");
            return 1;
        }
        if (!serve(session, signalFd)) break;
    }
    logLine("exiting");
    return 0;
}
