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
    uint64_t dropped = 0;    // gaps in the pattern's sequence numbers
    double rate = 0;         // frames per second between the first and the last frame
    int64_t latencyMinUs = 0;
    int64_t latencyMedianUs = 0;
    int64_t latencyMaxUs = 0;
    uint32_t firstSequence = 0;
    uint32_t lastSequence = 0;
};

class FrameChecker {
public:
    FrameChecker(StreamFormat format, uint32_t width, uint32_t height);

    // Checks one frame: its pattern sequence number reads back and increases, its pixels (or
    // JPEG bytes) are exactly the pattern's, the driver's sequence increases. False with `error`
    // set on the first fault.
    bool check(const std::vector<uint8_t>& bytes, const FrameTimes& times, std::string* error);

    StreamSummary summary() const;
    // Writes the last frame checked as an RGB PNG.
    bool writePng(const std::string& path, std::string* error) const;

private:
    bool readSequence(const std::vector<uint8_t>& bytes, uint32_t* sequence) const;
    bool checkPixels(uint32_t sequence, const std::vector<uint8_t>& bytes,
                     std::string* mismatch) const;

    const StreamFormat mFormat;
    const uint32_t mWidth;
    const uint32_t mHeight;

    std::vector<uint32_t> mSequences;  // the pattern's, in arrival order
    std::vector<int64_t> mLatenciesUs;
    int64_t mFirstUs = 0;
    int64_t mLastUs = 0;
    bool mHaveDriverSequence = false;
    uint32_t mLastDriverSequence = 0;
    std::vector<uint8_t> mLastFrame;
};

}  // namespace uvcsim
