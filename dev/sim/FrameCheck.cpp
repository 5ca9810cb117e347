/*
 * Judges each received frame against a reference computed here and gathers the figures of the
 * stream. check() is the entry: with a pipeline it compares the bytes with one cached still frame,
 * otherwise it reads the number drawn in the picture, turns it into a rising count and compares
 * the pixels with that pattern frame. The frame's times are checked last, and a frame that passes
 * everything is added to the history. That history is both what the next frame's order is judged
 * by and what summary() and writePng() work from, so frames must be passed in arrival order.
 */
#include "FrameCheck.h"

#include <algorithm>
#include <utility>

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <pattern/Jpeg.h>
#include <pattern/JpegEncoder.h>
#include <pattern/Rgb.h>
#include <pattern/TestPattern.h>

#include "GstReference.h"

namespace uvcsim {

namespace pattern = uvcbridge::pattern;

FrameChecker::FrameChecker(StreamFormat format, uint32_t width, uint32_t height,
                           uint32_t sourceLoop, std::string pipeline)
    : mFormat(format),
      mWidth(width),
      mHeight(height),
      mSourceLoop(sourceLoop),
      mPipeline(std::move(pipeline)) {}

FrameChecker FrameChecker::forSettings(const SimSettings& settings) {
    return forSettings(settings, settings.width, settings.height);
}

// At most one of the loop length and the pipeline is set; with neither, frames are held against
// the camera's own pattern.
FrameChecker FrameChecker::forSettings(const SimSettings& settings, uint32_t width,
                                       uint32_t height) {
    return FrameChecker(settings.format, width, height,
                        settings.source == CameraSource::Y4m ? kY4mFrames : 0,
                        settings.source == CameraSource::Gst ? kGstPipeline : "");
}

bool FrameChecker::checkPipelineFrame(const std::vector<uint8_t>& bytes, std::string* mismatch) {
    // The reference is rendered on the first call and kept, since each frame of the pipeline
    // should be the same; later calls go straight to the comparison.
    if (mPipelineFrame.empty()) {
        std::vector<uint8_t> nv12;
        if (!renderGstFrame(mPipeline, mWidth, mHeight, &nv12, mismatch)) return false;
        const int w = int(mWidth), h = int(mHeight);
        const uint8_t* uv = nv12.data() + size_t(w) * h;
        switch (mFormat) {
            case StreamFormat::Nv12:
                mPipelineFrame = nv12;
                break;
            // The plane offsets hold for even sizes. At 640x480, U starts at 307200 and V at
            // 307200 + 76800 = 384000 of 460800 bytes, and the packed result has 1280 bytes a row.
            case StreamFormat::Yuyv: {  // the daemon's conversion
                std::vector<uint8_t> i420(nv12.size());
                uint8_t* u = i420.data() + size_t(w) * h;
                uint8_t* v = u + size_t(w / 2) * (h / 2);
                libyuv::NV12ToI420(nv12.data(), w, uv, w, i420.data(), w, u, w / 2, v, w / 2, w, h);
                mPipelineFrame.resize(size_t(w) * 2 * h);
                libyuv::I420ToYUY2(i420.data(), w, u, w / 2, v, w / 2, mPipelineFrame.data(), 2 * w,
                                   w, h);
                break;
            }
            case StreamFormat::Mjpeg: {  // the camera's encoding at its default quality
                pattern::JpegEncoder encoder;
                mPipelineFrame.resize(pattern::JpegEncoder::maxSize(mWidth, mHeight));
                const size_t size =
                        encoder.encodeNv12(nv12.data(), mWidth, uv, mWidth, mWidth, mHeight,
                                           pattern::kDefaultJpegQuality, mPipelineFrame.data(),
                                           mPipelineFrame.size(), mismatch);
                if (size == 0) return false;
                mPipelineFrame.resize(size);
                break;
            }
        }
    }
    // A raw frame may be longer than the reference, and the surplus is ignored; a JPEG has to
    // match in length too. The check also keeps std::mismatch below from reading past the end of
    // `bytes`.
    if (bytes.size() < mPipelineFrame.size() ||
        (mFormat == StreamFormat::Mjpeg && bytes.size() != mPipelineFrame.size())) {
        *mismatch = std::to_string(bytes.size()) + " bytes, the pipeline's frame has " +
                    std::to_string(mPipelineFrame.size());
        return false;
    }
    const auto differs =
            std::mismatch(mPipelineFrame.begin(), mPipelineFrame.end(), bytes.begin()).first;
    if (differs == mPipelineFrame.end()) return true;
    *mismatch = "byte " + std::to_string(differs - mPipelineFrame.begin()) + " differs";
    return false;
}

// JPEG is lossy, so the frame is compared by distance with the raw frame the camera encoded,
// rendered again here from its number.
bool FrameChecker::checkEncodedJpeg(uint32_t sequence, const std::vector<uint8_t>& bytes,
                                    std::string* mismatch) {
    std::vector<uint8_t> source(pattern::nv12FrameSize(mWidth, mHeight));
    const size_t luma = size_t{mWidth} * mHeight;
    pattern::renderNv12(sequence, mWidth, mHeight, source.data(), mWidth, source.data() + luma,
                        2 * size_t{(mWidth + 1) / 2});
    pattern::JpegDistance distance;
    const bool near = pattern::checkEncodedJpeg(bytes.data(), bytes.size(), source.data(), mWidth,
                                                mHeight, &distance, mismatch);
    // The maxima are raised before the verdict is returned, so a frame that fails for its distance
    // still shows in the summary.
    mJpegLumaError = std::max(mJpegLumaError, distance.luma);
    mJpegChromaError = std::max(mJpegChromaError, distance.chroma);
    return near;
}

bool FrameChecker::unwrap(uint32_t sequence, uint32_t* unwrapped, std::string* error) const {
    // The first frame sets the start of the count, as the stream may begin at any number of the
    // pattern.
    if (mSequences.empty()) {
        *unwrapped = sequence;
        return true;
    }
    const uint32_t last = mSequences.back();
    if (mSourceLoop == 0) {
        *unwrapped = sequence + mSequenceOffset;
        if (*unwrapped > last) return true;
    } else {
        // The step is how far the loop has moved on, from 1 to mSourceLoop - 1. With a loop of 10
        // and a last count of 18 (wrapped 8), sequence 1 gives (1 + 10 - 8) % 10 = 3 and so 21. A
        // step of 0 is a repeated frame and fails; longer gaps are only known modulo the loop.
        const uint32_t step = (sequence + mSourceLoop - last % mSourceLoop) % mSourceLoop;
        *unwrapped = last + step;
        if (sequence < mSourceLoop && step != 0) return true;
    }
    *error = "pattern sequence " + std::to_string(sequence) + " after " +
             std::to_string(mSourceLoop == 0 ? last : last % mSourceLoop);
    return false;
}

// The size checks come first because the raw readers are given no length. NV12 needs only its luma
// plane here, as the number is read from luma; checkPixels() gets the full size.
bool FrameChecker::readSequence(const std::vector<uint8_t>& bytes, uint32_t* sequence) const {
    switch (mFormat) {
        case StreamFormat::Yuyv:
            return bytes.size() >= size_t(mWidth) * 2 * mHeight &&
                   pattern::readSequenceYuyv(mWidth, mHeight, bytes.data(), mWidth * 2, sequence);
        case StreamFormat::Nv12:
            return bytes.size() >= size_t(mWidth) * mHeight &&
                   pattern::readSequenceLuma(mWidth, mHeight, bytes.data(), mWidth, sequence);
        case StreamFormat::Mjpeg:
            return pattern::readSequenceJpeg(bytes.data(), bytes.size(), sequence);
    }
    return false;
}

bool FrameChecker::checkPixels(uint32_t sequence, const std::vector<uint8_t>& bytes,
                               std::string* mismatch) {
    switch (mFormat) {
        case StreamFormat::Yuyv:
            return pattern::checkYuyv(sequence, mWidth, mHeight, bytes.data(), bytes.size(),
                                      mWidth * 2, mismatch);
        case StreamFormat::Nv12:
            return pattern::checkNv12(sequence, mWidth, mHeight, bytes.data(), bytes.size(), mWidth,
                                      mismatch);
        case StreamFormat::Mjpeg: {
            // A looping source is compressed by the camera from raw frames, so nearness is asked
            // for instead of equal bytes.
            if (mSourceLoop != 0) return checkEncodedJpeg(sequence, bytes, mismatch);
            // The camera encodes the pattern at the default quality; the daemon copies the blob.
            const std::vector<uint8_t> expected = pattern::encodeJpeg(sequence, mWidth, mHeight);
            if (bytes == expected) return true;
            *mismatch = std::to_string(bytes.size()) + " JPEG bytes differ from the " +
                        std::to_string(expected.size()) + " of the pattern's encoding";
            return false;
        }
    }
    return false;
}

bool FrameChecker::check(const std::vector<uint8_t>& bytes, const FrameTimes& times,
                         std::string* error) {
    const std::string name = "frame " + std::to_string(mSequences.size());
    uint32_t sequence = 0;
    uint32_t unwrapped = 0;
    std::string mismatch;
    if (!mPipeline.empty()) {
        // Still frames: their order is the one they arrive in.
        if (!checkPipelineFrame(bytes, &mismatch)) {
            *error = name + " is not the frame of \"" + mPipeline + "\": " + mismatch;
            return false;
        }
        // Counting arrivals makes the numbers gapless, so summary() reports 0 dropped frames for a
        // pipeline.
        unwrapped = static_cast<uint32_t>(mSequences.size());
    } else {
        if (!readSequence(bytes, &sequence)) {
            *error = name + " (" + std::to_string(bytes.size()) + " bytes) carries no pattern code";
            return false;
        }
        // This must precede unwrap(), which would reject the restart. If the last count is 120 and
        // the new camera's frame reads 3, the offset becomes 121 - 3 = 118: this frame counts as
        // 121, the next as 122, and the handover adds no gap. Clearing the flag allows one restart
        // for each expectNewCamera().
        if (mNewCameraExpected && mSourceLoop == 0 && !mSequences.empty() &&
            sequence + mSequenceOffset <= mSequences.back()) {
            mSequenceOffset = mSequences.back() + 1 - sequence;
            mNewCameraExpected = false;
        }
        std::string order;
        if (!unwrap(sequence, &unwrapped, &order)) {
            *error = name + " has " + order;
            return false;
        }
        // The pixels are compared using the number read from the picture, not the unwrapped one: a
        // frame counted as 121 may still show pattern 3.
        if (!checkPixels(sequence, bytes, &mismatch)) {
            *error = name + " (pattern sequence " + std::to_string(sequence) +
                     ") is not the pattern: " + mismatch;
            return false;
        }
    }
    if (!times.valid) {
        *error = name + " came without its times";
        return false;
    }
    // The driver's number has to rise but may skip; gaps are counted from the pattern's numbers
    // alone.
    if (mHaveDriverSequence && times.sequence <= mLastDriverSequence) {
        *error = name + " has driver sequence " + std::to_string(times.sequence) + " after " +
                 std::to_string(mLastDriverSequence);
        return false;
    }
    mHaveDriverSequence = true;
    mLastDriverSequence = times.sequence;

    // Only a frame that passed every check gets here, so a rejected one leaves the counts,
    // latencies and last picture as they were.
    if (mSequences.empty()) mFirstUs = times.receivedUs;
    mLastUs = times.receivedUs;
    mSequences.push_back(unwrapped);
    // The difference is a latency only because both times are on the monotonic clock.
    mLatenciesUs.push_back(times.receivedUs - times.queuedUs);
    mLastFrame = bytes;
    return true;
}

StreamSummary FrameChecker::summary() const {
    StreamSummary summary;
    summary.frames = mSequences.size();
    if (mSequences.empty()) return summary;
    summary.firstSequence = mSequences.front();
    summary.lastSequence = mSequences.back();
    // The counts rise strictly, so this cannot go below 0: 5, 6, 8 gives 8 - 5 + 1 - 3 = 1
    // dropped.
    summary.dropped = uint64_t(mSequences.back() - mSequences.front()) + 1 - mSequences.size();
    // n frames span n - 1 intervals: 31 frames over 1000000 us make 30 a second. With a single
    // frame, or no time between first and last, the rate stays 0.
    if (mSequences.size() > 1 && mLastUs > mFirstUs) {
        summary.rate = double(mSequences.size() - 1) * 1e6 / double(mLastUs - mFirstUs);
    }
    std::vector<int64_t> latencies = mLatenciesUs;
    std::sort(latencies.begin(), latencies.end());
    summary.latencyMinUs = latencies.front();
    // For an even count this is the upper of the two middle values, e.g. index 2 of 4.
    summary.latencyMedianUs = latencies[latencies.size() / 2];
    summary.latencyMaxUs = latencies.back();
    summary.jpegLumaError = mJpegLumaError;
    summary.jpegChromaError = mJpegChromaError;
    return summary;
}

bool FrameChecker::writePng(const std::string& path, std::string* error) const {
    if (mLastFrame.empty()) {
        *error = "no frame to picture";
        return false;
    }
    std::vector<uint8_t> rgb;
    uint32_t width = mWidth, height = mHeight;
    bool converted = false;
    // The stored frame has passed check(), so it is long enough for the plane offsets and strides
    // used here.
    switch (mFormat) {
        case StreamFormat::Yuyv:
            converted = pattern::rgbFromYuyv(width, height, mLastFrame.data(), width * 2, &rgb);
            break;
        case StreamFormat::Nv12:
            converted =
                    pattern::rgbFromNv12(width, height, mLastFrame.data(), width,
                                         mLastFrame.data() + size_t(width) * height, width, &rgb);
            break;
        case StreamFormat::Mjpeg:
            converted = pattern::rgbFromJpeg(mLastFrame.data(), mLastFrame.size(), &rgb, &width,
                                             &height);
            break;
    }
    if (!converted) {
        *error = "cannot convert the frame to RGB";
        return false;
    }
    return pattern::writePng(path, width, height, rgb.data(), error);
}

}  // namespace uvcsim
