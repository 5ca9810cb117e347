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
    std::vector<FrameSpec> frames;
};

struct FunctionSpec {
    std::optional<UncompressedSpec> uncompressed;  // streaming/uncompressed/u
    std::vector<FrameSpec> mjpeg;                  // streaming/mjpeg/m, absent when empty
    unsigned bcdUVC = 272;                         // 0x0110; 336 is 0x0150 (UVC 1.5)
    unsigned maxPacket = 1024;
    unsigned interval = 1;
    unsigned maxBurst = 0;
};

// The format directories, relative to the function's directory.
constexpr const char kUncompressedDir[] = "streaming/uncompressed/u";
constexpr const char kMjpegDir[] = "streaming/mjpeg/m";

// The 16 GUID bytes the kernel shows for a four-character code: the code, then the standard suffix.
std::string guidBytes(const std::string& guid4);

std::string frameDirName(const FrameSpec& frame);

// Writes the tree under `functionDir`, creating it and its parents; files already there are
// overwritten, others left alone. False with `error` set at the first failure.
bool writeFunctionTree(const std::string& functionDir, const FunctionSpec& spec,
                       std::string* error);

}  // namespace uvcemu
