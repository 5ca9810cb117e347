// The UVC configuration read from a generated configfs function tree (formats under any names,
// linked into the streaming header or not, index attributes, GUIDs, numbers and odd texts), then
// the host's probe and commit choices on it: nothing may read outside what was read, and every
// answer describes a format and frame that exist.
//
// Input: the tree's description, then the host's choices (see buildTree and negotiate).

#include <dirent.h>
#include <fcntl.h>
#include <linux/usb/video.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "UvcConfig.h"

namespace {

using uvcfuzz::FuzzInput;

const char* const kNumbers[] = {"0\n",
                                "1\n",
                                "2\n",
                                "16\n",
                                "12\n",
                                "255\n",
                                "256\n",
                                "272\n",
                                "336\n",
                                "640\n",
                                "480\n",
                                "1024\n",
                                "3072\n",
                                "333333\n",
                                "666666\n",
                                "4294967295\n",
                                "4294967296\n",
                                "-1\n",
                                " 7\n",
                                "x\n",
                                "99999999999999999999\n",
                                ""};
const char* const kGuidCodes[] = {"YUY2", "NV12", "MJPG", "I420", "YUYV"};
const char* const kFormatNames[] = {"u", "m", "yuyv", "nv12", "mjpeg", "n", "u.1", ".hidden"};
const char* const kFrameNames[] = {"640x480", "1280x720", "360p", "f", "1920x1080", "f2"};

std::string guidText(FuzzInput& in) {
    static const char kSuffix[] = "\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71";
    if (in.flag()) return in.text(20);
    return std::string(in.pick(kGuidCodes)) + std::string(kSuffix, sizeof(kSuffix) - 1);
}

// A number from the table most of the time, else any short text.
std::string attributeText(FuzzInput& in) {
    if (in.byte() < 224) return in.pick(kNumbers);
    return in.text(24);
}

// Plain system calls: the tree is rebuilt for every input, and that dominates the run time.
void makeDir(const std::string& path) {
    ::mkdir(path.c_str(), 0755);
}

void write(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    FUZZ_CHECK(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
    ::close(fd);
}

// Writes the attribute with a generated text, or leaves it out.
void maybeWrite(FuzzInput& in, const std::string& path) {
    if (in.byte() < 200) write(path, attributeText(in));
}

void removeTree(const std::string& path);

// Removes everything below `path`.
void clearDir(const std::string& path) {
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            if (entry->d_type == DT_DIR) {
                removeTree(child);
            } else {
                ::unlink(child.c_str());
            }
        }
        ::closedir(dir);
    }
}

void removeTree(const std::string& path) {
    clearDir(path);
    ::rmdir(path.c_str());
}

void buildFrame(FuzzInput& in, const std::string& formatDir) {
    const std::string dir = formatDir + "/" + in.pick(kFrameNames);
    makeDir(dir);
    maybeWrite(in, dir + "/wWidth");
    maybeWrite(in, dir + "/wHeight");
    maybeWrite(in, dir + "/bFrameIndex");
    std::string intervals;
    for (size_t n = in.below(4); n > 0; --n) intervals += attributeText(in);
    if (in.flag()) write(dir + "/dwFrameInterval", intervals);
}

void buildFormat(FuzzInput& in, const std::string& function) {
    const std::string kind = in.flag() ? "mjpeg" : "uncompressed";
    const std::string name = in.pick(kFormatNames);
    const std::string dir = function + "/streaming/" + kind + "/" + name;
    makeDir(dir);
    maybeWrite(in, dir + "/bFormatIndex");
    if (kind == "uncompressed") {
        if (in.byte() < 220) write(dir + "/guidFormat", guidText(in));
        maybeWrite(in, dir + "/bBitsPerPixel");
    }
    for (size_t n = in.below(3); n > 0; --n) buildFrame(in, dir);
    if (in.byte() < 200) {
        const std::string target = "../../" + kind + "/" + name;
        ::symlink(target.c_str(), (function + "/streaming/header/h/" + name).c_str());
    }
}

// The directories every function has; they stay from one input to the next.
void makeSkeleton(const std::string& function) {
    for (const char* dir :
         {"", "/control", "/control/header", "/control/header/h", "/streaming", "/streaming/header",
          "/streaming/header/h", "/streaming/uncompressed", "/streaming/mjpeg"}) {
        makeDir(function + dir);
    }
}

// The function directory as the kernel lays it out, with generated attributes and formats.
void buildTree(FuzzInput& in, const std::string& function) {
    for (const char* dir : {"/streaming/uncompressed", "/streaming/mjpeg", "/streaming/header/h"})
        clearDir(function + dir);
    for (const char* file : {"/streaming_maxpacket", "/streaming_interval", "/streaming_maxburst",
                             "/control/header/h/bcdUVC"})
        ::unlink((function + file).c_str());
    maybeWrite(in, function + "/streaming_maxpacket");
    maybeWrite(in, function + "/streaming_interval");
    maybeWrite(in, function + "/streaming_maxburst");
    maybeWrite(in, function + "/control/header/h/bcdUVC");
    for (size_t n = in.below(3); n > 0; --n) buildFormat(in, function);
}

const android::uvc_function_config_format* formatNumbered(const android::UvcConfig& config,
                                                          uint8_t index) {
    for (const auto& format : config.formats) {
        if (format.bFormatIndex == index) return &format;
    }
    return nullptr;
}

// The numbers a control record carries name a format and a frame the host was offered.
void checkCtrl(const android::UvcConfig& config, const uvc_streaming_control& ctrl) {
    android::UvcConfig::ctrlValsToString(&ctrl);
    if (ctrl.bFormatIndex == 0) return;
    const auto* format = formatNumbered(config, ctrl.bFormatIndex);
    FUZZ_CHECK(format != nullptr);
    if (ctrl.bFrameIndex == 0) return;
    bool named = false;
    for (const auto& frame : format->frames) named |= frame.bFrameIndex == ctrl.bFrameIndex;
    FUZZ_CHECK(named);
}

// Every format and frame has its own number, frames in ascending order.
void checkNumbering(const android::UvcConfig& config) {
    for (const auto& format : config.formats) {
        FUZZ_CHECK(format.bFormatIndex != 0);
        FUZZ_CHECK(formatNumbered(config, format.bFormatIndex) == &format);
        FUZZ_CHECK(!format.frames.empty());
        FUZZ_CHECK(format.frames.size() <= android::UvcConfig::kMaxFramesPerFormat);
        for (size_t i = 0; i < format.frames.size(); ++i) {
            FUZZ_CHECK(format.frames[i].bFrameIndex != 0);
            if (i > 0) FUZZ_CHECK(format.frames[i - 1].bFrameIndex < format.frames[i].bFrameIndex);
        }
    }
}

void negotiate(FuzzInput& in, android::UvcConfig& config) {
    for (size_t step = in.below(8); step > 0; --step) {
        const int selector = in.pick(
                {android::UvcConfig::kProbeControl, android::UvcConfig::kCommitControl, 0, 3});
        config.setControlSelector(selector);
        config.setVideoStreamConfig(static_cast<int8_t>(in.byte()), static_cast<int8_t>(in.byte()),
                                    in.integer<uint32_t>());
        uvc_streaming_control ctrl;
        config.fillMinCtrl(&ctrl);
        checkCtrl(config, ctrl);
        config.fillMaxCtrl(&ctrl);
        checkCtrl(config, ctrl);
        config.fillDefaultCtrl(&ctrl);
        checkCtrl(config, ctrl);
        config.fillCurCtrl(&ctrl);
        checkCtrl(config, ctrl);
        const android::UvcConfig::StreamParams params = config.getActiveParams();
        FUZZ_CHECK(params.formatName.empty() || params.formatName.size() == 4);
    }
}

// Where the trees are written: memory when the machine has it, for speed.
struct TreeRoot {
    TreeRoot() {
        uvcfuzz::quietLogs();
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path = std::string(base) + "/uvcbridge-fuzz-configfs." + std::to_string(::getpid());
        makeDir(path);
        makeSkeleton(function());
    }
    ~TreeRoot() { removeTree(path); }
    std::string function() const { return path + "/uvc.0"; }
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TreeRoot root;
    FuzzInput in(data, size);
    const std::string function = root.function();
    buildTree(in, function);

    android::UvcConfig config(function);
    checkNumbering(config);
    negotiate(in, config);
    return 0;
}
