#pragma once

// A temporary UVC gadget function tree laid out as the kernel's usb_f_uvc configfs presents it,
// for tests of everything that reads the function's formats and frames.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.h"

namespace uvctest {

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
    std::optional<UncompressedSpec> uncompressed;  // streaming/uncompressed/<name>
    std::vector<UncompressedSpec> moreUncompressed;  // further ones, linked after it
    std::vector<FrameSpec> mjpeg;                  // streaming/mjpeg/<mjpegName>, absent when empty
    std::string mjpegName = "m";
    // Linked as the kernel shows it once the formats are linked into the streaming header: the
    // links in streaming/header/h (uncompressed ones, then MJPEG, unless mjpegLinkedFirst), each
    // format's bFormatIndex in link order and each frame's bFrameIndex in creation order. Off, the
    // tree is the bare directories, as a reader without those attributes sees it.
    bool linked = false;
    bool mjpegLinkedFirst = false;
    unsigned bcdUVC = 272;                         // 0x0110; 336 is 0x0150 (UVC 1.5)
    unsigned maxPacket = 1024;
    unsigned interval = 1;
    unsigned maxBurst = 0;
};

// Frame intervals in 100 ns units.
constexpr uint32_t kInterval30fps = 333333;
constexpr uint32_t kInterval15fps = 666666;

// The 16 GUID bytes the kernel shows for a four-character code: the code, then the standard suffix.
std::string guidBytes(const std::string& guid4);

// Common functions: 640x480 and 1280x720, each at 30 and 15 fps.
std::vector<FrameSpec> standardFrames();
FunctionSpec yuyvFunction();           // uncompressed YUY2, 16 bits per pixel
FunctionSpec nv12Function();           // uncompressed NV12, 12 bits per pixel
FunctionSpec mjpegFunction();          // MJPEG alone
FunctionSpec yuyvAndMjpegFunction();   // both formats
FunctionSpec yuyvUvc15Function();      // YUY2 with bcdUVC 336
FunctionSpec linked(FunctionSpec spec);  // the same, linked as the kernel shows it

// Writes the tree under a fresh temporary directory and removes it on destruction. Failures to
// write are reported as test failures. Paths taken by the helpers are relative to functionDir().
class ConfigfsTree {
public:
    explicit ConfigfsTree(const FunctionSpec& spec);

    ConfigfsTree(const ConfigfsTree&) = delete;
    ConfigfsTree& operator=(const ConfigfsTree&) = delete;

    const std::string& root() const { return mRoot.path(); }
    std::string functionDir() const { return mRoot.file("uvc.0"); }
    std::string path(const std::string& relative) const { return functionDir() + "/" + relative; }

    static std::string uncompressedDir(const std::string& name = "u") {
        return "streaming/uncompressed/" + name;
    }
    static std::string mjpegDir(const std::string& name = "m") { return "streaming/mjpeg/" + name; }
    static std::string frameDirName(const FrameSpec& frame);

    // Breaking the tree for hostile-input tests.
    void writeFile(const std::string& relative, const std::string& content) const;  // makes parents
    void removeFile(const std::string& relative) const;
    void makeDir(const std::string& relative) const;
    void removeDir(const std::string& relative) const;  // with everything in it

    // Directory entries of a directory in the order the listing gives ("." and ".." left out).
    std::vector<std::string> listDirs(const std::string& relative) const;

private:
    void writeFunction(const FunctionSpec& spec) const;
    void writeUncompressed(const UncompressedSpec& format, bool numbered) const;
    void writeFrames(const std::string& formatDir, const std::vector<FrameSpec>& frames,
                     bool numbered) const;
    void link(const std::vector<std::string>& formatDirs) const;

    TempDir mRoot;
};

}  // namespace uvctest
