/*
 * Serves JPEG files from disk as an endless stream of camera frames. Opening collects the file
 * list once, and starting a stream fixes the size that the files must match. A frame request takes
 * the next index, loads that file and then either copies its bytes or decodes them to NV12. Two
 * one-entry caches, one for file bytes and one for decoded pixels, remember which index they hold,
 * so a single file is not read or decoded again for each frame.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <libyuv/planar_functions.h>
#include <pattern/Jpeg.h>

#include "Sources.h"

namespace uvcbridge::camera {

namespace {

// Larger files are not camera frames.
constexpr uintmax_t kMaxJpegFileSize = 64u << 20;

// Compares the extension in lower case, so "A.JPG" counts too. The lambda takes unsigned char
// because std::tolower is undefined for negative values.
bool isJpegName(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".jpg" || extension == ".jpeg";
}

bool readFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    std::error_code failure;
    uintmax_t size = std::filesystem::file_size(path, failure);
    if (failure) return fail(error, "cannot read " + path + ": " + failure.message());
    // Checked before the buffer is resized, so that a huge file cannot force a huge allocation.
    if (size > kMaxJpegFileSize)
        return fail(error, path + " is too large for a frame (" + std::to_string(size) + " bytes)");
    std::ifstream in(path, std::ios::binary);
    bytes->resize(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size));
    // The count is compared as well, because a file that shrank after its size was taken gives
    // fewer bytes than the buffer expects.
    if (!in || in.gcount() != static_cast<std::streamsize>(size))
        return fail(error, "cannot read " + path);
    return true;
}

// Plays JPEG files in a loop: as they are for MJPEG streams, decoded for NV12 streams. Every
// file must have the stream's size.
class JpegSource : public FrameSource {
public:
    bool open(const std::string& path, std::string* error) {
        namespace fs = std::filesystem;
        std::error_code failure;
        fs::file_status status = fs::status(path, failure);
        if (failure || !fs::exists(status))
            return fail(error, "cannot open " + path + ": " +
                                       (failure ? failure.message() : "no such file"));
        // A file named directly is taken whatever its extension; the name filter applies to
        // folders only.
        if (fs::is_regular_file(status)) {
            mFiles.push_back(path);
            return true;
        }
        if (!fs::is_directory(status)) return fail(error, path + " is no file or folder");
        for (fs::directory_iterator it(path, failure), end; !failure && it != end;
             it.increment(failure)) {
            if (it->is_regular_file(failure) && isJpegName(it->path()))
                mFiles.push_back(it->path().string());
        }
        if (failure) return fail(error, "cannot list " + path + ": " + failure.message());
        if (mFiles.empty()) return fail(error, "no *.jpg or *.jpeg files in " + path);
        // Folders are listed in no particular order, so sorting makes playback repeatable. The
        // order is by character, not by number: "10.jpg" plays before "2.jpg".
        std::sort(mFiles.begin(), mFiles.end());
        return true;
    }

    bool start(const StreamConfig& config, std::string* error) override {
        if (!checkStreamSize(config, error)) return false;
        if (!config.isNv12() && !config.isMjpeg())
            return fail(error, "JPEG files deliver NV12 or MJPG streams, not " + config.format);
        mConfig = config;
        mNext = 0;
        // A cached file was checked against the previous stream's size. Forgetting both caches
        // makes load() check it against the new one.
        mLoadedIndex = kNone;
        mDecodedIndex = kNone;
        // The first file is checked now, so that a wrong size shows before the first frame.
        return load(0, error);
    }

    bool nextNv12(uint32_t, uint8_t* y, size_t yStride, uint8_t* uv, size_t uvStride,
                  std::string* error) override {
        if (!mConfig.isNv12()) return fail(error, "the JPEG source is not started for NV12");
        // The position moves on before the file is loaded, so after a failure the next call tries
        // the following file.
        const size_t index = advance();
        // With one file the index stays 0, so it is decoded for the first frame and merely copied
        // for later ones.
        if (mDecodedIndex != index && !decode(index, error)) return false;
        const int w = static_cast<int>(mConfig.width), h = static_cast<int>(mConfig.height);
        // Chroma is halved in both directions, rounding up: a 5x3 frame has 2 chroma rows of 6
        // bytes.
        const int uvWidth = 2 * ((w + 1) / 2), uvHeight = (h + 1) / 2;
        libyuv::CopyPlane(mDecoded.data(), w, y, static_cast<int>(yStride), w, h);
        libyuv::CopyPlane(mDecoded.data() + size_t(w) * h, uvWidth, uv, static_cast<int>(uvStride),
                          uvWidth, uvHeight);
        return true;
    }

    ssize_t nextJpeg(uint32_t, uint8_t* out, size_t capacity, std::string* error) override {
        if (!mConfig.isMjpeg()) {
            fail(error, "the JPEG source is not started for MJPG");
            return -1;
        }
        const size_t index = advance();
        if (!load(index, error)) return -1;
        // A JPEG cut short would be unusable, so a file larger than the buffer is an error and
        // nothing is copied.
        if (mBytes.size() > capacity) {
            fail(error, mFiles[index] + " (" + std::to_string(mBytes.size()) +
                                " bytes) does not fit the " + std::to_string(capacity) +
                                " bytes of the buffer");
            return -1;
        }
        memcpy(out, mBytes.data(), mBytes.size());
        return static_cast<ssize_t>(mBytes.size());
    }

    bool deliversJpeg(const StreamConfig&) override { return true; }

    void stop() override {
        mConfig = StreamConfig();
        mBytes.clear();
        mDecoded.clear();
        mLoadedIndex = kNone;
        mDecodedIndex = kNone;
    }

private:
    // Marks an empty cache; no file index reaches this value.
    static constexpr size_t kNone = static_cast<size_t>(-1);

    // Returns the current position and steps on, wrapping at the end: three files play 0, 1, 2, 0.
    // The list must not be empty, or the modulo would divide by zero; open() fails when it finds
    // no file.
    size_t advance() {
        size_t index = mNext;
        mNext = (mNext + 1) % mFiles.size();
        return index;
    }

    // Reads file `index` into mBytes, unless it is there already, and checks that it is a JPEG
    // of the stream's size.
    bool load(size_t index, std::string* error) {
        if (mLoadedIndex == index) return true;
        // readFile() overwrites mBytes before the checks below, so the old index must go first.
        // Otherwise a failed load would leave it vouching for another file's bytes.
        mLoadedIndex = kNone;
        const std::string& path = mFiles[index];
        if (!readFile(path, &mBytes, error)) return false;
        uint32_t width = 0, height = 0;
        std::string why;
        if (!pattern::readJpegSize(mBytes.data(), mBytes.size(), &width, &height, &why))
            return fail(error, path + ": " + why);
        if (width != mConfig.width || height != mConfig.height)
            return fail(error, path + " is " + sizeText(width, height) + ", the stream is " +
                                       sizeText(mConfig.width, mConfig.height));
        mLoadedIndex = index;
        return true;
    }

    bool decode(size_t index, std::string* error) {
        // Cleared first for the same reason as in load(): a decode that fails halfway has already
        // changed mDecoded.
        mDecodedIndex = kNone;
        if (!load(index, error)) return false;
        const uint32_t w = mConfig.width, h = mConfig.height;
        const size_t uvWidth = 2 * size_t{(w + 1) / 2};
        // Luma plus interleaved chroma without padding: 4x4 takes 16 + 4 * 2 = 24 bytes.
        mDecoded.resize(size_t{w} * h + uvWidth * ((h + 1) / 2));
        std::string why;
        if (!pattern::decodeJpegNv12(mBytes.data(), mBytes.size(), w, h, mDecoded.data(), w,
                                     mDecoded.data() + size_t{w} * h, uvWidth, &why))
            return fail(error, mFiles[index] + ": " + why);
        mDecodedIndex = index;
        return true;
    }

    std::vector<std::string> mFiles;  // in playing order
    StreamConfig mConfig;
    size_t mNext = 0;
    std::vector<uint8_t> mBytes;  // file mLoadedIndex
    size_t mLoadedIndex = kNone;
    std::vector<uint8_t> mDecoded;  // NV12 of file mDecodedIndex, packed
    size_t mDecodedIndex = kNone;
};

}  // namespace

// Returns null with the reason in `error` when open() fails, so a source that is handed out has at
// least one file.
std::unique_ptr<FrameSource> makeJpegSource(const std::string& path, std::string* error) {
    auto source = std::make_unique<JpegSource>();
    if (!source->open(path, error)) return nullptr;
    return source;
}

}  // namespace uvcbridge::camera
