// The host's own reading of the gadget function's configfs tree: what its descriptors announce.

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <linux/videodev2.h>

#include <uvcemu/UsbHost.h>

namespace uvcemu {

namespace {

// Binary mode matters for guidFormat, whose content is raw bytes. An empty file still succeeds,
// with empty text.
bool readText(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// strtoul stops at the first character that is not a digit, so the newline ending an attribute is
// accepted: "640\n" gives 640. Text without a number fails, and then `value` is left as it was.
bool parseNumber(const std::string& text, uint32_t* value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it, so an older error would look like a
    // failure here.
    errno = 0;
    const unsigned long parsed = strtoul(begin, &end, 10);
    if (end == begin || errno != 0 || parsed > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(parsed);
    return true;
}

bool readNumber(const std::string& path, uint32_t* value) {
    std::string text;
    return readText(path, &text) && parseNumber(text, value);
}

// One interval per line: "333333\n666666\n" gives two entries in that order. Lines that do not
// parse are skipped, and an unreadable file gives an empty list.
std::vector<uint32_t> readIntervals(const std::string& path) {
    std::vector<uint32_t> intervals;
    std::string text;
    if (!readText(path, &text)) return intervals;
    std::istringstream lines(text);
    std::string line;
    uint32_t value = 0;
    while (std::getline(lines, line))
        if (parseNumber(line, &value)) intervals.push_back(value);
    return intervals;
}

// bmControls as configfs lists it, one byte per line; a unit without its number has none.
ControlUnitDescription readUnit(const std::string& dir, const char* idName) {
    ControlUnitDescription unit;
    uint32_t id = 0;
    std::string text;
    if (!readNumber(dir + "/" + idName, &id) || id == 0 || id > 255 ||
        !readText(dir + "/bmControls", &text))
        return unit;
    unit.id = static_cast<uint8_t>(id);
    std::istringstream lines(text);
    std::string line;
    uint32_t byte = 0;
    for (int i = 0; i < 4 && std::getline(lines, line); ++i)
        if (parseNumber(line, &byte)) unit.controls |= (byte & 0xFF) << (8 * i);
    return unit;
}

// Names come in directory order, which is unspecified, so callers sort them or place them by
// index. Symbolic links and attribute files are left out, and a missing directory gives an empty
// list.
std::vector<std::string> subdirectories(const std::string& dir) {
    std::vector<std::string> names;
    DIR* listing = opendir(dir.c_str());
    if (!listing) return names;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (entry->d_type == DT_DIR && name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
    return names;
}

// A frame is announced when it has a size and at least one interval; the descriptors list them
// from the smallest area up.
std::vector<FrameDescription> readFrames(const std::string& formatDir) {
    std::vector<FrameDescription> frames;
    for (const std::string& name : subdirectories(formatDir)) {
        const std::string dir = formatDir + "/" + name + "/";
        FrameDescription frame;
        if (!readNumber(dir + "wWidth", &frame.width) ||
            !readNumber(dir + "wHeight", &frame.height))
            continue;
        frame.intervals = readIntervals(dir + "dwFrameInterval");
        // The product is taken in 64 bits: in 32 bits 65536 x 65536 would wrap to 0 and the frame
        // would be dropped.
        if (uint64_t(frame.width) * frame.height == 0 || frame.intervals.empty()) continue;
        frames.push_back(std::move(frame));
    }
    // Frames of equal area, such as 640x360 and 360x640, keep their directory order.
    std::stable_sort(frames.begin(), frames.end(),
                     [](const FrameDescription& a, const FrameDescription& b) {
                         return uint64_t(a.width) * a.height < uint64_t(b.width) * b.height;
                     });
    return frames;
}

// The fourcc of an uncompressed format's GUID, or 0 when it is neither YUY2 nor NV12.
uint32_t uncompressedFourcc(const std::string& dir) {
    std::string guid;
    if (!readText(dir + "/guidFormat", &guid) || guid.size() < 4) return 0;
    const std::string code = guid.substr(0, 4);
    if (code == "YUY2") return V4L2_PIX_FMT_YUYV;
    if (code == "NV12") return V4L2_PIX_FMT_NV12;
    return 0;
}

// Fails unless the format has a known fourcc, a bit depth and at least one usable frame;
// readFunctionDescription() then leaves it out.
bool readUncompressed(const std::string& dir, FormatDescription* format) {
    format->fourcc = uncompressedFourcc(dir);
    if (format->fourcc == 0) return false;
    if (!readNumber(dir + "/bBitsPerPixel", &format->bitsPerPixel)) return false;
    format->frames = readFrames(dir);
    return !format->frames.empty();
}

// Entries of `dir` in the order of their number attribute `indexName`, as the kernel numbers them;
// false unless each has one and they run 1, 2, ... without a gap.
bool numberedEntries(const std::string& dir, const std::vector<std::string>& names,
                     const char* indexName, std::vector<std::string>* ordered) {
    // One slot per name. An index must lie in 1..n and hit an empty slot, so n successes fill the
    // slots without a gap. With three names, 3, 1, 2 passes; 1, 1, 3 fails on the repeat, and 1,
    // 2, 4 fails because 4 exceeds 3.
    std::vector<std::string> slots(names.size());
    for (const std::string& name : names) {
        uint32_t index = 0;
        if (!readNumber(dir + "/" + name + "/" + indexName, &index) || index < 1 ||
            index > names.size() || !slots[index - 1].empty())
            return false;
        slots[index - 1] = dir + "/" + name;
    }
    *ordered = std::move(slots);
    return true;
}

// The kernel's descriptors of a linked function: every format linked into the streaming header
// by its bFormatIndex (one with an unknown GUID too, with fourcc 0), every frame by its
// bFrameIndex. False when the tree is not linked that way.
bool readLinkedFormats(const std::string& functionDir, std::vector<FormatDescription>* formats) {
    const std::string header = functionDir + "/streaming/header/h";
    std::vector<std::string> links;
    if (DIR* listing = opendir(header.c_str())) {
        while (const dirent* entry = readdir(listing))
            if (entry->d_type == DT_LNK) links.push_back(entry->d_name);
        closedir(listing);
    }
    std::vector<std::string> formatDirs;
    // The index is read through each link, so it comes from the format's own directory. A header
    // without links returns false, which sends the caller to the unlinked reading.
    if (links.empty() || !numberedEntries(header, links, "bFormatIndex", &formatDirs)) return false;
    for (const std::string& dir : formatDirs) {
        std::vector<std::string> frameDirs;
        // A linked format without frame directories passes here and is listed with no frames.
        if (!numberedEntries(dir, subdirectories(dir), "bFrameIndex", &frameDirs)) return false;
        FormatDescription format;
        std::error_code ec;
        // canonical() follows the link to the real directory, whose parent names the kind: a
        // target of streaming/mjpeg/m gives "mjpeg". On an error it returns an empty path, and the
        // format counts as uncompressed.
        format.compressed = std::filesystem::canonical(dir, ec).parent_path().filename() == "mjpeg";
        if (format.compressed) {
            format.fourcc = V4L2_PIX_FMT_MJPEG;
        } else {
            format.fourcc = uncompressedFourcc(dir);
            // A failed read leaves the field's default and keeps the format, unlike
            // readUncompressed(), which rejects it. The frame attributes below are treated the
            // same way.
            readNumber(dir + "/bBitsPerPixel", &format.bitsPerPixel);
        }
        for (const std::string& frameDir : frameDirs) {
            FrameDescription frame;
            readNumber(frameDir + "/wWidth", &frame.width);
            readNumber(frameDir + "/wHeight", &frame.height);
            frame.intervals = readIntervals(frameDir + "/dwFrameInterval");
            format.frames.push_back(std::move(frame));
        }
        formats->push_back(std::move(format));
    }
    return true;
}

}  // namespace

// Compressed formats are allowed one byte per pixel, others their bit depth: 640x360 gives 230400
// bytes compressed, 460800 at 16 bits and 345600 at 12 bits.
uint32_t FormatDescription::maxVideoFrameSize(const FrameDescription& frame) const {
    const uint64_t pixels = uint64_t(frame.width) * frame.height;
    return static_cast<uint32_t>(compressed ? pixels : pixels * bitsPerPixel / 8);
}

// The length of the UVC probe and commit control grew with the specification: 0x0100 gives 26
// bytes, 0x0110 gives 34 and 0x0150 gives 48.
uint16_t FunctionDescription::streamingControlSize() const {
    if (bcdUVC < 0x0110) return 26;
    if (bcdUVC < 0x0150) return 34;
    return 48;
}

// `out` is written only on success and `error` only on failure. A missing unit is no failure; it
// stays at its defaults.
bool readFunctionDescription(const std::string& functionDir, FunctionDescription* out,
                             std::string* error) {
    FunctionDescription function;
    // The attributes are decimal text, bcdUVC too: version 0x0110 is read from "272".
    if (!readNumber(functionDir + "/streaming_maxpacket", &function.maxPacket) ||
        !readNumber(functionDir + "/control/header/h/bcdUVC", &function.bcdUVC)) {
        *error = "no streaming_maxpacket or bcdUVC under " + functionDir;
        return false;
    }
    function.cameraTerminal =
            readUnit(functionDir + "/control/terminal/camera/default", "bTerminalID");
    function.processingUnit = readUnit(functionDir + "/control/processing/default", "bUnitID");

    // A linked tree is taken with the kernel's own numbering. Otherwise the formats come from the
    // fixed directories u and m, the uncompressed one first.
    if (readLinkedFormats(functionDir, &function.formats)) {
        *out = std::move(function);
        return true;
    }
    FormatDescription uncompressed;
    if (readUncompressed(functionDir + "/streaming/uncompressed/u", &uncompressed))
        function.formats.push_back(std::move(uncompressed));

    FormatDescription mjpeg;
    mjpeg.compressed = true;
    mjpeg.fourcc = V4L2_PIX_FMT_MJPEG;
    mjpeg.frames = readFrames(functionDir + "/streaming/mjpeg/m");
    if (!mjpeg.frames.empty()) function.formats.push_back(std::move(mjpeg));

    if (function.formats.empty()) {
        *error = "no usable format under " + functionDir;
        return false;
    }
    *out = std::move(function);
    return true;
}

}  // namespace uvcemu
