#include "ConfigfsTree.h"

#include <dirent.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace uvctest {

namespace {

std::string decimalLine(uint64_t value) { return std::to_string(value) + "\n"; }

FrameSpec frame(uint32_t width, uint32_t height) {
    return {width, height, {kInterval30fps, kInterval15fps}, {}};
}

}  // namespace

std::string guidBytes(const std::string& guid4) {
    static const char kSuffix[] = "\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71";
    std::string guid = guid4.substr(0, 4);
    guid.resize(4, '\0');
    return guid + std::string(kSuffix, sizeof(kSuffix) - 1);
}

std::vector<FrameSpec> standardFrames() { return {frame(640, 480), frame(1280, 720)}; }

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
    spec.bcdUVC = 336;
    return spec;
}

FunctionSpec linked(FunctionSpec spec) {
    spec.linked = true;
    return spec;
}

ConfigfsTree::ConfigfsTree(const FunctionSpec& spec) : mRoot("uvctest-configfs-") {
    if (!root().empty()) writeFunction(spec);
}

std::string ConfigfsTree::frameDirName(const FrameSpec& frame) {
    if (!frame.name.empty()) return frame.name;
    return std::to_string(frame.width) + "x" + std::to_string(frame.height);
}

void ConfigfsTree::writeFile(const std::string& relative, const std::string& content) const {
    const fs::path file = path(relative);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << file;
}

void ConfigfsTree::removeFile(const std::string& relative) const {
    std::error_code ec;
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
        if (name != "." && name != ".." && entry->d_type == DT_DIR) names.push_back(name);
    }
    closedir(dir);
    return names;
}

void ConfigfsTree::writeFunction(const FunctionSpec& spec) const {
    writeFile("streaming_interval", decimalLine(spec.interval));
    writeFile("streaming_maxburst", decimalLine(spec.maxBurst));
    writeFile("streaming_maxpacket", decimalLine(spec.maxPacket));
    writeFile("control/header/h/bcdUVC", decimalLine(spec.bcdUVC));
    writeFile("control/header/h/dwClockFrequency", decimalLine(48000000));
    // The groups the kernel always creates, whether or not a format is configured.
    for (const char* group : {"control/class/fs", "control/class/ss", "streaming/class/fs",
                              "streaming/class/hs", "streaming/class/ss", "streaming/header/h",
                              "streaming/uncompressed", "streaming/mjpeg"}) {
        makeDir(group);
    }

    std::vector<std::string> formatDirs;
    if (spec.uncompressed) {
        writeUncompressed(*spec.uncompressed, spec.linked);
        formatDirs.push_back(uncompressedDir(spec.uncompressed->name));
    }
    for (const UncompressedSpec& format : spec.moreUncompressed) {
        writeUncompressed(format, spec.linked);
        formatDirs.push_back(uncompressedDir(format.name));
    }
    if (!spec.mjpeg.empty()) {
        const std::string dir = mjpegDir(spec.mjpegName);
        writeFile(dir + "/bDefaultFrameIndex", decimalLine(1));
        writeFrames(dir, spec.mjpeg, spec.linked);
        if (spec.mjpegLinkedFirst) {
            formatDirs.insert(formatDirs.begin(), dir);
        } else {
            formatDirs.push_back(dir);
        }
    }
    if (spec.linked) link(formatDirs);
}

void ConfigfsTree::writeUncompressed(const UncompressedSpec& format, bool numbered) const {
    const std::string dir = uncompressedDir(format.name);
    writeFile(dir + "/guidFormat", guidBytes(format.guid4));
    writeFile(dir + "/bBitsPerPixel", std::to_string(format.bitsPerPixel) + "\n");
    writeFile(dir + "/bDefaultFrameIndex", decimalLine(1));
    writeFrames(dir, format.frames, numbered);
}

// What linking does in the kernel: a link per format in streaming/header/h, and each format's
// number, in link order.
void ConfigfsTree::link(const std::vector<std::string>& formatDirs) const {
    for (size_t i = 0; i < formatDirs.size(); ++i) {
        const fs::path dir(formatDirs[i]);
        const fs::path target = fs::path("../..") / dir.lexically_relative("streaming");
        const std::string name =
                dir.parent_path().filename().string() + "-" + dir.filename().string();
        std::error_code ec;
        fs::create_directory_symlink(target, path("streaming/header/h/" + name), ec);
        if (ec) ADD_FAILURE() << "cannot link " << formatDirs[i] << ": " << ec.message();
        writeFile(formatDirs[i] + "/bFormatIndex", decimalLine(i + 1));
    }
}

// Besides the attributes a reader needs, each frame holds a few the kernel also shows (one with a
// name close to dwFrameInterval), so a reader that matches names loosely is caught.
void ConfigfsTree::writeFrames(const std::string& formatDir, const std::vector<FrameSpec>& frames,
                               bool numbered) const {
    uint32_t number = 0;
    for (const FrameSpec& frame : frames) {
        const std::string dir = formatDir + "/" + frameDirName(frame) + "/";
        std::string intervals;
        for (uint32_t interval : frame.intervals) intervals += decimalLine(interval);
        writeFile(dir + "wWidth", decimalLine(frame.width));
        writeFile(dir + "wHeight", decimalLine(frame.height));
        writeFile(dir + "dwFrameInterval", intervals);
        writeFile(dir + "dwDefaultFrameInterval",
                  decimalLine(frame.intervals.empty() ? 0 : frame.intervals.front()));
        writeFile(dir + "dwMaxVideoFrameBufferSize",
                  decimalLine(uint64_t(frame.width) * frame.height * 2));
        writeFile(dir + "bmCapabilities", decimalLine(0));
        // The kernel numbers a format's frames in the order they were created.
        if (numbered) writeFile(dir + "bFrameIndex", decimalLine(++number));
    }
}

}  // namespace uvctest
