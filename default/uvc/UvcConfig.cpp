#define LOG_TAG "UVC-Config"

#include "UvcConfig.h"

#include <dirent.h>
#include <endian.h>
#include <linux/videodev2.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <log/log.h>

namespace android {

namespace {

// configfs attributes are plain files; one that cannot be opened reads as empty.
std::string readAttributeText(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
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

uint32_t frameArea(const uvc_function_config_frame& frame) { return frame.width * frame.height; }

uvc_function_config_frame readFrame(DIR* frameDir, const std::string& framePath) {
    uvc_function_config_frame frame{0, 0, {}};
    while (const dirent* entry = readdir(frameDir)) {
        const std::string name = entry->d_name;
        const std::string path = framePath + "/" + name;
        if (name == "wWidth") {
            frame.width = readUnsignedAttribute(path);
        } else if (name == "wHeight") {
            frame.height = readUnsignedAttribute(path);
        } else if (name == "dwFrameInterval") {
            frame.intervals = parseIntervals(readAttributeText(path));
        }
    }
    return frame;
}

// After every frame of smaller or equal area, so equal areas keep the listing order.
void insertByArea(std::vector<uvc_function_config_frame>& frames,
                  uvc_function_config_frame frame) {
    auto pos = frames.begin();
    while (pos != frames.end() && frameArea(*pos) <= frameArea(frame)) ++pos;
    frames.insert(pos, std::move(frame));
}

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
        uvc_function_config_frame frame = readFrame(frameDir, framePath);
        closedir(frameDir);
        if (frameArea(frame) != 0 && !frame.intervals.empty()) {
            insertByArea(format.frames, std::move(frame));
        }
    }
    closedir(dir);
}

// The host addresses frames by an 8-bit bFrameIndex; frames it cannot name are not offered.
void limitFrameCount(const std::string& formatDir, uvc_function_config_format& format) {
    if (format.frames.size() <= UvcConfig::kMaxFramesPerFormat) return;
    ALOGW("%s: %zu frames, offering the smallest %zu", formatDir.c_str(), format.frames.size(),
          UvcConfig::kMaxFramesPerFormat);
    format.frames.resize(UvcConfig::kMaxFramesPerFormat);
}

// Zero when the GUID spells neither known code.
uint32_t fourccFromGuid(const std::string& guid) {
    if (guid.find("NV12") != std::string::npos) return V4L2_PIX_FMT_NV12;
    if (guid.find("YUY2") != std::string::npos) return V4L2_PIX_FMT_YUYV;
    return 0;
}

// Truncated toward zero; bounded so that a hostile bits-per-pixel value cannot overflow the cast.
uint32_t maxVideoFrameSize(const uvc_function_config_format& format,
                           const uvc_function_config_frame& frame) {
    const float size = static_cast<float>(frameArea(frame)) * format.bytes_per_pixel;
    if (!(size > 0.0f)) return 0;
    if (size >= 4294967296.0f) return UINT32_MAX;
    return static_cast<uint32_t>(size);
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

void UvcConfig::buildDataStruct() {
    streamingInterval = readUnsignedAttribute(attributePath("/streaming_interval"));
    streamingMaxBurst = readUnsignedAttribute(attributePath("/streaming_maxburst"));
    streamingMaxPacket = readUnsignedAttribute(attributePath("/streaming_maxpacket"));
    bcdUVC = readUnsignedAttribute(attributePath("/control/header/h/bcdUVC"));

    const std::string uncompressedDir = attributePath("/streaming/uncompressed/u");
    uvc_function_config_format uncompressed{0, 0.0f, {}};
    parseStreamingConfig(uncompressedDir, uncompressed);
    if (!uncompressed.frames.empty()) {
        const int bitsPerPixel = parseSigned(readAttributeText(uncompressedDir + "/bBitsPerPixel"));
        uncompressed.bytes_per_pixel = static_cast<float>(bitsPerPixel * 0.125);
        const std::string guid = readAttributeText(uncompressedDir + "/guidFormat");
        uncompressed.fourcc = fourccFromGuid(guid);
        if (uncompressed.fourcc == 0) {
            ALOGE("Unknown format found %s", guid.c_str());
        } else {
            limitFrameCount(uncompressedDir, uncompressed);
            formats.push_back(std::move(uncompressed));
        }
    }

    const std::string mjpegDir = attributePath("/streaming/mjpeg/m");
    uvc_function_config_format mjpeg{0, 0.0f, {}};
    parseStreamingConfig(mjpegDir, mjpeg);
    if (!mjpeg.frames.empty()) {
        mjpeg.fourcc = V4L2_PIX_FMT_MJPEG;
        mjpeg.bytes_per_pixel = 1.0f;
        limitFrameCount(mjpegDir, mjpeg);
        formats.push_back(std::move(mjpeg));
    }
}

void UvcConfig::setControlSelector(int selector) {
    std::lock_guard<std::mutex> lock(mLock);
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
    std::lock_guard<std::mutex> lock(mLock);
    if (formatIdx < 1 || static_cast<size_t>(formatIdx) > formats.size()) {
        ALOGE("Invalid format set: %d", formatIdx);
        return false;
    }
    const uvc_function_config_format& format = formats[formatIdx - 1];
    if (frameIdx < 1 || static_cast<size_t>(frameIdx) > format.frames.size()) {
        ALOGE("Invalid frameIndex(%d) for format(%d) set", frameIdx, formatIdx);
        return false;
    }
    formatIndex[activeSlot] = formatIdx - 1;
    frameIndex[activeSlot] = frameIdx - 1;
    frameInterval[activeSlot] = interval;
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
    std::lock_guard<std::mutex> lock(mLock);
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
                           uint8_t frameIndexOneBased, uint32_t interval) const {
    const uvc_function_config_format* format = selectedFormat_l();
    memset(ctrl, 0, sizeof(*ctrl));
    ctrl->bmHint = htole16(1);
    ctrl->bFormatIndex = format ? static_cast<uint8_t>(formatIndex[activeSlot] + 1) : 0;
    if (format && frame) {
        ctrl->bFrameIndex = frameIndexOneBased;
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
    std::lock_guard<std::mutex> lock(mLock);
    const uvc_function_config_format* format = selectedFormat_l();
    if (!format || format->frames.empty()) {
        fillCtrl_l(ctrl, nullptr, 0, 0);
        return;
    }
    const uvc_function_config_frame& first = format->frames.front();
    fillCtrl_l(ctrl, &first, 1, first.intervals.empty() ? 0 : first.intervals.back());
}

void UvcConfig::fillDefaultCtrl(uvc_streaming_control* ctrl) const {
    fillMinCtrl(ctrl);
}

void UvcConfig::fillMaxCtrl(uvc_streaming_control* ctrl) const {
    std::lock_guard<std::mutex> lock(mLock);
    const uvc_function_config_format* format = selectedFormat_l();
    if (!format || format->frames.empty()) {
        fillCtrl_l(ctrl, nullptr, 0, 0);
        return;
    }
    const uvc_function_config_frame& last = format->frames.back();
    fillCtrl_l(ctrl, &last, static_cast<uint8_t>(format->frames.size()),
               last.intervals.empty() ? 0 : last.intervals.front());
}

void UvcConfig::fillCurCtrl(uvc_streaming_control* ctrl) const {
    std::lock_guard<std::mutex> lock(mLock);
    fillCtrl_l(ctrl, selectedFrame_l(), static_cast<uint8_t>(frameIndex[activeSlot] + 1),
               frameInterval[activeSlot]);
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
