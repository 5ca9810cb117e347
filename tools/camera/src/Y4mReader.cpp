/*
 * Turns a Y4M file into a table of byte offsets, one for each complete frame, and serves frames
 * from it by index. The steps of open() depend on each other: the header line gives width and
 * height, these give the frame size, and the frame size lets indexFrames() step from one FRAME
 * line to the next. All reads go through readAt() with explicit offsets, so no file position is
 * shared between calls.
 */
#include "Y4mReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Sources.h"

namespace uvcbridge::camera {

namespace {

// The newline must fall within these limits, so a header line has at most 4095 characters before
// it.
constexpr size_t kMaxHeaderLine = 4096;
constexpr size_t kMaxFrameLine = 1024;
constexpr char kSignature[] = "YUV4MPEG2";
constexpr char kFrameMarker[] = "FRAME";
// The 8-bit 4:2:0 chroma tags; they differ only in where chroma is sited. No tag means 420jpeg.
constexpr const char* kChroma420[] = {"420jpeg", "420paldv", "420mpeg2", "420"};

// Runs of spaces give no empty fields, so parseHeader() can take each field's first character
// without a length check.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        if (end > start) fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

// Five digits keep the value to at most 99999, so std::stoul cannot throw; the digit test also
// refuses the signs and spaces that it would accept. `out` is written only on success.
bool parseDimension(const std::string& digits, uint32_t* out) {
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    uint32_t value = static_cast<uint32_t>(std::stoul(digits));
    if (value == 0 || value > kMaxFrameDimension) return false;
    *out = value;
    return true;
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
ssize_t readAt(int fd, uint8_t* out, size_t size, uint64_t offset) {
    // pread may return fewer bytes than asked for, so the loop goes on from `done`, and a call
    // interrupted by a signal is repeated.
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

Y4mReader::~Y4mReader() {
    // An open() that failed halfway leaves mFd set, so its file is closed here too.
    if (mFd >= 0) close(mFd);
}

bool Y4mReader::open(const std::string& path, std::string* error) {
    mPath = path;
    mFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (mFd < 0) return fail(error, "cannot open " + path + ": " + strerror(errno));
    struct stat status;
    if (fstat(mFd, &status) != 0 || !S_ISREG(status.st_mode))
        return fail(error, path + " is not a regular file");
    mFileSize = static_cast<uint64_t>(status.st_size);

    std::string header;
    bool complete = false;
    if (!readLine(0, kMaxHeaderLine, &header, &complete, error)) return false;
    if (!complete) return fail(error, path + " has no complete Y4M header line");
    if (!parseHeader(header, error)) return false;

    // Chroma sides round up: 5x3 gives 3 * 2 = 6 bytes for each chroma plane and 15 + 2 * 6 = 27
    // for the frame. Widening to size_t comes before the multiplication, and indexFrames() needs
    // the result.
    const size_t chroma = size_t{(mWidth + 1) / 2} * ((mHeight + 1) / 2);
    mFrameSize = size_t{mWidth} * mHeight + 2 * chroma;
    if (!indexFrames(header.size() + 1, error)) return false;
    if (mFrameOffsets.empty()) return fail(error, path + " holds no complete frame");
    return true;
}

bool Y4mReader::parseHeader(const std::string& line, std::string* error) {
    std::vector<std::string> fields = splitFields(line);
    if (fields.empty() || fields[0] != kSignature)
        return fail(error, mPath + " is not a Y4M file (no " + kSignature + " signature)");
    std::string chroma = kChroma420[0];
    bool haveWidth = false, haveHeight = false;
    for (size_t i = 1; i < fields.size(); ++i) {
        const std::string value = fields[i].substr(1);
        switch (fields[i][0]) {
            case 'W':
                haveWidth = parseDimension(value, &mWidth);
                if (!haveWidth) return fail(error, mPath + ": invalid Y4M width \"" + value + "\"");
                break;
            case 'H':
                haveHeight = parseDimension(value, &mHeight);
                if (!haveHeight)
                    return fail(error, mPath + ": invalid Y4M height \"" + value + "\"");
                break;
            case 'C':
                chroma = value;
                break;
            default:  // frame rate, interlacing, aspect and extensions do not change the pixels
                break;
        }
    }
    if (!haveWidth || !haveHeight) return fail(error, mPath + ": Y4M header without W and H");
    // The whole tag must match, so C420p10, with more than 8 bits a sample, is refused instead of
    // being read with a wrong frame size.
    if (std::find(std::begin(kChroma420), std::end(kChroma420), chroma) == std::end(kChroma420))
        return fail(error, mPath + ": Y4M chroma format C" + chroma +
                                   " is not supported; the file must be 8-bit 4:2:0 (C420, "
                                   "C420jpeg, C420mpeg2 or C420paldv)");
    return true;
}

bool Y4mReader::indexFrames(uint64_t offset, std::string* error) {
    while (offset < mFileSize) {
        std::string line;
        bool complete = false;
        if (!readLine(offset, kMaxFrameLine, &line, &complete, error)) return false;
        if (!complete) {
            // Without a newline, `line` holds all the bytes read. If they reach the end of the
            // file, the last frame was cut off in its header; if bytes remain, the limit was hit.
            if (offset + line.size() < mFileSize)
                return fail(error,
                            mPath + ": frame header too long at offset " + std::to_string(offset));
            mTruncated = true;
            break;
        }
        // Parameters may follow the marker after a space: "FRAME Ip" passes, "FRAMES" does not.
        if (line.compare(0, strlen(kFrameMarker), kFrameMarker) != 0 ||
            (line.size() > strlen(kFrameMarker) && line[strlen(kFrameMarker)] != ' '))
            return fail(error, mPath + ": no FRAME header for frame " +
                                       std::to_string(mFrameOffsets.size()) + " at offset " +
                                       std::to_string(offset));
        const uint64_t data = offset + line.size() + 1;
        // The newline lies inside the file, so `data` is at most mFileSize and the subtraction
        // cannot wrap. With 4x2 frames of 12 bytes, a bare FRAME line at offset 50 puts the data
        // at 56 and the next header at 68.
        if (mFileSize - data < mFrameSize) {
            mTruncated = true;
            break;
        }
        mFrameOffsets.push_back(data);
        offset = data + mFrameSize;
    }
    return true;
}

bool Y4mReader::readLine(uint64_t offset, size_t limit, std::string* line, bool* complete,
                         std::string* error) {
    // `offset` must not exceed mFileSize or the subtraction would wrap; open() passes 0 and
    // indexFrames() tests it first. An empty file yields an empty, incomplete line.
    std::vector<uint8_t> bytes(std::min<uint64_t>(limit, mFileSize - offset));
    ssize_t n = readAt(mFd, bytes.data(), bytes.size(), offset);
    if (n < 0) return fail(error, "cannot read " + mPath + ": " + strerror(errno));
    auto end = bytes.begin() + n;
    auto newline = std::find(bytes.begin(), end, '\n');
    *complete = newline != end;
    line->assign(bytes.begin(), newline);
    return true;
}

bool Y4mReader::readFrame(size_t index, uint8_t* i420, std::string* error) {
    if (index >= mFrameOffsets.size())
        return fail(error, mPath + " has no frame " + std::to_string(index));
    ssize_t n = readAt(mFd, i420, mFrameSize, mFrameOffsets[index]);
    if (n < 0) return fail(error, "cannot read " + mPath + ": " + strerror(errno));
    // A file that shrank since open() ends up here, with `i420` possibly partly overwritten.
    if (static_cast<size_t>(n) != mFrameSize)
        return fail(error, mPath + ": frame " + std::to_string(index) +
                                   " is cut short; the file changed while playing");
    return true;
}

}  // namespace uvcbridge::camera
