#pragma once

// Writes a UVC gadget function's configfs tree as the kernel's usb_f_uvc presents it, for
// everything that reads the function's formats and frames: the tests, the simulation and the
// bench. Errors are returned as text; nothing here throws or asserts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace uvcemu {

struct FrameSpec {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> intervals;  // 100 ns units, written one per line
    std::string name;                 // directory name; empty gives "<w>x<h>"
};

struct UncompressedSpec {
    std::string guid4 = "YUY2";  // the GUID's first four bytes, e.g. "YUY2" or "NV12"
    int bitsPerPixel = 16;
    std::vector<FrameSpec> frames;  // in the order of their creation
    std::string name = "u";         // directory under streaming/uncompressed
};

struct FunctionSpec {
    std::optional<UncompressedSpec> uncompressed;    // streaming/uncompressed/<name>
    std::vector<UncompressedSpec> moreUncompressed;  // further ones, linked after it
    std::vector<FrameSpec> mjpeg;  // streaming/mjpeg/<mjpegName>, absent when empty
    std::string mjpegName = "m";
    // The tree as the kernel shows it once the formats are linked into the streaming header (as
    // every gadget script does before binding): a link per format in streaming/header/h, each
    // format's bFormatIndex in link order (uncompressed ones, then MJPEG, unless
    // mjpegLinkedFirst) and each frame's bFrameIndex in creation order. Off, the tree holds the
    // bare directories only, as a reader without those attributes must cope with.
    bool linked = false;
    bool mjpegLinkedFirst = false;
    unsigned bcdUVC = 272;  // 0x0110; 336 is 0x0150 (UVC 1.5)
    // The video control interface's units as usb_f_uvc makes them: camera terminal 1, processing
    // unit 2, output terminal 3. Their bmControls, one byte per line, are fixed in 6.1 to
    // auto-exposure mode and brightness; newer kernels let a gadget script write other bytes.
    std::vector<uint8_t> cameraTerminalControls = {2, 0, 0};
    std::vector<uint8_t> processingUnitControls = {1, 0};
    unsigned maxPacket = 1024;
    unsigned interval = 1;
    unsigned maxBurst = 0;
};

// The format directories, relative to the function's directory.
constexpr const char kUncompressedDir[] = "streaming/uncompressed/u";
constexpr const char kMjpegDir[] = "streaming/mjpeg/m";
inline std::string uncompressedDir(const std::string& name) {
    return "streaming/uncompressed/" + name;
}
inline std::string mjpegDir(const std::string& name) {
    return "streaming/mjpeg/" + name;
}

// The 16 GUID bytes the kernel shows for a four-character code: the code, then the standard suffix.
std::string guidBytes(const std::string& guid4);

std::string frameDirName(const FrameSpec& frame);

// Writes the tree under `functionDir`, creating it and its parents; files already there are
// overwritten, others left alone. False with `error` set at the first failure.
bool writeFunctionTree(const std::string& functionDir, const FunctionSpec& spec,
                       std::string* error);

}  // namespace uvcemu
