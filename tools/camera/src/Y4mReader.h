#pragma once

// Reads a YUV4MPEG2 (Y4M) file of 8-bit 4:2:0 frames.
//
// Opening parses the header and indexes every complete frame, so that a damaged file fails at
// once and a cut-off last frame is left out; frames are then read by index, never past the end
// of the file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace uvcbridge::camera {

class Y4mReader {
public:
    Y4mReader() = default;
    ~Y4mReader();
    Y4mReader(const Y4mReader&) = delete;
    Y4mReader& operator=(const Y4mReader&) = delete;

    bool open(const std::string& path, std::string* error);

    uint32_t width() const { return mWidth; }
    uint32_t height() const { return mHeight; }
    size_t frameCount() const { return mFrameOffsets.size(); }
    // Bytes of one I420 frame: the Y, U and V planes, each tightly packed.
    size_t frameSize() const { return mFrameSize; }
    // True when the file ends in an incomplete frame, which is not counted.
    bool truncated() const { return mTruncated; }

    // Reads frame `index` (below frameCount()) into `i420`, frameSize() bytes.
    bool readFrame(size_t index, uint8_t* i420, std::string* error);

private:
    bool parseHeader(const std::string& line, std::string* error);
    bool indexFrames(uint64_t offset, std::string* error);
    bool readLine(uint64_t offset, size_t limit, std::string* line, bool* complete,
                  std::string* error);

    std::string mPath;
    int mFd = -1;
    uint64_t mFileSize = 0;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    size_t mFrameSize = 0;
    bool mTruncated = false;
    std::vector<uint64_t> mFrameOffsets;  // where each frame's data starts
};

}  // namespace uvcbridge::camera
