/*
 * Captures frames from a V4L2 camera through buffers that the driver fills and this process maps.
 * Starting a stream negotiates format and rate, maps and queues the buffers, then switches
 * streaming on; stopping undoes this in reverse. A frame request takes a filled buffer from the
 * driver, converts or copies its contents, and gives it back, so the same few buffers circulate
 * for the whole stream. The device descriptor outlives the streams, which lets formats and
 * controls be queried while nothing is streaming.
 */
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "CaptureConversion.h"
#include "Sources.h"

namespace uvcbridge::camera {

namespace {

// The compressed capture formats that feed an MJPEG stream as they are.
constexpr uint32_t kJpegCaptureFormats[] = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG};

// This is a request; the driver may grant another number, and mapBuffers() goes by what it
// granted.
constexpr uint32_t kBufferCount = 4;
// A device that stays silent this long has stopped; the client reports it rather than hang.
constexpr int kFrameTimeoutMs = 2000;
// Frames that the driver marks as damaged are skipped, but not forever.
constexpr int kMaxDamagedFrames = 8;

// The camera's V4L2 controls that stand for the host's, by the daemon's names.
struct MappedControl {
    const char* name;
    uint32_t id;
};
// controls() reports in this order, and setControl() searches it by name. An entry whose id is
// V4L2_CID_EXPOSURE_AUTO also has its values translated by exposureMode().
constexpr MappedControl kMappedControls[] = {
        {"brightness", V4L2_CID_BRIGHTNESS},
        {"contrast", V4L2_CID_CONTRAST},
        {"hue", V4L2_CID_HUE},
        {"saturation", V4L2_CID_SATURATION},
        {"sharpness", V4L2_CID_SHARPNESS},
        {"gamma", V4L2_CID_GAMMA},
        {"white-balance-temperature", V4L2_CID_WHITE_BALANCE_TEMPERATURE},
        {"backlight-compensation", V4L2_CID_BACKLIGHT_COMPENSATION},
        {"gain", V4L2_CID_GAIN},
        {"power-line-frequency", V4L2_CID_POWER_LINE_FREQUENCY},
        {"white-balance-temperature-auto", V4L2_CID_AUTO_WHITE_BALANCE},
        {"auto-exposure-mode", V4L2_CID_EXPOSURE_AUTO},
        {"exposure-time-absolute", V4L2_CID_EXPOSURE_ABSOLUTE},
};

// V4L2's exposure menu and the host's auto-exposure mode bits, which name the same modes.
constexpr std::pair<int32_t, int32_t> kExposureModes[] = {
        {V4L2_EXPOSURE_AUTO, 2},
        {V4L2_EXPOSURE_MANUAL, 1},
        {V4L2_EXPOSURE_SHUTTER_PRIORITY, 4},
        {V4L2_EXPOSURE_APERTURE_PRIORITY, 8},
};

// The host's mode for a V4L2 menu entry, or the other way round; 0 when there is none.
int32_t exposureMode(int32_t value, bool toHost) {
    // Searches one column and returns the other: V4L2_EXPOSURE_MANUAL gives 1 towards the host,
    // and 1 gives V4L2_EXPOSURE_MANUAL back.
    for (const auto& [menu, mode] : kExposureModes) {
        if ((toHost ? menu : mode) == value) return toHost ? mode : menu;
    }
    // The two directions need different marks for "none". No host mode is 0, but
    // V4L2_EXPOSURE_AUTO is itself 0, so the way to V4L2 uses -1.
    return toHost ? 0 : -1;
}

// Reads the code from its lowest byte up, so 0x56595559 gives "YUYV". Unprintable bytes become '?'
// to keep error messages readable.
std::string fourccText(uint32_t code) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((code >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

// Repeats a call that a signal interrupted. Any other failure returns with errno untouched, which
// callers use for their messages.
int retryIoctl(int fd, unsigned long request, void* arg) {
    int result;
    do {
        result = ioctl(fd, request, arg);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Uses the same clock as the drivers' monotonic timestamps, so that both kinds of capture time can
// be compared.
int64_t monotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The driver's own time of the frame when it is CLOCK_MONOTONIC (most cameras stamp the start or
// the end of the capture); the time it was taken here otherwise.
int64_t captureTimeOf(const v4l2_buffer& buffer) {
    // The timestamp kind is a small field within the flags, not a single bit, so it is masked out
    // and compared.
    if ((buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) != V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC)
        return monotonicNs();
    // Seconds and microseconds become nanoseconds: 2 s and 500 us give 2,000,500,000. Widening
    // before the multiplication avoids overflow where the time fields are 32 bits wide.
    return static_cast<int64_t>(buffer.timestamp.tv_sec) * 1'000'000'000 +
           static_cast<int64_t>(buffer.timestamp.tv_usec) * 1000;
}

// One driver buffer as seen in this process. MAP_FAILED marks an entry not mapped yet, so that
// stop() can clean up after a mapBuffers() that failed halfway.
struct Mapping {
    void* address = MAP_FAILED;
    size_t length = 0;
};

// A V4L2 capture device streaming through mmap buffers. The device is opened when the source is
// made and stays open; each stream sets the format, maps the buffers and streams until stop().
class V4l2Source : public FrameSource {
public:
    ~V4l2Source() override {
        // Must come before close(), since switching streaming off and freeing the buffers need the
        // descriptor.
        stop();
        if (mFd >= 0) close(mFd);
    }

    bool open(const std::string& device, std::string* error) {
        mDevice = device;
        // With O_NONBLOCK, asking for a frame that is not there returns EAGAIN instead of
        // blocking. dequeue() relies on this to wait in poll() with a time limit.
        mFd = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (mFd < 0) return fail(error, "cannot open " + device + ": " + strerror(errno));
        v4l2_capability caps;
        memset(&caps, 0, sizeof(caps));
        if (retryIoctl(mFd, VIDIOC_QUERYCAP, &caps) != 0)
            return fail(error, device + " is not a V4L2 device: " + strerror(errno));
        // `capabilities` covers the whole physical device, which may have several nodes.
        // `device_caps` describes just the opened node, so it is preferred when the driver fills
        // it in.
        const uint32_t offered =
                (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
        if (!(offered & V4L2_CAP_VIDEO_CAPTURE))
            return fail(error, device + " (" + reinterpret_cast<const char*>(caps.card) +
                                       ") is not a single-planar video capture device");
        if (!(offered & V4L2_CAP_STREAMING))
            return fail(error, device + " does not support streaming I/O");
        return true;
    }

    bool start(const StreamConfig& config, std::string* error) override {
        // Drivers refuse a new format while buffers are allocated, so what is left of an earlier
        // stream is released first.
        stop();
        if (!checkStreamSize(config, error)) return false;
        if (!config.isNv12() && !config.isMjpeg())
            return fail(error,
                        "a V4L2 device delivers NV12 or MJPG streams here, not " + config.format);
        // The order matters: chooseFormat() sets mFourcc, which setFormat() then requests, and the
        // buffers mapped later are sized by the driver for that format.
        if (!chooseFormat(config, error) || !setFormat(config, error)) return false;
        setFrameRate(config.fps);
        // Either step can fail with some buffers already allocated or mapped; stop() releases
        // whatever exists.
        if (!mapBuffers(error) || !startStreaming(error)) {
            stop();
            return false;
        }
        // Stored only once streaming runs. The frame calls check it to refuse a request for the
        // wrong kind of stream.
        mConfig = config;
        return true;
    }

    bool nextNv12(uint32_t, uint8_t* y, size_t yStride, uint8_t* uv, size_t uvStride,
                  std::string* error) override {
        if (!mStreaming || !mConfig.isNv12())
            return fail(error, mDevice + " is not streaming NV12");
        v4l2_buffer buffer;
        if (!dequeue(&buffer, error)) return false;
        const Mapping& mapping = mMappings[buffer.index];
        // Reads directly from the mapped memory, so the buffer may go back to the driver only
        // after the conversion.
        const bool converted = captureToNv12(mFourcc, static_cast<const uint8_t*>(mapping.address),
                                             usedBytes(buffer), mBytesPerLine, mConfig.width,
                                             mConfig.height, y, yStride, uv, uvStride, error);
        // requeue() stands first so that the buffer goes back even when the conversion failed. The
        // other way round, each failed frame would cost the driver one buffer until none were
        // left.
        return requeue(&buffer, error) && converted;
    }

    // A camera that captures MJPEG gives the JPEGs; the frames of any other are encoded.
    bool deliversJpeg(const StreamConfig&) override {
        // Queries the device on each call and needs it open but not streaming, so it can be asked
        // before start().
        const std::vector<uint32_t> offered = offeredFormats();
        return std::find_first_of(offered.begin(), offered.end(), std::begin(kJpegCaptureFormats),
                                  std::end(kJpegCaptureFormats)) != offered.end();
    }

    ssize_t nextJpeg(uint32_t, uint8_t* out, size_t capacity, std::string* error) override {
        if (!mStreaming || !mConfig.isMjpeg()) {
            fail(error, mDevice + " is not streaming MJPG");
            return -1;
        }
        v4l2_buffer buffer;
        if (!dequeue(&buffer, error)) return -1;
        const size_t size = usedBytes(buffer);
        // An oversized JPEG is reported but not copied, and the buffer still has to be returned
        // below before leaving.
        bool copied = size <= capacity;
        if (copied)
            memcpy(out, mMappings[buffer.index].address, size);
        else
            fail(error, "JPEG of " + std::to_string(size) + " bytes from " + mDevice +
                                " exceeds the " + std::to_string(capacity) +
                                " bytes of the buffer");
        // As in nextNv12(), the buffer is given back before a failed copy is considered.
        if (!requeue(&buffer, error) || !copied) return -1;
        return static_cast<ssize_t>(size);
    }

    int64_t captureTimeNs() const override { return mCaptureTimeNs; }

    // The mapped controls the device has and lets be set, with their values now.
    std::vector<SourceControl> controls() override {
        std::vector<SourceControl> found;
        for (const MappedControl& mapped : kMappedControls) {
            v4l2_queryctrl query;
            memset(&query, 0, sizeof(query));
            query.id = mapped.id;
            // Fails for a control the device does not have, which simply leaves it out of the
            // list.
            if (retryIoctl(mFd, VIDIOC_QUERYCTRL, &query) != 0) continue;
            if (query.flags & (V4L2_CTRL_FLAG_DISABLED | V4L2_CTRL_FLAG_READ_ONLY)) continue;
            if (query.type != V4L2_CTRL_TYPE_INTEGER && query.type != V4L2_CTRL_TYPE_BOOLEAN &&
                query.type != V4L2_CTRL_TYPE_MENU)
                continue;
            v4l2_control current = {mapped.id, 0};
            if (retryIoctl(mFd, VIDIOC_G_CTRL, &current) != 0) continue;
            // A step of 0 is raised to 1, so that whoever uses the step does not divide by zero or
            // stand still.
            SourceControl control{mapped.name, query.minimum, query.maximum,
                                  std::max(query.step, 1), current.value};
            // The driver's range counts menu entries, while the host uses mode bits. Value and
            // limits are therefore replaced by the host's, 1 to 8, and the control is left out if
            // its current entry has no host mode.
            if (mapped.id == V4L2_CID_EXPOSURE_AUTO) {
                control.value = exposureMode(current.value, true);
                if (control.value == 0) continue;
                control.min = 1;
                control.max = 8;
            }
            found.push_back(control);
        }
        return found;
    }

    bool setControl(const std::string& name, int32_t value, std::string* error) override {
        auto same = [&](const MappedControl& mapped) { return name == mapped.name; };
        const MappedControl* mapped =
                std::find_if(std::begin(kMappedControls), std::end(kMappedControls), same);
        // Names outside the table are left to the base class, as for a source without that
        // control.
        if (mapped == std::end(kMappedControls)) return FrameSource::setControl(name, value, error);
        v4l2_control control = {mapped->id, value};
        if (mapped->id == V4L2_CID_EXPOSURE_AUTO) {
            // Translates the host's bit to the menu entry: 2 becomes V4L2_EXPOSURE_AUTO. A value
            // such as 3, which is no single mode, gives -1 and is refused.
            control.value = exposureMode(value, false);
            if (control.value < 0)
                return fail(error, "no exposure mode " + std::to_string(value) + " on " + mDevice);
        }
        if (retryIoctl(mFd, VIDIOC_S_CTRL, &control) != 0)
            return fail(error, "cannot set " + name + " to " + std::to_string(control.value) +
                                       " on " + mDevice + ": " + strerror(errno));
        return true;
    }

    // Ends the stream in the order streaming, mappings, driver buffers, and leaves the device open
    // for the next start(). Calling it with nothing running does nothing to the device, so
    // start(), its failure path and the destructor can all call it.
    void stop() override {
        if (mStreaming) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            // This also takes the queued buffers away from the driver, so it no longer writes to
            // them when they are unmapped.
            retryIoctl(mFd, VIDIOC_STREAMOFF, &type);
            mStreaming = false;
        }
        for (Mapping& mapping : mMappings)
            if (mapping.address != MAP_FAILED) munmap(mapping.address, mapping.length);
        // A table with entries means that VIDIOC_REQBUFS granted buffers, even if none was mapped.
        if (!mMappings.empty()) {
            v4l2_requestbuffers request;
            memset(&request, 0, sizeof(request));
            request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            request.memory = V4L2_MEMORY_MMAP;
            // The count is still 0 from the memset, which tells the driver to free its buffers.
            // The mappings are gone by now because a driver may refuse while any remain.
            retryIoctl(mFd, VIDIOC_REQBUFS, &request);
        }
        mMappings.clear();
        mConfig = StreamConfig();
    }

private:
    std::vector<uint32_t> offeredFormats() {
        std::vector<uint32_t> formats;
        v4l2_fmtdesc description;
        memset(&description, 0, sizeof(description));
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // The index starts at 0 from the memset and the call fails past the last format, which
        // ends the loop. A device that cannot list its formats gives an empty list.
        while (retryIoctl(mFd, VIDIOC_ENUM_FMT, &description) == 0) {
            formats.push_back(description.pixelformat);
            ++description.index;
        }
        return formats;
    }

    bool chooseFormat(const StreamConfig& config, std::string* error) {
        const std::vector<uint32_t> offered = offeredFormats();
        auto isOffered = [&](uint32_t code) {
            return std::find(offered.begin(), offered.end(), code) != offered.end();
        };
        // The order of the wanted formats is the order of preference: a camera offering both JPEG
        // codes is set to V4L2_PIX_FMT_MJPEG, the first in its table.
        std::vector<uint32_t> wanted(std::begin(kRawCaptureFormats), std::end(kRawCaptureFormats));
        if (config.isMjpeg())
            wanted.assign(std::begin(kJpegCaptureFormats), std::end(kJpegCaptureFormats));
        for (uint32_t code : wanted) {
            if (!isOffered(code)) continue;
            mFourcc = code;
            return true;
        }
        // Reached only when nothing matched; both lists serve the message, which shows what was
        // wanted beside what the device has.
        std::string list;
        for (uint32_t code : offered) list += (list.empty() ? "" : ", ") + fourccText(code);
        std::string names;
        for (uint32_t code : wanted) names += (names.empty() ? "" : " or ") + fourccText(code);
        return fail(error, mDevice + " offers no " + names + " for a " + config.format +
                                   " stream (it offers " + (list.empty() ? "nothing" : list) + ")");
    }

    bool setFormat(const StreamConfig& config, std::string* error) {
        v4l2_format format;
        memset(&format, 0, sizeof(format));
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = config.width;
        format.fmt.pix.height = config.height;
        format.fmt.pix.pixelformat = mFourcc;
        // Asks for whole frames, not interlaced fields.
        format.fmt.pix.field = V4L2_FIELD_NONE;
        if (retryIoctl(mFd, VIDIOC_S_FMT, &format) != 0)
            return fail(error, "cannot set " + fourccText(mFourcc) + " " +
                                       sizeText(config.width, config.height) + " on " + mDevice +
                                       ": " + strerror(errno));
        const v4l2_pix_format& got = format.fmt.pix;
        // The driver may succeed and still change the request to the nearest thing it can do, for
        // example 1280x720 for 1920x1080. Such a change is an error here, because the frames would
        // not have the stream's size.
        if (got.width != config.width || got.height != config.height || got.pixelformat != mFourcc)
            return fail(error, mDevice + " cannot capture " + fourccText(mFourcc) + " " +
                                       sizeText(config.width, config.height) + "; it offers " +
                                       fourccText(got.pixelformat) + " " +
                                       sizeText(got.width, got.height));
        if (got.field != V4L2_FIELD_NONE && got.field != V4L2_FIELD_ANY)
            return fail(error, mDevice + " captures interlaced frames only");
        mBytesPerLine = got.bytesperline;
        // Padded rows are longer than the picture, so the driver's own figure is preferred.
        // Without one, a 640 pixel row counts as 1280 bytes in YUYV and 640 in other formats.
        if (mBytesPerLine == 0)  // some drivers leave it to the reader for packed rows
            mBytesPerLine = (mFourcc == V4L2_PIX_FMT_YUYV ? 2 : 1) * size_t{got.width};
        return true;
    }

    // Best effort: a device that cannot set its rate still streams at its own.
    void setFrameRate(double fps) {
        // The negated comparison also skips NaN, which could not be rounded below.
        if (!(fps > 0)) return;
        v4l2_streamparm parm;
        memset(&parm, 0, sizeof(parm));
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe.numerator = 1000;
        // V4L2 takes the time per frame as a fraction. Scaling both parts by 1000 keeps three
        // decimals of the rate: 29.97 fps becomes 1000/29970 of a second.
        parm.parm.capture.timeperframe.denominator = static_cast<uint32_t>(std::lround(fps * 1000));
        retryIoctl(mFd, VIDIOC_S_PARM, &parm);
    }

    bool mapBuffers(std::string* error) {
        v4l2_requestbuffers request;
        memset(&request, 0, sizeof(request));
        request.count = kBufferCount;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (retryIoctl(mFd, VIDIOC_REQBUFS, &request) != 0)
            return fail(error, "cannot allocate buffers on " + mDevice + ": " + strerror(errno));
        // The driver has replaced the count with what it granted. Sizing the table before the
        // first mapping lets stop() see that there are buffers to free, even if the loop fails at
        // once.
        mMappings.resize(request.count);
        if (request.count == 0) return fail(error, mDevice + " allocated no buffers");
        for (uint32_t index = 0; index < request.count; ++index) {
            v4l2_buffer buffer;
            memset(&buffer, 0, sizeof(buffer));
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = index;
            // Fills in the length and offset that mmap() needs for this buffer.
            if (retryIoctl(mFd, VIDIOC_QUERYBUF, &buffer) != 0)
                return fail(error, "cannot query buffer " + std::to_string(index) + " of " +
                                           mDevice + ": " + strerror(errno));
            void* address =
                    mmap(nullptr, buffer.length, PROT_READ, MAP_SHARED, mFd, buffer.m.offset);
            if (address == MAP_FAILED)
                return fail(error, "cannot map buffer " + std::to_string(index) + " of " + mDevice +
                                           ": " + strerror(errno));
            // Recorded before queueing, so that the mapping is released even when the next call
            // fails.
            mMappings[index] = {address, buffer.length};
            // The driver can only fill buffers it has been given, so all of them are queued before
            // streaming starts.
            if (retryIoctl(mFd, VIDIOC_QBUF, &buffer) != 0)
                return fail(error, "cannot queue buffer " + std::to_string(index) + " of " +
                                           mDevice + ": " + strerror(errno));
        }
        return true;
    }

    bool startStreaming(std::string* error) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (retryIoctl(mFd, VIDIOC_STREAMON, &type) != 0)
            return fail(error, "cannot start streaming on " + mDevice + ": " + strerror(errno));
        mStreaming = true;
        return true;
    }

    // The next good frame; damaged ones go straight back to the driver.
    bool dequeue(v4l2_buffer* buffer, std::string* error) {
        // Only damaged frames raise the count; waiting does not. With a limit of 8, the ninth
        // damaged frame in one call ends it with an error.
        for (int damaged = 0; damaged <= kMaxDamagedFrames;) {
            // Cleared in each round, because the previous one may have left a damaged buffer's
            // details here.
            memset(buffer, 0, sizeof(*buffer));
            buffer->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer->memory = V4L2_MEMORY_MMAP;
            if (retryIoctl(mFd, VIDIOC_DQBUF, buffer) != 0) {
                // EAGAIN just means that no filled buffer is ready yet; other errors end the call.
                if (errno != EAGAIN)
                    return fail(error,
                                "cannot take a frame from " + mDevice + ": " + strerror(errno));
                if (!waitForFrame(error)) return false;
                continue;
            }
            // Callers index mMappings with this number, so it is checked once here for all of
            // them.
            if (buffer->index >= mMappings.size())
                return fail(error,
                            mDevice + " returned unknown buffer " + std::to_string(buffer->index));
            if (!(buffer->flags & V4L2_BUF_FLAG_ERROR)) {
                // Kept for captureTimeNs(), which describes the frame returned last. Damaged
                // frames do not change it.
                mCaptureTimeNs = captureTimeOf(*buffer);
                return true;
            }
            ++damaged;
            if (!requeue(buffer, error)) return false;
        }
        return fail(error, mDevice + " delivered only damaged frames");
    }

    // Waits until the driver has a filled buffer, for at most kFrameTimeoutMs. A signal restarts
    // the wait with the full time.
    bool waitForFrame(std::string* error) {
        pollfd ready = {mFd, POLLIN, 0};
        int result;
        do {
            result = poll(&ready, 1, kFrameTimeoutMs);
        } while (result < 0 && errno == EINTR);
        if (result < 0) return fail(error, "cannot wait for " + mDevice + ": " + strerror(errno));
        if (result == 0)
            return fail(error, mDevice + " delivered no frame in " +
                                       std::to_string(kFrameTimeoutMs / 1000) + " s");
        // poll() reports these conditions without being asked. Were they ignored, dequeue() could
        // spin, since poll() would return at once each time.
        if (ready.revents & (POLLERR | POLLHUP | POLLNVAL))
            return fail(error, mDevice + " stopped streaming");
        return true;
    }

    // The structure filled by dequeue() says which buffer to return. From here on the driver may
    // overwrite its memory, so the contents must have been used by then.
    bool requeue(v4l2_buffer* buffer, std::string* error) {
        if (retryIoctl(mFd, VIDIOC_QBUF, buffer) == 0) return true;
        return fail(error, "cannot give a buffer back to " + mDevice + ": " + strerror(errno));
    }

    // A driver that leaves bytesused at 0 filled the whole buffer; none fills more.
    size_t usedBytes(const v4l2_buffer& buffer) const {
        const size_t length = mMappings[buffer.index].length;
        // Limiting the size to the mapping keeps readers inside it: 5000 reported bytes in a 4096
        // byte buffer count as 4096.
        return buffer.bytesused == 0 ? length : std::min<size_t>(buffer.bytesused, length);
    }

    std::string mDevice;
    // Stays -1 until the first good frame, and stop() leaves the last value in place.
    int64_t mCaptureTimeNs = -1;
    int mFd = -1;
    uint32_t mFourcc = 0;
    size_t mBytesPerLine = 0;
    std::vector<Mapping> mMappings;  // by buffer index
    bool mStreaming = false;
    StreamConfig mConfig;
};

}  // namespace

// Returns null when the device cannot be used; destroying the half-opened source then closes its
// descriptor.
std::unique_ptr<FrameSource> makeV4l2Source(const std::string& device, std::string* error) {
    auto source = std::make_unique<V4l2Source>();
    if (!source->open(device, error)) return nullptr;
    return source;
}

}  // namespace uvcbridge::camera
