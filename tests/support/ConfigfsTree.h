#pragma once

// A temporary UVC gadget function tree laid out as the kernel's usb_f_uvc configfs presents it,
// for tests of everything that reads the function's formats and frames.

#include <cstdint>
#include <string>
#include <vector>

#include <uvcemu/FunctionTree.h>

#include "TempDir.h"

namespace uvctest {

using uvcemu::FrameSpec;
using uvcemu::FunctionSpec;
using uvcemu::guidBytes;
using uvcemu::UncompressedSpec;

// Frame intervals in 100 ns units.
constexpr uint32_t kInterval30fps = 333333;
constexpr uint32_t kInterval15fps = 666666;

// Common functions: 640x480 and 1280x720, each at 30 and 15 fps.
std::vector<FrameSpec> standardFrames();
FunctionSpec yuyvFunction();             // uncompressed YUY2, 16 bits per pixel
FunctionSpec nv12Function();             // uncompressed NV12, 12 bits per pixel
FunctionSpec mjpegFunction();            // MJPEG alone
FunctionSpec yuyvAndMjpegFunction();     // both formats
FunctionSpec yuyvUvc15Function();        // YUY2 with bcdUVC 336
FunctionSpec linked(FunctionSpec spec);  // the same, linked as the kernel shows it
// The same with every camera-terminal and processing-unit control the daemon answers advertised
// (a kernel that lets configfs set bmControls).
FunctionSpec withEveryControl(FunctionSpec spec);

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
        return uvcemu::uncompressedDir(name);
    }
    static std::string mjpegDir(const std::string& name = "m") { return uvcemu::mjpegDir(name); }
    static std::string frameDirName(const FrameSpec& frame) { return uvcemu::frameDirName(frame); }

    // Breaking the tree for hostile-input tests.
    void writeFile(const std::string& relative, const std::string& content) const;  // makes parents
    void removeFile(const std::string& relative) const;
    void makeDir(const std::string& relative) const;
    void removeDir(const std::string& relative) const;  // with everything in it

    // Directory entries of a directory in the order the listing gives ("." and ".." left out).
    std::vector<std::string> listDirs(const std::string& relative) const;

private:
    TempDir mRoot;
};

}  // namespace uvctest
