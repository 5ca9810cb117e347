#define LOG_TAG "UVC-Config"

#include "UvcConfig.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <log/log.h>

namespace android {

namespace {

// What configfs shows of an attribute: a regular file of at most a page. Anything else found
// under an attribute's name (a FIFO, a device, a directory, a larger file) is not one and is
// never read, so that a hand-made tree can neither block the poll thread nor exhaust memory.
constexpr size_t kMaxAttributeBytes = 4096;

struct Attribute {
    bool valid = true;  // false: something that is not an attribute, logged once
    std::string text;   // empty when the file is missing
};

Attribute notAnAttribute(const std::string& path, const char* why) {
    ALOGE("%s is not an attribute (%s)", path.c_str(), why);
    return {false, {}};
}

Attribute readAttribute(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {};  // missing: read as empty
    if (!S_ISREG(st.st_mode)) return notAnAttribute(path, "not a regular file");
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};
    // Checked again on what was opened: the entry may have been replaced since.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return notAnAttribute(path, "not a regular file");
    }
    Attribute attribute;
    char buffer[kMaxAttributeBytes + 1];
    size_t size = 0;
    while (size < sizeof(buffer)) {
        const ssize_t got = read(fd, buffer + size, sizeof(buffer) - size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size += static_cast<size_t>(got);
    }
    close(fd);
    if (size > kMaxAttributeBytes) return notAnAttribute(path, "larger than a page");
    attribute.text.assign(buffer, size);
    return attribute;
}

// The text of an attribute that is expected to be valid; what is not an attribute reads as empty.
std::string readAttributeText(const std::string& path) {
    return readAttribute(path).text;
}

// True when text, after leading white space, starts with a digit: the only form the kernel
// writes. Signs are refused so that "-1" cannot turn into a huge width.
bool startsWithDecimal(const std::string& text) {
    size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) pos++;
    return pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]));
}

// Decimal text to 32 bits, truncating as the kernel's own conversions do; anything else is 0.
uint32_t parseUnsigned(const std::string& text) {
    if (!startsWithDecimal(text)) return 0;
    return static_cast<uint32_t>(std::strtoull(text.c_str(), nullptr, 10));
}

int parseSigned(const std::string& text) {
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < INT_MIN) return INT_MIN;
    if (value > INT_MAX) return INT_MAX;
    return static_cast<int>(value);
}

uint32_t readUnsignedAttribute(const std::string& path) {
    return parseUnsigned(readAttributeText(path));
}

std::vector<uint32_t> parseIntervals(const std::string& text) {
    std::vector<uint32_t> intervals;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (startsWithDecimal(line)) intervals.push_back(parseUnsigned(line));
    }
    return intervals;
}

// DT_UNKNOWN comes from file systems that leave the type to stat.
bool isDirectory(const std::string& parent, const dirent* entry) {
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
    struct stat st;
    const std::string path = parent + "/" + entry->d_name;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t frameArea(const uvc_function_config_frame& frame) {
    return frame.width * frame.height;
}

// A kernel index attribute's text: 1 to 255, or 0 when missing or out of the 8-bit range.
uint8_t parseIndex(const std::string& text) {
    if (!startsWithDecimal(text)) return 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    return value <= UINT8_MAX ? static_cast<uint8_t>(value) : 0;
}

// bmControls as configfs lists it: one decimal byte per line, the lowest first.
uint32_t readControlBitmap(const std::string& path) {
    std::istringstream lines(readAttributeText(path));
    std::string line;
    uint32_t bits = 0;
    for (int byte = 0; byte < 4 && std::getline(lines, line); ++byte) {
        bits |= (parseUnsigned(line) & 0xFF) << (8 * byte);
    }
    return bits;
}

// One frame directory; false when one of its attributes is not an attribute (logged), and the
// frame is then left out.
bool readFrame(DIR* frameDir, const std::string& framePath, uvc_function_config_frame& frame) {
    frame = {0, 0, {}};
    while (const dirent* entry = readdir(frameDir)) {
        const std::string name = entry->d_name;
        if (name != "wWidth" && name != "wHeight" && name != "dwFrameInterval" &&
            name != "bFrameIndex") {
            continue;
        }
        const Attribute attribute = readAttribute(framePath + "/" + name);
        if (!attribute.valid) return false;
        if (name == "wWidth") {
            frame.width = parseUnsigned(attribute.text);
        } else if (name == "wHeight") {
            frame.height = parseUnsigned(attribute.text);
        } else if (name == "dwFrameInterval") {
            frame.intervals = parseIntervals(attribute.text);
        } else {
            frame.bFrameIndex = parseIndex(attribute.text);
        }
    }
    return true;
}

// The usable frames of one format directory, in listing order.
void parseStreamingConfig(const std::string& formatDir, uvc_function_config_format& format) {
    DIR* dir = opendir(formatDir.c_str());
    if (!dir) {
        ALOGE("opendir (%s) returned null: %s", formatDir.c_str(), strerror(errno));
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        if (!isDirectory(formatDir, entry)) continue;
        const std::string framePath = formatDir + "/" + entry->d_name;
        DIR* frameDir = opendir(framePath.c_str());
        if (!frameDir) {
            ALOGE("opendir returned null: %s", strerror(errno));
            continue;
        }
        uvc_function_config_frame frame;
        const bool valid = readFrame(frameDir, framePath, frame);
        closedir(frameDir);
        if (valid && frameArea(frame) != 0 && !frame.intervals.empty()) {
            format.frames.push_back(std::move(frame));
        }
    }
    closedir(dir);
}

// True when every entry carries a non-zero number of its own, none twice.
template <typename T>
bool hasKernelNumbers(const std::vector<T>& items, uint8_t T::*index) {
    bool seen[UINT8_MAX + 1] = {};
    for (const T& item : items) {
        const uint8_t number = item.*index;
        if (number == 0 || seen[number]) return false;
        seen[number] = true;
    }
    return true;
}

// Ordered by the kernel's numbers; without them in the order `fallback` gives (stable, so ties
// keep the listing order) and numbered from 1. The host names an entry by an 8-bit number, so
// at most 255 entries are kept.
template <typename T, typename Less>
void numberEntries(const std::string& dir, const char* what, std::vector<T>& items,
                   uint8_t T::*index, Less fallback) {
    if (hasKernelNumbers(items, index)) {
        std::stable_sort(items.begin(), items.end(),
                         [index](const T& l, const T& r) { return l.*index < r.*index; });
        return;
    }
    std::stable_sort(items.begin(), items.end(), fallback);
    if (items.size() > UvcConfig::kMaxFramesPerFormat) {
        ALOGW("%s: %zu %s, offering the first %zu", dir.c_str(), items.size(), what,
              UvcConfig::kMaxFramesPerFormat);
        items.resize(UvcConfig::kMaxFramesPerFormat);
    }
    for (size_t i = 0; i < items.size(); ++i) items[i].*index = static_cast<uint8_t>(i + 1);
}

// Where the entry the host names `number` is, or -1.
template <typename T>
int32_t positionOf(const std::vector<T>& items, uint8_t T::*index, int number) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].*index == number) return static_cast<int32_t>(i);
    }
    return -1;
}

enum class FormatKind { Uncompressed, Mjpeg };

struct FormatDir {
    std::string path;
    FormatKind kind;
};

std::string canonicalPath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return {};
    std::string result(resolved);
    free(resolved);
    return result;
}

// The format directories linked into the streaming header: uncompressed ones first, each kind in
// listing order. Links that lead anywhere else are ignored.
std::vector<FormatDir> linkedFormatDirs(const std::string& streamingDir) {
    const std::string roots[] = {canonicalPath(streamingDir + "/uncompressed"),
                                 canonicalPath(streamingDir + "/mjpeg")};
    std::vector<FormatDir> found[2];
    const std::string headerDir = streamingDir + "/header/h";
    DIR* dir = opendir(headerDir.c_str());
    if (!dir) return {};
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string target = canonicalPath(headerDir + "/" + name);
        const size_t slash = target.rfind('/');
        if (slash == std::string::npos) continue;
        const std::string parent = target.substr(0, slash);
        for (int kind = 0; kind < 2; ++kind) {
            if (roots[kind].empty() || parent != roots[kind]) continue;
            std::vector<FormatDir>& list = found[kind];
            auto same = [&](const FormatDir& d) { return d.path == target; };
            if (std::none_of(list.begin(), list.end(), same)) {
                list.push_back({target, static_cast<FormatKind>(kind)});
            }
        }
    }
    closedir(dir);
    std::vector<FormatDir> dirs = std::move(found[0]);
    dirs.insert(dirs.end(), found[1].begin(), found[1].end());
    return dirs;
}

// Zero when the GUID spells neither known code.
uint32_t fourccFromGuid(const std::string& guid) {
    if (guid.find("NV12") != std::string::npos) return V4L2_PIX_FMT_NV12;
    if (guid.find("YUY2") != std::string::npos) return V4L2_PIX_FMT_YUYV;
    return 0;
}

// One format directory as the host sees it; false when it offers nothing the daemon can serve.
bool readFormat(const FormatDir& dir, uvc_function_config_format& format) {
    parseStreamingConfig(dir.path, format);
    if (format.frames.empty()) return false;
    const Attribute index = readAttribute(dir.path + "/bFormatIndex");
    if (!index.valid) return false;
    if (dir.kind == FormatKind::Uncompressed) {
        const Attribute bitsPerPixel = readAttribute(dir.path + "/bBitsPerPixel");
        const Attribute guid =
                bitsPerPixel.valid ? readAttribute(dir.path + "/guidFormat") : Attribute{false, {}};
        if (!guid.valid) return false;
        format.bytes_per_pixel = static_cast<float>(parseSigned(bitsPerPixel.text) * 0.125);
        format.fourcc = fourccFromGuid(guid.text);
        if (format.fourcc == 0) {
            ALOGE("Unknown format found %s", guid.text.c_str());
            return false;
        }
    } else {
        format.fourcc = V4L2_PIX_FMT_MJPEG;
        format.bytes_per_pixel = 1.0f;
    }
    format.bFormatIndex = parseIndex(index.text);
    numberEntries(dir.path, "frames", format.frames, &uvc_function_config_frame::bFrameIndex,
                  [](const uvc_function_config_frame& l, const uvc_function_config_frame& r) {
                      return frameArea(l) < frameArea(r);
                  });
    return true;
}

// Truncated toward zero; bounded so that a hostile bits-per-pixel value cannot overflow the cast.
uint32_t maxVideoFrameSize(const uvc_function_config_format& format,
                           const uvc_function_config_frame& frame) {
    const float size = static_cast<float>(frameArea(frame)) * format.bytes_per_pixel;
    if (!(size > 0.0f)) return 0;
    if (size >= 4294967296.0f) return UINT32_MAX;
    return static_cast<uint32_t>(size);
}

// The interval of the frame's list nearest to `interval`, the shorter of two as near: the stream
// runs at a rate the frame offers, whatever the host asked (0 has no rate at all, and 1 or
// 0xFFFFFFFF no rate a camera keeps). A frame is read only with at least one interval.
uint32_t nearestInterval(const uvc_function_config_frame& frame, uint32_t interval) {
    uint32_t nearest = interval;
    uint32_t nearestDistance = UINT32_MAX;
    for (uint32_t offered : frame.intervals) {
        const uint32_t distance = offered > interval ? offered - interval : interval - offered;
        if (distance < nearestDistance || (distance == nearestDistance && offered < nearest)) {
            nearest = offered;
            nearestDistance = distance;
        }
    }
    return nearest;
}

std::string fourccName(uint32_t fourcc) {
    std::string name;
    for (int shift = 0; shift < 32; shift += 8) name += static_cast<char>((fourcc >> shift) & 0xff);
    return name;
}

}  // namespace

UvcConfig::UvcConfig(const std::string& functionDir)
    : streamingInterval(0),
      streamingMaxBurst(0),
      streamingMaxPacket(0),
      controlSelector(0),
      activeSlot(0),
      formatIndex{0, 0},
      frameIndex{0, 0},
      frameInterval{kDefaultFrameInterval, kDefaultFrameInterval},
      bcdUVC(0),
      mFunctionDir(functionDir) {
    buildDataStruct();
}

UvcConfig::~UvcConfig() = default;

std::string UvcConfig::attributePath(const std::string& suffix) const {
    return mFunctionDir + suffix;
}

bool UvcConfig::checkFunction(const std::string& functionDir) {
    return UvcConfig(functionDir).hasFormats();
}

void UvcConfig::buildDataStruct() {
    struct stat st;
    if (stat(mFunctionDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        ALOGE("The UVC function %s does not exist: --uvc-function (UVC_FUNCTION in gadget.conf) "
              "must name the gadget's function directory in configfs",
              mFunctionDir.c_str());
        return;
    }
    streamingInterval = readUnsignedAttribute(attributePath("/streaming_interval"));
    streamingMaxBurst = readUnsignedAttribute(attributePath("/streaming_maxburst"));
    streamingMaxPacket = readUnsignedAttribute(attributePath("/streaming_maxpacket"));
    bcdUVC = readUnsignedAttribute(attributePath("/control/header/h/bcdUVC"));
    const std::string camera = "/control/terminal/camera/default";
    const std::string processing = "/control/processing/default";
    cameraTerminal.id = parseIndex(readAttributeText(attributePath(camera + "/bTerminalID")));
    cameraTerminal.controls = readControlBitmap(attributePath(camera + "/bmControls"));
    processingUnit.id = parseIndex(readAttributeText(attributePath(processing + "/bUnitID")));
    processingUnit.controls = readControlBitmap(attributePath(processing + "/bmControls"));
    outputTerminalId = parseIndex(
            readAttributeText(attributePath("/control/terminal/output/default/bTerminalID")));

    std::vector<FormatDir> dirs = linkedFormatDirs(attributePath("/streaming"));
    if (dirs.empty()) {
        dirs = {{attributePath("/streaming/uncompressed/u"), FormatKind::Uncompressed},
                {attributePath("/streaming/mjpeg/m"), FormatKind::Mjpeg}};
    }
    for (const FormatDir& dir : dirs) {
        uvc_function_config_format format{0, 0.0f, {}};
        if (readFormat(dir, format)) formats.push_back(std::move(format));
    }
    // Without the kernel's numbers the directories' order (uncompressed first) stands.
    numberEntries(attributePath("/streaming"), "formats", formats,
                  &uvc_function_config_format::bFormatIndex,
                  [](const uvc_function_config_format&, const uvc_function_config_format&) {
                      return false;
                  });
    if (formats.empty()) {
        ALOGE("The UVC function %s offers the host no format (YUYV, NV12 or MJPEG frames linked "
              "into streaming/header/h): create it with uvc-gadget-setup, or give it formats",
              mFunctionDir.c_str());
    }
}

void UvcConfig::setControlSelector(int selector) {
    uvcbridge::MutexLocker lock(mLock);
    controlSelector = selector;
    if (selector == kProbeControl) {
        activeSlot = 0;
    } else if (selector == kCommitControl) {
        activeSlot = 1;
    } else {
        ALOGE("Unsupported control selector set: %d!", selector);
        activeSlot = 0;
    }
}

bool UvcConfig::setVideoStreamConfig(int formatIdx, int frameIdx, unsigned int interval) {
    uvcbridge::MutexLocker lock(mLock);
    const int32_t formatPos =
            positionOf(formats, &uvc_function_config_format::bFormatIndex, formatIdx);
    if (formatPos < 0) {
        ALOGE("Invalid format set: %d", formatIdx);
        return false;
    }
    const int32_t framePos = positionOf(formats[formatPos].frames,
                                        &uvc_function_config_frame::bFrameIndex, frameIdx);
    if (framePos < 0) {
        ALOGE("Invalid frameIndex(%d) for format(%d) set", frameIdx, formatIdx);
        return false;
    }
    const uvc_function_config_frame& frame = formats[formatPos].frames[framePos];
    const uint32_t offered = nearestInterval(frame, interval);
    if (offered != interval) {
        ALOGD("Frame interval %u is not offered for %ux%u; %u is the nearest", interval,
              frame.width, frame.height, offered);
    }
    formatIndex[activeSlot] = formatPos;
    frameIndex[activeSlot] = framePos;
    frameInterval[activeSlot] = offered;
    return true;
}

const uvc_function_config_format* UvcConfig::selectedFormat_l() const {
    const int32_t index = formatIndex[activeSlot];
    if (index < 0 || static_cast<size_t>(index) >= formats.size()) return nullptr;
    return &formats[index];
}

const uvc_function_config_frame* UvcConfig::selectedFrame_l() const {
    const uvc_function_config_format* format = selectedFormat_l();
    if (!format) return nullptr;
    const int32_t index = frameIndex[activeSlot];
    if (index < 0 || static_cast<size_t>(index) >= format->frames.size()) return nullptr;
    return &format->frames[index];
}

uint32_t UvcConfig::getWidth() const {
    return getActiveParams().width;
}

uint32_t UvcConfig::getHeight() const {
    return getActiveParams().height;
}

uint32_t UvcConfig::getFrameInterval() const {
    return getActiveParams().frameInterval;
}

uint32_t UvcConfig::getFormat() const {
    return getActiveParams().fourcc;
}

std::string UvcConfig::getFormatName() const {
    return getActiveParams().formatName;
}

UvcConfig::StreamParams UvcConfig::getActiveParams() const {
    uvcbridge::MutexLocker lock(mLock);
    StreamParams params;
    const uvc_function_config_format* format = selectedFormat_l();
    const uvc_function_config_frame* frame = selectedFrame_l();
    if (!format || !frame) return params;
    params.width = frame->width;
    params.height = frame->height;
    params.fourcc = format->fourcc;
    params.frameInterval = frameInterval[activeSlot];
    params.formatName = fourccName(format->fourcc);
    return params;
}

void UvcConfig::fillCtrl_l(uvc_streaming_control* ctrl, const uvc_function_config_frame* frame,
                           uint32_t interval) const {
    const uvc_function_config_format* format = selectedFormat_l();
    memset(ctrl, 0, sizeof(*ctrl));
    ctrl->bmHint = htole16(1);
    ctrl->bFormatIndex = format ? format->bFormatIndex : 0;
    if (format && frame) {
        ctrl->bFrameIndex = frame->bFrameIndex;
        ctrl->dwFrameInterval = htole32(interval);
        ctrl->dwMaxVideoFrameSize = htole32(maxVideoFrameSize(*format, *frame));
    }
    ctrl->dwMaxPayloadTransferSize = htole32(streamingMaxPacket);
    ctrl->bmFramingInfo = 3;
    ctrl->bPreferedVersion = 1;
    ctrl->bMinVersion = 0;
    ctrl->bMaxVersion = 1;
}

void UvcConfig::fillMinCtrl(uvc_streaming_control* ctrl) const {
    uvcbridge::MutexLocker lock(mLock);
    const uvc_function_config_format* format = selectedFormat_l();
    if (!format || format->frames.empty()) {
        fillCtrl_l(ctrl, nullptr, 0);
        return;
    }
    const uvc_function_config_frame& first = format->frames.front();
    fillCtrl_l(ctrl, &first, first.intervals.empty() ? 0 : first.intervals.back());
}

void UvcConfig::fillDefaultCtrl(uvc_streaming_control* ctrl) const {
    fillMinCtrl(ctrl);
}

void UvcConfig::fillMaxCtrl(uvc_streaming_control* ctrl) const {
    uvcbridge::MutexLocker lock(mLock);
    const uvc_function_config_format* format = selectedFormat_l();
    if (!format || format->frames.empty()) {
        fillCtrl_l(ctrl, nullptr, 0);
        return;
    }
    const uvc_function_config_frame& last = format->frames.back();
    fillCtrl_l(ctrl, &last, last.intervals.empty() ? 0 : last.intervals.front());
}

void UvcConfig::fillCurCtrl(uvc_streaming_control* ctrl) const {
    uvcbridge::MutexLocker lock(mLock);
    fillCtrl_l(ctrl, selectedFrame_l(), frameInterval[activeSlot]);
}

std::string UvcConfig::ctrlValsToString(const uvc_streaming_control* ctrl) {
    return "bmHint: " + std::to_string(le16toh(ctrl->bmHint)) +
           " bFormatIndex: " + std::to_string(ctrl->bFormatIndex) +
           " bFrameIndex: " + std::to_string(ctrl->bFrameIndex) +
           " dwFrameInterval: " + std::to_string(le32toh(ctrl->dwFrameInterval)) +
           " dwMaxVideoFrameSize: " + std::to_string(le32toh(ctrl->dwMaxVideoFrameSize)) +
           " dwMaxPayloadTransferSize: " + std::to_string(le32toh(ctrl->dwMaxPayloadTransferSize)) +
           " bmFrameInfo: " + std::to_string(ctrl->bmFramingInfo) +
           " bPreferedVersion: " + std::to_string(ctrl->bPreferedVersion) +
           " bMaxVersion: " + std::to_string(ctrl->bMaxVersion);
}

}  // namespace android
