#include "camera/FrameSource.h"

#include "Sources.h"

namespace uvcbridge::camera {

namespace {

// The part of `spec` after `prefix`, when spec starts with it.
bool argumentOf(const std::string& spec, const std::string& prefix, std::string* argument) {
    if (spec.compare(0, prefix.size(), prefix) != 0) return false;
    *argument = spec.substr(prefix.size());
    return true;
}

// The source `spec` names, as it is: MJPEG streams only where it gives JPEGs itself.
std::unique_ptr<FrameSource> makeOwnSource(const std::string& spec, std::string* error) {
    using Factory = std::unique_ptr<FrameSource> (*)(const std::string&, std::string*);
    static const struct {
        const char* prefix;
        Factory make;
    } kSources[] = {{"y4m:", makeY4mSource}, {"v4l2:", makeV4l2Source}, {"jpeg:", makeJpegSource}};

    if (spec == "pattern") return makePatternSource();
    if (spec == "fill") return makeFillSource();
    std::string argument;
    for (const auto& source : kSources) {
        if (!argumentOf(spec, source.prefix, &argument)) continue;
        if (argument.empty()) {
            fail(error, "frame source \"" + spec + "\" names no file or device");
            return nullptr;
        }
        return source.make(argument, error);
    }
    fail(error, "unknown frame source \"" + spec +
                        "\" (expected pattern, fill, y4m:FILE, v4l2:DEVICE or jpeg:PATH)");
    return nullptr;
}

}  // namespace

FrameSource::~FrameSource() = default;

bool FrameSource::nextNv12(uint32_t, uint8_t*, size_t, uint8_t*, size_t, std::string* error) {
    return fail(error, "this source delivers no NV12 frames");
}

ssize_t FrameSource::nextJpeg(uint32_t, uint8_t*, size_t, std::string* error) {
    fail(error, "this source delivers no JPEG frames");
    return -1;
}

bool FrameSource::deliversJpeg(const StreamConfig&) {
    return false;
}

std::vector<SourceControl> FrameSource::controls() {
    return {};
}

bool FrameSource::setControl(const std::string& name, int32_t, std::string* error) {
    return fail(error, "this source has no control \"" + name + "\"");
}

int64_t FrameSource::captureTimeNs() const {
    return -1;
}

std::unique_ptr<FrameSource> makeFrameSource(const std::string& spec, std::string* error,
                                             int jpegQuality) {
    std::unique_ptr<FrameSource> source = makeOwnSource(spec, error);
    if (source == nullptr) return nullptr;
    return makeJpegEncoding(std::move(source), jpegQuality);
}

}  // namespace uvcbridge::camera
