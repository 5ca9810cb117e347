/*
 * Turns the text that names a frame source into a working source, and holds the answers a source
 * gives where it overrides nothing. The text is parsed into a kind and an argument, the factory
 * for that kind makes the source, and the result is handed on to makeJpegEncoding. The check of a
 * spec shares the parser, so both accept the same spelling, but it makes no source.
 */
#include "camera/FrameSource.h"

#include "Sources.h"

namespace uvcbridge::camera {

namespace {

enum class SourceKind { Pattern, Fill, Y4m, V4l2, Jpeg, Gst };

struct SourceSpec {
    SourceKind kind = SourceKind::Pattern;
    std::string argument;  // the file, device or pipeline description
};

bool parseSpec(const std::string& spec, SourceSpec* parsed, std::string* error) {
    static const struct {
        const char* prefix;
        SourceKind kind;
        const char* what;
    } kWithArgument[] = {{"y4m:", SourceKind::Y4m, "file or device"},
                         {"v4l2:", SourceKind::V4l2, "file or device"},
                         {"jpeg:", SourceKind::Jpeg, "file or device"},
                         {"gst:", SourceKind::Gst, "pipeline"}};

    // These two take no argument and must match whole: "fill:" falls through to the unknown source
    // error.
    if (spec == "pattern" || spec == "fill") {
        parsed->kind = spec == "pattern" ? SourceKind::Pattern : SourceKind::Fill;
        return true;
    }
    for (const auto& source : kWithArgument) {
        const std::string prefix = source.prefix;
        // A spec shorter than the prefix fails here too, since compare stops at its end: "y4m"
        // does not equal "y4m:".
        if (spec.compare(0, prefix.size(), prefix) != 0) continue;
        parsed->kind = source.kind;
        // Only the first prefix is cut, so later colons and any spaces stay: "v4l2:/dev/video0"
        // gives "/dev/video0".
        parsed->argument = spec.substr(prefix.size());
        if (parsed->argument.find_first_not_of(" \t") != std::string::npos) return true;
        return fail(error, "frame source \"" + spec + "\" names no " + source.what);
    }
    return fail(error, "unknown frame source \"" + spec +
                               "\" (expected pattern, fill, y4m:FILE, v4l2:DEVICE, jpeg:PATH or "
                               "gst:PIPELINE)");
}

// The source `spec` names, as it is: MJPEG streams only where it gives JPEGs itself.
std::unique_ptr<FrameSource> makeOwnSource(const SourceSpec& spec, const SourceOptions& options,
                                           std::string* error) {
    switch (spec.kind) {
        case SourceKind::Pattern:
            return makePatternSource();
        case SourceKind::Fill:
            return makeFillSource();
        case SourceKind::Y4m:
            return makeY4mSource(spec.argument, error);
        case SourceKind::V4l2:
            return makeV4l2Source(spec.argument, error);
        case SourceKind::Jpeg:
            return makeJpegSource(spec.argument, error);
        case SourceKind::Gst:
            return makeGstSource(spec.argument, options.loop, error);
    }
    return nullptr;
}

}  // namespace

FrameSource::~FrameSource() = default;

// Also reached from overrides: GstSource calls it when its stream is not NV12.
bool FrameSource::nextNv12(uint32_t, uint8_t*, size_t, uint8_t*, size_t, std::string* error) {
    return fail(error, "this source delivers no NV12 frames");
}

// A frame's size is the normal result, so failure is -1 rather than false.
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

// Negative stands for no known capture time; GstSource also goes back to -1 when stopped.
int64_t FrameSource::captureTimeNs() const {
    return -1;
}

bool FrameSource::pacesItself() const {
    return false;
}

bool FrameSource::ended() const {
    return false;
}

std::unique_ptr<FrameSource> makeFrameSource(const std::string& spec, std::string* error,
                                             const SourceOptions& options) {
    SourceSpec parsed;
    if (!parseSpec(spec, &parsed, error)) return nullptr;
    std::unique_ptr<FrameSource> source = makeOwnSource(parsed, options, error);
    // The factory's failure ends here, so a null source is never passed on to be wrapped.
    if (source == nullptr) return nullptr;
    return makeJpegEncoding(std::move(source), options.jpegQuality);
}

bool checkFrameSourceSpec(const std::string& spec, std::string* error) {
    SourceSpec parsed;
    if (!parseSpec(spec, &parsed, error)) return false;
    // Only a pipeline is examined beyond its spelling, by parsing it without starting it. A file
    // or device is not opened, so "y4m:missing" passes here.
    return parsed.kind != SourceKind::Gst || checkGstPipeline(parsed.argument, error);
}

}  // namespace uvcbridge::camera
