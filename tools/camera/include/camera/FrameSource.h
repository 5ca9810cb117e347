#pragma once

// Where a camera client's frames come from: the test pattern, a Y4M file, a V4L2 capture device,
// JPEG files or a GStreamer pipeline. A source is made once, then started and stopped for each
// stream the host runs; it is used by one thread, the client's delivery loop.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "camera/StreamConfig.h"
#include "pattern/Jpeg.h"

namespace uvcbridge::camera {

using pattern::kDefaultJpegQuality;

// A control of a source as the daemon takes it ("camera-controls"): one of the daemon's names
// (README: "Camera controls"), the source's own range and its current value. Choices and modes
// (power line frequency, white balance auto, auto-exposure mode) carry the host's values: a
// source translates its own.
struct SourceControl {
    std::string name;
    int32_t min = 0;
    int32_t max = 0;
    int32_t step = 1;
    int32_t value = 0;
};

class FrameSource {
public:
    virtual ~FrameSource();

    // Called once per stream with what the daemon reported; false, with the reason in `error`,
    // when the source cannot deliver that stream.
    virtual bool start(const StreamConfig& config, std::string* error) = 0;

    // Fills the next frame of an NV12 stream into planes laid out as the pattern's: the luma
    // plane `height` rows of `width` bytes, the interleaved chroma plane (height + 1) / 2 rows of
    // 2 * ((width + 1) / 2) bytes.
    virtual bool nextNv12(uint32_t sequence, uint8_t* y, size_t yStride, uint8_t* uv,
                          size_t uvStride, std::string* error);

    // Writes the next JPEG of an MJPEG stream into `out` and returns its size, or -1 with the
    // reason in `error`. The caller writes the blob trailer (capacity excludes it).
    virtual ssize_t nextJpeg(uint32_t sequence, uint8_t* out, size_t capacity, std::string* error);

    // Whether the source itself gives the JPEGs of an MJPEG stream like `config` (JPEG files, a
    // camera that captures MJPEG). When it does not, the sources makeFrameSource makes encode
    // its NV12 frames instead.
    virtual bool deliversJpeg(const StreamConfig& config);

    // When the frame last given was captured, in CLOCK_MONOTONIC nanoseconds; -1 when the source
    // has no capture time of its own (a pattern, a file), and the client stamps the frame with
    // the time it was scheduled for.
    virtual int64_t captureTimeNs() const;

    // The controls the source has, with their current values; none unless it says otherwise.
    virtual std::vector<SourceControl> controls();
    // Sets one of them, between frames or streams; false with the reason in `error` when the
    // source has no such control or refuses the value.
    virtual bool setControl(const std::string& name, int32_t value, std::string* error);

    // Whether the source gives its frames at the stream's rate itself, each call waiting for the
    // next one (a pipeline with a clock). The client then asks for each frame at once instead of
    // keeping a schedule of its own.
    virtual bool pacesItself() const;

    // True once the source can give no further frame of the current stream (its end, or an
    // error, which the failed call described). The client then ends the stream and waits for
    // the next one, which start() begins afresh.
    virtual bool ended() const;

    virtual void stop() = 0;
};

struct SourceOptions {
    int jpegQuality = kDefaultJpegQuality;  // of the JPEGs encoded from raw frames, 1 to 100
    bool loop = false;                      // a GStreamer pipeline that ends starts over
};

// Makes the source that `spec` names:
//   "pattern"      the moving test pattern
//   "fill"         every byte rewritten each frame, no picture (NV12, and MJPEG blobs of its
//                  own; benchmarks)
//   "y4m:FILE"     a 4:2:0 Y4M file of the stream's size, looped
//   "v4l2:DEVICE"  a V4L2 capture device (NV12 from NV12, YUYV or YU12; MJPEG from MJPEG when
//                  the camera captures it)
//   "jpeg:PATH"    a JPEG file, or a folder of *.jpg / *.jpeg played in name order and looped
//                  (MJPEG streams as they are, NV12 streams decoded)
//   "gst:PIPELINE" a GStreamer pipeline description, ended in an appsink of the client's with the
//                  stream's caps (NV12, or JPEG for an MJPEG stream when the pipeline gives it)
// MJPEG streams of a source that gives raw frames are encoded from its NV12 frames at
// `options.jpegQuality`. Files, devices and pipelines are opened here, so that a wrong name
// fails at once; null with the reason in `error` on failure.
std::unique_ptr<FrameSource> makeFrameSource(const std::string& spec, std::string* error,
                                             const SourceOptions& options = SourceOptions());

// Whether `spec` is well formed: a known source with its argument, and for a pipeline a
// description that parses into elements that exist. False with the reason in `error`; what
// passes may still fail to open in makeFrameSource.
bool checkFrameSourceSpec(const std::string& spec, std::string* error);

}  // namespace uvcbridge::camera
