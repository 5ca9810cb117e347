/*
 * Wraps another frame source and compresses its NV12 frames when a stream asks for MJPEG and the
 * source has no JPEGs for it. start() picks encoding or passing through, and that choice steers
 * both frame calls until stop() or the next start(). While encoding, the wrapped source runs an
 * NV12 stream of the same size and rate, and a JPEG request pulls one raw frame into a reused
 * buffer and compresses it into the caller's memory.
 */
#include <pattern/JpegEncoder.h>
#include <pattern/TestPattern.h>

#include "Sources.h"

namespace uvcbridge::camera {

namespace {

// MJPEG streams from a source of raw frames: takes the source's NV12 frames and encodes them.
// Every other stream, and MJPEG streams whose JPEGs the source gives itself, pass straight
// through.
class JpegEncoding : public FrameSource {
public:
    JpegEncoding(std::unique_ptr<FrameSource> source, int quality)
        : mSource(std::move(source)), mQuality(quality) {}

    bool start(const StreamConfig& config, std::string* error) override {
        // The source is asked before it is started, so its deliversJpeg() has to answer without a
        // running stream.
        mEncoding = config.isMjpeg() && !mSource->deliversJpeg(config);
        if (!mEncoding) return mSource->start(config, error);
        if (!checkStreamSize(config, error)) return false;
        StreamConfig raw = config;
        raw.format = "NV12";
        raw.fourcc = V4L2_PIX_FMT_NV12;
        if (!mSource->start(raw, error)) {
            // Without this reset, a later nextJpeg() would try to encode frames of a source that
            // did not start.
            mEncoding = false;
            return false;
        }
        mConfig = config;
        mFrame.resize(pattern::nv12FrameSize(config.width, config.height));
        return true;
    }

    bool nextNv12(uint32_t sequence, uint8_t* y, size_t yStride, uint8_t* uv, size_t uvStride,
                  std::string* error) override {
        // The source is running NV12 here, but the caller's stream is MJPEG, so the base class
        // answers instead of raw frames going out.
        if (mEncoding) return FrameSource::nextNv12(sequence, y, yStride, uv, uvStride, error);
        return mSource->nextNv12(sequence, y, yStride, uv, uvStride, error);
    }

    ssize_t nextJpeg(uint32_t sequence, uint8_t* out, size_t capacity,
                     std::string* error) override {
        if (!mEncoding) return mSource->nextJpeg(sequence, out, capacity, error);
        const uint32_t width = mConfig.width, height = mConfig.height;
        const size_t lumaSize = size_t{width} * height;
        // A chroma row holds one U and one V byte for two pixels, with odd widths rounded up:
        // width 5 gives 6 bytes, width 640 gives 640.
        const size_t uvStride = 2 * size_t{(width + 1) / 2};
        if (!mSource->nextNv12(sequence, mFrame.data(), width, mFrame.data() + lumaSize, uvStride,
                               error))
            return -1;
        const size_t size =
                mEncoder.encodeNv12(mFrame.data(), width, mFrame.data() + lumaSize, uvStride, width,
                                    height, mQuality, out, capacity, error);
        // The encoder signals failure with size 0, which becomes the -1 that callers of nextJpeg()
        // expect.
        return size == 0 ? -1 : static_cast<ssize_t>(size);
    }

    bool deliversJpeg(const StreamConfig&) override { return true; }

    // An encoded frame was captured when the source's frame was.
    int64_t captureTimeNs() const override { return mSource->captureTimeNs(); }
    bool pacesItself() const override { return mSource->pacesItself(); }
    bool ended() const override { return mSource->ended(); }

    std::vector<SourceControl> controls() override { return mSource->controls(); }
    bool setControl(const std::string& name, int32_t value, std::string* error) override {
        return mSource->setControl(name, value, error);
    }

    void stop() override {
        mSource->stop();
        mEncoding = false;
        mConfig = StreamConfig();
    }

private:
    const std::unique_ptr<FrameSource> mSource;
    const int mQuality;
    bool mEncoding = false;  // the current stream is MJPEG encoded here
    StreamConfig mConfig;
    std::vector<uint8_t> mFrame;  // the source's NV12 frame, packed
    pattern::JpegEncoder mEncoder;
};

}  // namespace

std::unique_ptr<FrameSource> makeJpegEncoding(std::unique_ptr<FrameSource> source, int quality) {
    return std::make_unique<JpegEncoding>(std::move(source), quality);
}

}  // namespace uvcbridge::camera
