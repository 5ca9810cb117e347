/*
 * Builds descriptions of common gadget functions, writes one out as a directory tree and lets a
 * test alter that tree afterwards. The builders take and return specs by value, so they nest, as
 * in linked(withEveryControl(yuyvFunction())). The tree's helpers resolve their paths under
 * functionDir() and report trouble with ADD_FAILURE, which fails the test without stopping it.
 */
#include "ConfigfsTree.h"

#include <dirent.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace uvctest {

namespace {

FrameSpec frame(uint32_t width, uint32_t height) {
    return {width, height, {kInterval30fps, kInterval15fps}, {}};
}

}  // namespace

std::vector<FrameSpec> standardFrames() {
    return {frame(640, 480), frame(1280, 720)};
}

FunctionSpec yuyvFunction() {
    FunctionSpec spec;
    spec.uncompressed = UncompressedSpec{"YUY2", 16, standardFrames()};
    return spec;
}

FunctionSpec nv12Function() {
    FunctionSpec spec;
    spec.uncompressed = UncompressedSpec{"NV12", 12, standardFrames()};
    return spec;
}

FunctionSpec mjpegFunction() {
    FunctionSpec spec;
    spec.mjpeg = standardFrames();
    return spec;
}

FunctionSpec yuyvAndMjpegFunction() {
    FunctionSpec spec = yuyvFunction();
    spec.mjpeg = standardFrames();
    return spec;
}

FunctionSpec yuyvUvc15Function() {
    FunctionSpec spec = yuyvFunction();
    // 336 is 0x0150, binary-coded decimal for 1.50.
    spec.bcdUVC = 336;
    return spec;
}

FunctionSpec linked(FunctionSpec spec) {
    spec.linked = true;
    return spec;
}

// Each array is a bit map with its low byte first. 0x1A sets bits 1, 3 and 4; 0x7F sets bits 0 to
// 6, 0x17 in the second byte bits 8, 9, 10 and 12, and 0x06 in the third bits 17 and 18. Control
// maps already in the spec are replaced.
FunctionSpec withEveryControl(FunctionSpec spec) {
    // Auto-exposure mode, exposure time absolute and relative.
    spec.cameraTerminalControls = {0x1A, 0x00, 0x00};
    // Brightness to white balance temperature, backlight, gain, power line frequency, white
    // balance temperature auto, analog lock status and contrast auto.
    spec.processingUnitControls = {0x7F, 0x17, 0x06};
    return spec;
}

ConfigfsTree::ConfigfsTree(const FunctionSpec& spec) : mRoot("uvctest-configfs-") {
    std::string error;
    // An empty root means that TempDir has already reported its failure. Writing anyway would
    // target "/uvc.0" at the top of the file system.
    if (!root().empty() && !uvcemu::writeFunctionTree(functionDir(), spec, &error)) {
        ADD_FAILURE() << error;
    }
}

void ConfigfsTree::writeFile(const std::string& relative, const std::string& content) const {
    const fs::path file = path(relative);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a late write error shows in the check below, as does a parent
    // directory that could not be made.
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << file;
}

void ConfigfsTree::removeFile(const std::string& relative) const {
    std::error_code ec;
    // A file that is not there counts as a failure too, since remove() then returns false without
    // setting an error. removeDir() differs: a missing directory passes.
    if (!fs::remove(path(relative), ec)) ADD_FAILURE() << "cannot remove " << path(relative);
}

void ConfigfsTree::makeDir(const std::string& relative) const {
    std::error_code ec;
    fs::create_directories(path(relative), ec);
    if (ec) ADD_FAILURE() << "cannot create " << path(relative) << ": " << ec.message();
}

void ConfigfsTree::removeDir(const std::string& relative) const {
    std::error_code ec;
    fs::remove_all(path(relative), ec);
    if (ec) ADD_FAILURE() << "cannot remove " << path(relative) << ": " << ec.message();
}

std::vector<std::string> ConfigfsTree::listDirs(const std::string& relative) const {
    std::vector<std::string> names;
    DIR* dir = opendir(path(relative).c_str());
    if (!dir) {
        ADD_FAILURE() << "cannot list " << path(relative);
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Symbolic links are left out along with plain files, as their type is not DT_DIR. The
        // names stay unsorted.
        if (name != "." && name != ".." && entry->d_type == DT_DIR) names.push_back(name);
    }
    closedir(dir);
    return names;
}

}  // namespace uvctest
