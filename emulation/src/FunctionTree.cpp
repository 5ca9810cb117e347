/*
 * Writes a directory tree of plain files laid out like the configfs tree of a UVC gadget function,
 * from a specification of its formats and frames. Control attributes and fixed groups come first,
 * then each format with its frames, and last the links that number the formats. The writer carries
 * on after a failure and remembers it, so success is judged once at the end. With linking on,
 * frames are numbered as well, because a reader of a linked tree needs both indexes.
 */
#include <uvcemu/FunctionTree.h>

#include <filesystem>
#include <fstream>

namespace uvcemu {

namespace fs = std::filesystem;

namespace {

std::string decimalLine(uint64_t value) {
    return std::to_string(value) + "\n";
}

// One decimal number per line: the bytes 10 and 2 become "10\n2\n".
std::string byteLines(const std::vector<uint8_t>& bytes) {
    std::string lines;
    for (uint8_t byte : bytes) lines += decimalLine(byte);
    return lines;
}

// Keeps the first failure, so that one message says what went wrong.
class TreeWriter {
public:
    explicit TreeWriter(std::string root) : mRoot(std::move(root)) {}

    void file(const std::string& relative, const std::string& content) {
        const fs::path path = mRoot + "/" + relative;
        std::error_code ignored;
        // The error can be ignored because a missing directory makes the open below fail, and that
        // is reported.
        fs::create_directories(path.parent_path(), ignored);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        // Closed before the check, since buffered data may fail to reach the file only when it is
        // flushed.
        out.close();
        if (!out) fail("cannot write " + path.string());
    }

    void dir(const std::string& relative) {
        std::error_code code;
        // A directory that already exists is not an error, so earlier calls to file() may have
        // created it.
        fs::create_directories(mRoot + "/" + relative, code);
        if (code) fail("cannot create " + mRoot + "/" + relative + ": " + code.message());
    }

    // Besides the attributes a reader needs, each frame holds a few the kernel also shows (one
    // with a name close to dwFrameInterval), so a reader that matches names loosely is caught.
    // A numbered frame carries bFrameIndex: the kernel numbers frames in creation order.
    void frames(const std::string& formatDir, const std::vector<FrameSpec>& frames, bool numbered) {
        uint32_t number = 0;
        for (const FrameSpec& frame : frames) {
            const std::string dir = formatDir + "/" + frameDirName(frame) + "/";
            std::string intervals;
            for (uint32_t interval : frame.intervals) intervals += decimalLine(interval);
            file(dir + "wWidth", decimalLine(frame.width));
            file(dir + "wHeight", decimalLine(frame.height));
            file(dir + "dwFrameInterval", intervals);
            // The first interval listed serves as the default, and 0 stands in when there are
            // none.
            file(dir + "dwDefaultFrameInterval",
                 decimalLine(frame.intervals.empty() ? 0 : frame.intervals.front()));
            // Two bytes per pixel whatever the format, computed in 64 bits: 1280x720 gives
            // 1843200.
            file(dir + "dwMaxVideoFrameBufferSize",
                 decimalLine(uint64_t(frame.width) * frame.height * 2));
            file(dir + "bmCapabilities", decimalLine(0));
            // Numbers start at 1 and follow the order of `frames`, not the size of the frames.
            if (numbered) file(dir + "bFrameIndex", decimalLine(++number));
        }
    }

    void uncompressed(const UncompressedSpec& format, bool numbered) {
        const std::string dir = uncompressedDir(format.name);
        file(dir + "/guidFormat", guidBytes(format.guid4));
        file(dir + "/bBitsPerPixel", std::to_string(format.bitsPerPixel) + "\n");
        file(dir + "/bDefaultFrameIndex", decimalLine(1));
        frames(dir, format.frames, numbered);
    }

    // What linking does in the kernel: a link per format in streaming/header/h, and each
    // format's number, in link order.
    void link(const std::vector<std::string>& formatDirs) {
        for (size_t i = 0; i < formatDirs.size(); ++i) {
            const fs::path dir(formatDirs[i]);
            // The parent's name is part of the link's name, so formats with the same name under
            // different parents do not clash: streaming/mjpeg/m becomes "mjpeg-m".
            const std::string name =
                    dir.parent_path().filename().string() + "-" + dir.filename().string();
            const fs::path link = mRoot + "/streaming/header/h/" + name;
            std::error_code code;
            // The target is relative to the link's own directory: from streaming/header/h, "../.."
            // is streaming, so streaming/mjpeg/m is reached as ../../mjpeg/m. This call does not
            // create parents, so streaming/header/h must exist by now.
            fs::create_directory_symlink(fs::path("../..") / dir.lexically_relative("streaming"),
                                         link, code);
            if (code) fail("cannot link " + link.string() + ": " + code.message());
            file(formatDirs[i] + "/bFormatIndex", decimalLine(i + 1));
        }
    }

    const std::string& error() const { return mError; }

private:
    void fail(const std::string& text) {
        if (mError.empty()) mError = text;
    }

    const std::string mRoot;
    std::string mError;
};

}  // namespace

std::string guidBytes(const std::string& guid4) {
    static const char kSuffix[] = "\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71";
    std::string guid = guid4.substr(0, 4);
    // Pads a short code with zero bytes, so the result is 16 bytes long for any input.
    guid.resize(4, '\0');
    // The suffix contains zero bytes, so its length is passed explicitly; as a plain C string it
    // would end at its first byte.
    return guid + std::string(kSuffix, sizeof(kSuffix) - 1);
}

// Without a name of its own, a 640x360 frame gets the directory "640x360". Two unnamed frames of
// equal size would share it.
std::string frameDirName(const FrameSpec& frame) {
    if (!frame.name.empty()) return frame.name;
    return std::to_string(frame.width) + "x" + std::to_string(frame.height);
}

// `error` may be null. On failure the files already written stay in place.
bool writeFunctionTree(const std::string& functionDir, const FunctionSpec& spec,
                       std::string* error) {
    TreeWriter tree(functionDir);
    tree.file("streaming_interval", decimalLine(spec.interval));
    tree.file("streaming_maxburst", decimalLine(spec.maxBurst));
    tree.file("streaming_maxpacket", decimalLine(spec.maxPacket));
    tree.file("control/header/h/bcdUVC", decimalLine(spec.bcdUVC));
    tree.file("control/header/h/dwClockFrequency", decimalLine(48000000));
    tree.file("control/terminal/camera/default/bTerminalID", decimalLine(1));
    tree.file("control/terminal/camera/default/wTerminalType", decimalLine(0x0201));
    tree.file("control/terminal/camera/default/bmControls", byteLines(spec.cameraTerminalControls));
    tree.file("control/processing/default/bUnitID", decimalLine(2));
    // The source IDs chain the entities: camera terminal 1 feeds processing unit 2, which feeds
    // output terminal 3. Changing an ID means changing the source that refers to it.
    tree.file("control/processing/default/bSourceID", decimalLine(1));
    tree.file("control/processing/default/bmControls", byteLines(spec.processingUnitControls));
    tree.file("control/terminal/output/default/bTerminalID", decimalLine(3));
    tree.file("control/terminal/output/default/bSourceID", decimalLine(2));
    // The groups the kernel always creates, whether or not a format is configured.
    for (const char* group : {"control/class/fs", "control/class/ss", "streaming/class/fs",
                              "streaming/class/hs", "streaming/class/ss", "streaming/header/h",
                              "streaming/uncompressed", "streaming/mjpeg"}) {
        tree.dir(group);
    }

    // The order of this list is the link order and so decides each bFormatIndex.
    std::vector<std::string> formatDirs;
    if (spec.uncompressed) {
        tree.uncompressed(*spec.uncompressed, spec.linked);
        formatDirs.push_back(uncompressedDir(spec.uncompressed->name));
    }
    for (const UncompressedSpec& format : spec.moreUncompressed) {
        tree.uncompressed(format, spec.linked);
        formatDirs.push_back(uncompressedDir(format.name));
    }
    if (!spec.mjpeg.empty()) {
        const std::string dir = mjpegDir(spec.mjpegName);
        tree.file(dir + "/bDefaultFrameIndex", decimalLine(1));
        tree.frames(dir, spec.mjpeg, spec.linked);
        // With one uncompressed format, linking MJPEG first gives it index 1 and the other 2;
        // otherwise it comes last.
        formatDirs.insert(spec.mjpegLinkedFirst ? formatDirs.begin() : formatDirs.end(), dir);
    }
    // Runs after the groups and formats are written, because the links need streaming/header/h and
    // should point at existing directories.
    if (spec.linked) tree.link(formatDirs);
    if (!tree.error().empty()) {
        if (error != nullptr) *error = tree.error();
        return false;
    }
    return true;
}

}  // namespace uvcemu
