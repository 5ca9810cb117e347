#include "FunctionTree.h"

#include <filesystem>
#include <fstream>

namespace uvcsim {

namespace fs = std::filesystem;

namespace {

std::string line(uint64_t value) { return std::to_string(value) + "\n"; }

// The GUID bytes the kernel shows for a four-character code: the code, then the standard suffix.
std::string guidBytes(const char (&code)[5]) {
    static const char kSuffix[] = "\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71";
    return std::string(code, 4) + std::string(kSuffix, sizeof(kSuffix) - 1);
}

class TreeWriter {
public:
    explicit TreeWriter(std::string root) : mRoot(std::move(root)) {}

    void file(const std::string& relative, const std::string& content) {
        const fs::path path = mRoot + "/" + relative;
        std::error_code ignored;
        fs::create_directories(path.parent_path(), ignored);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        if (!out && mError.empty()) mError = "cannot write " + path.string();
    }

    void dir(const std::string& relative) {
        std::error_code code;
        fs::create_directories(mRoot + "/" + relative, code);
        if (code && mError.empty()) mError = "cannot create " + mRoot + "/" + relative;
    }

    void frames(const std::string& formatDir, uint32_t interval) {
        for (const FrameSize& size : kFrameSizes) {
            const std::string frame = formatDir + "/" + std::to_string(size.width) + "x" +
                                      std::to_string(size.height) + "/";
            file(frame + "wWidth", line(size.width));
            file(frame + "wHeight", line(size.height));
            file(frame + "dwFrameInterval", line(interval));
            file(frame + "dwDefaultFrameInterval", line(interval));
            file(frame + "dwMaxVideoFrameBufferSize", line(uint64_t(size.width) * size.height * 2));
            file(frame + "bmCapabilities", line(0));
        }
    }

    const std::string& error() const { return mError; }

private:
    const std::string mRoot;
    std::string mError;
};

}  // namespace

bool writeFunctionTree(const std::string& functionDir, StreamFormat format, uint32_t interval,
                       std::string* error) {
    TreeWriter tree(functionDir);
    tree.file("streaming_interval", line(1));
    tree.file("streaming_maxburst", line(0));
    tree.file("streaming_maxpacket", line(1024));
    tree.file("control/header/h/bcdUVC", line(0x0110));
    tree.file("control/header/h/dwClockFrequency", line(48000000));
    for (const char* group : {"control/class/fs", "control/class/ss", "streaming/class/fs",
                              "streaming/class/hs", "streaming/class/ss", "streaming/header/h",
                              "streaming/uncompressed", "streaming/mjpeg"}) {
        tree.dir(group);
    }

    switch (format) {
        case StreamFormat::Yuyv:
        case StreamFormat::Nv12: {
            const std::string dir = "streaming/uncompressed/u";
            const bool yuyv = format == StreamFormat::Yuyv;
            tree.file(dir + "/guidFormat", yuyv ? guidBytes("YUY2") : guidBytes("NV12"));
            tree.file(dir + "/bBitsPerPixel", line(yuyv ? 16 : 12));
            tree.file(dir + "/bDefaultFrameIndex", line(1));
            tree.frames(dir, interval);
            break;
        }
        case StreamFormat::Mjpeg:
            tree.file("streaming/mjpeg/m/bDefaultFrameIndex", line(1));
            tree.frames("streaming/mjpeg/m", interval);
            break;
    }
    if (!tree.error().empty()) {
        *error = tree.error();
        return false;
    }
    return true;
}

}  // namespace uvcsim
