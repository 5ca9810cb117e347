/*
 * uvcbridge-test-framecheck: checks a captured stream file of the real-kernel tests.
 *
 *   uvcbridge-test-framecheck --format YUYV|NV12|MJPG --size WxH [--pattern | --camera-pattern
 *                             [--jpeg-quality Q] [--brightness B] | --source-y4m Y4M]
 *                             [--in-order] [--restarts] [--ends-only] [--cut-tail]
 *                             [--min-frames N] FILE
 *   uvcbridge-test-framecheck --make-y4m N --size WxH Y4M
 *
 * --pattern: the frames are the stand-in gadget's; --camera-pattern: the camera client's test
 * pattern through the daemon (MJPEG encoded at quality Q, by default the pattern's), rendered at
 * the brightness B the host set on the camera (default 0); --in-order:
 * sequence numbers must rise; --restarts: the camera client may have been started again during
 * the capture, its numbers starting again; --ends-only: only the first and the last frame are
 * checked against the pattern, those between for their size; --cut-tail: the capture may end
 * inside a frame;
 * --source-y4m: the camera client played the raw recording Y4M (as --make-y4m writes it: pattern
 * frames 0 to N - 1) and encoded the MJPEG frames, which must decode near the recording's frames.
 * Prints one line, "frames=N first=S last=S reordered=R restarts=C mean-luma=L" (L of uncompressed
 * frames) or the first error, and exits 0 only when the file holds at least N (default 1) good
 * frames.
 */
#include "FrameCheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <pattern/TestPattern.h>
#include <pattern/Y4m.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace uvcbridge::test;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: uvcbridge-test-framecheck --format YUYV|NV12|MJPG --size WxH "
                 "[--pattern | --camera-pattern [--jpeg-quality Q] [--brightness B] | "
                 "--source-y4m Y4M] "
                 "[--in-order] [--restarts] [--ends-only] [--cut-tail] [--min-frames N] FILE\n"
                 "       uvcbridge-test-framecheck --make-y4m N --size WxH Y4M\n");
    return 2;
}

bool parseSize(const char* text, FrameFormat& format) {
    return std::sscanf(text, "%ux%u", &format.width, &format.height) == 2 && format.width > 0 &&
           format.height > 0;
}

/*
 * The frames of a 4:2:0 Y4M file of `format`'s size as packed NV12: its header line, then
 * each frame's line and I420 planes.
 */
bool readY4m(const char* path, const FrameFormat& format,
             std::vector<std::vector<uint8_t>>& frames) {
    std::ifstream in(path, std::ios::binary);
    std::string header;
    if (!std::getline(in, header) || header.rfind("YUV4MPEG2 ", 0) != 0) return false;
    std::istringstream fields(header);
    std::string field;
    uint32_t width = 0, height = 0;
    while (fields >> field) {
        if (field[0] == 'W')
            width = static_cast<uint32_t>(std::strtoul(field.c_str() + 1, nullptr, 10));
        else if (field[0] == 'H')
            height = static_cast<uint32_t>(std::strtoul(field.c_str() + 1, nullptr, 10));
    }
    if (width != format.width || height != format.height) return false;
    const size_t luma = size_t{width} * height;
    const size_t chroma = size_t{(width + 1) / 2} * ((height + 1) / 2);
    std::vector<uint8_t> i420(luma + 2 * chroma);
    std::string line;
    while (std::getline(in, line) && line.rfind("FRAME", 0) == 0) {
        if (!in.read(reinterpret_cast<char*>(i420.data()), std::streamsize(i420.size())))
            return false;
        std::vector<uint8_t> nv12(luma + 2 * chroma);
        std::copy(i420.begin(), i420.begin() + luma, nv12.begin());
        for (size_t i = 0; i < chroma; ++i) {
            nv12[luma + 2 * i] = i420[luma + i];
            nv12[luma + 2 * i + 1] = i420[luma + chroma + i];
        }
        frames.push_back(std::move(nv12));
    }
    return !frames.empty();
}

} /* namespace */

int main(int argc, char** argv) {
    FrameFormat format;
    StreamCheckOptions options;
    unsigned minFrames = 1;
    unsigned makeY4mFrames = 0;
    const char* sourceY4m = nullptr;
    std::vector<std::vector<uint8_t>> sourceFrames;
    const char* path = nullptr;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--format" && hasValue) {
            const auto code = parseFourcc(argv[++i]);
            if (!code) return usage();
            format.fourcc = *code;
        } else if (arg == "--size" && hasValue) {
            if (!parseSize(argv[++i], format)) return usage();
        } else if (arg == "--min-frames" && hasValue) {
            minFrames = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--pattern") {
            options.pattern = true;
        } else if (arg == "--camera-pattern") {
            options.cameraPattern = true;
        } else if (arg == "--jpeg-quality" && hasValue) {
            options.jpegQuality = std::atoi(argv[++i]);
            if (options.jpegQuality < 1 || options.jpegQuality > 100) return usage();
        } else if (arg == "--brightness" && hasValue) {
            options.brightness = std::atoi(argv[++i]);
            if (options.brightness < uvcbridge::pattern::kMinBrightness ||
                options.brightness > uvcbridge::pattern::kMaxBrightness)
                return usage();
        } else if (arg == "--source-y4m" && hasValue) {
            sourceY4m = argv[++i];
        } else if (arg == "--make-y4m" && hasValue) {
            makeY4mFrames = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
            if (makeY4mFrames == 0) return usage();
        } else if (arg == "--in-order") {
            options.inOrder = true;
        } else if (arg == "--restarts") {
            options.restarts = true;
        } else if (arg == "--ends-only") {
            options.endsOnly = true;
        } else if (arg == "--cut-tail") {
            options.tailMayBeCut = true;
        } else if (!path && arg[0] != '-') {
            path = argv[i];
        } else {
            return usage();
        }
    }
    if (makeY4mFrames) {
        std::string error;
        if (!path || !format.width ||
            !uvcbridge::pattern::writePatternY4m(path, makeY4mFrames, format.width, format.height,
                                                 30, &error)) {
            std::printf("%s\n", error.empty() ? "bad --make-y4m use" : error.c_str());
            return path && format.width ? 1 : usage();
        }
        return 0;
    }
    if (!path || !format.fourcc || !format.width ||
        int(options.pattern) + int(options.cameraPattern) + int(sourceY4m != nullptr) > 1)
        return usage();
    if (sourceY4m) {
        if (!readY4m(sourceY4m, format, sourceFrames)) {
            std::printf("%s: no 4:2:0 Y4M of %ux%u\n", sourceY4m, format.width, format.height);
            return 1;
        }
        options.sourceFrames = &sourceFrames;
    }

    /* Mapped, not read: a capture can be larger than the VM's free memory. */
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat info = {};
    if (fd < 0 || fstat(fd, &info) < 0) {
        std::printf("%s: cannot open\n", path);
        return 1;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    void* data = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    close(fd);
    if (data == MAP_FAILED) {
        std::printf("%s: cannot map\n", path);
        return 1;
    }

    const StreamCheck result =
            checkStream(format, static_cast<const uint8_t*>(data), size, options);
    if (data) munmap(data, size);
    if (!result.error.empty()) {
        std::printf("%s: %s (after %u good frames)\n", path, result.error.c_str(), result.frames);
        return 1;
    }
    std::printf("%s: frames=%u first=%u last=%u reordered=%u restarts=%u mean-luma=%.1f\n", path,
                result.frames, result.firstSequence, result.lastSequence, result.reordered,
                result.restarts, result.meanLuma);
    if (result.frames < minFrames) {
        std::printf("%s: fewer than %u frames\n", path, minFrames);
        return 1;
    }
    return 0;
}
