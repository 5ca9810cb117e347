#pragma once

// The checks of every frame the host receives, and the stream's figures.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RecordingLink.h"
#include "SimSettings.h"

namespace uvcsim {

struct StreamSummary {
    size_t frames = 0;
    uint64_t dropped = 0;  // gaps in the pattern's sequence numbers
    double rate = 0;       // frames per second between the first and the last frame
    int64_t latencyMinUs = 0;
    int64_t latencyMedianUs = 0;
    int64_t latencyMaxUs = 0;
    uint32_t firstSequence = 0;
    uint32_t lastSequence = 0;
    // JPEG frames of a raw source: the largest mean difference from the source's frame, of
    // luma and of chroma samples (0 to 255); negative when not measured.
    double jpegLumaError = -1;
    double jpegChromaError = -1;
};

class FrameChecker {
public:
    // `sourceLoop`: 0 when the camera sends its pattern; otherwise it plays pattern frames 0 to
    // sourceLoop - 1 from a raw file in a loop, the sequences read back wrap, and its MJPEG
    // frames (encoded by the camera) must decode near the source's frame. A `pipeline` instead:
    // the camera plays that GStreamer pipeline of still frames, and every frame must be the one
    // it makes (rendered here), as the daemon converts it or the camera encodes it.
    FrameChecker(StreamFormat format, uint32_t width, uint32_t height, uint32_t sourceLoop = 0,
                 std::string pipeline = std::string());
    // For the settings' source and format, at the settings' size or another.
    static FrameChecker forSettings(const SimSettings& settings);
    static FrameChecker forSettings(const SimSettings& settings, uint32_t width, uint32_t height);

    // Checks one frame: its pattern sequence number reads back and increases, its pixels (or
    // JPEG bytes) are exactly the pattern's (or a raw source's JPEG decodes near the source's
    // frame), the driver's sequence increases. False with `error`
    // set on the first fault.
    bool check(const std::vector<uint8_t>& bytes, const FrameTimes& times, std::string* error);

    // A new camera client takes over (its pattern starts again from 0): once, a frame whose
    // sequence does not rise counts as its first, and the sequence is counted on from there.
    // Only for the pattern, not a looping source.
    void expectNewCamera() { mNewCameraExpected = true; }
    bool newCameraSeen() const { return !mNewCameraExpected; }

    StreamSummary summary() const;
    // Writes the last frame checked as an RGB PNG.
    bool writePng(const std::string& path, std::string* error) const;

private:
    bool readSequence(const std::vector<uint8_t>& bytes, uint32_t* sequence) const;
    bool checkPixels(uint32_t sequence, const std::vector<uint8_t>& bytes, std::string* mismatch);
    bool checkEncodedJpeg(uint32_t sequence, const std::vector<uint8_t>& bytes,
                          std::string* mismatch);
    // A frame of the pipeline: the very bytes its frame becomes on the way.
    bool checkPipelineFrame(const std::vector<uint8_t>& bytes, std::string* mismatch);
    // The sequence in arrival order: a looping source's wrapped sequence counted on.
    bool unwrap(uint32_t sequence, uint32_t* unwrapped, std::string* error) const;

    const StreamFormat mFormat;
    const uint32_t mWidth;
    const uint32_t mHeight;
    const uint32_t mSourceLoop;
    const std::string mPipeline;
    std::vector<uint8_t> mPipelineFrame;  // as the host receives it, once rendered
    double mJpegLumaError = -1;
    double mJpegChromaError = -1;

    bool mNewCameraExpected = false;
    uint32_t mSequenceOffset = 0;      // added to the pattern's sequence since a new camera
    std::vector<uint32_t> mSequences;  // the pattern's, in arrival order
    std::vector<int64_t> mLatenciesUs;
    int64_t mFirstUs = 0;
    int64_t mLastUs = 0;
    bool mHaveDriverSequence = false;
    uint32_t mLastDriverSequence = 0;
    std::vector<uint8_t> mLastFrame;
};

}  // namespace uvcsim
