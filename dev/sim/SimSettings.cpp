/*
 * Reads the job's command line into SimSettings and writes its help from the same table, so an
 * option and its description stay together. Each table entry has a setter that checks the text and
 * stores the value, or returns false to refuse it. parseSimSettings wraps the entries as options
 * for the shared command line parser. Options that are not given leave their fields as the caller
 * had them, so the defaults are not set here.
 */
#include "SimSettings.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <vector>

namespace uvcsim {

// The null at the end stops the loop in parseScenario and must stay last. Each name also needs its
// branch in breakStream.
const char* const kScenarioNames[] = {
        "stop",        "disconnect",     "other-node",  "usb-state", "node-lost", "camera-killed",
        "camera-late", "camera-restart", "two-cameras", "resize",    nullptr};

namespace {

// Values are held as int so that one table type serves three enums; pick casts them back.
struct Named {
    const char* name;
    int value;
};

const Named kHosts[] = {{"linux", int(HostKind::Linux)},
                        {"windows", int(HostKind::Windows)},
                        {"macos", int(HostKind::Mac)}};
const Named kSources[] = {{"pattern", int(CameraSource::Pattern)},
                          {"y4m", int(CameraSource::Y4m)},
                          {"gst", int(CameraSource::Gst)}};
const Named kFormats[] = {{"yuyv", int(StreamFormat::Yuyv)},
                          {"nv12", int(StreamFormat::Nv12)},
                          {"mjpeg", int(StreamFormat::Mjpeg)}};

// T comes from `out`, so the table passed must hold values of that same enum. The comparison is
// exact: "nv12" is found in kFormats, "NV12" is not, and then *out keeps its value.
template <typename T, size_t N>
bool pick(const Named (&table)[N], const std::string& value, T* out) {
    for (const Named& entry : table) {
        if (value == entry.name) {
            *out = static_cast<T>(entry.value);
            return true;
        }
    }
    return false;
}

bool parseUnsigned(const std::string& text, uint32_t* out) {
    // strtoul alone would accept leading blanks and signs, and would turn "-1" into a huge number,
    // so anything but digits is refused first.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long value = strtoul(text.c_str(), nullptr, 10);
    // errno catches what does not fit unsigned long; the second test catches what fits there but
    // not in 32 bits, such as 4294967296 where long has 64 bits.
    if (errno != 0 || value > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// Splits at the first 'x': "1280x720" gives "1280" and "720". In "1280x720x2" the second part is
// "720x2", which parseUnsigned refuses, as it does an empty part.
bool parseSize(const std::string& text, SimSettings* settings) {
    const size_t x = text.find('x');
    uint32_t width = 0, height = 0;
    if (x == std::string::npos || !parseUnsigned(text.substr(0, x), &width) ||
        !parseUnsigned(text.substr(x + 1), &height)) {
        return false;
    }
    // Only a pair from kFrameSizes is accepted, and both fields are written together, so width and
    // height always belong to one known size.
    for (const FrameSize& size : kFrameSizes) {
        if (size.width == width && size.height == height) {
            settings->width = width;
            settings->height = height;
            return true;
        }
    }
    return false;
}

bool parseFps(const std::string& text, SimSettings* settings) {
    uint32_t fps = 0;
    // The lower bound also protects frameInterval, which divides by this value.
    if (!parseUnsigned(text, &fps) || fps < 1 || fps > 120) return false;
    settings->fps = fps;
    return true;
}

bool parseSeconds(const std::string& text, SimSettings* settings) {
    char* end = nullptr;
    errno = 0;
    double seconds = strtod(text.c_str(), &end);
    // The empty text needs its own test, because strtod then stops at the terminator as if all was
    // read. Trailing text such as "5s" fails at *end. Writing !(seconds > 0) also refuses NaN,
    // which `seconds <= 0` would let through.
    if (text.empty() || *end != '\0' || errno != 0 || !(seconds > 0) || seconds > 3600) {
        return false;
    }
    settings->seconds = seconds;
    return true;
}

bool parseScenario(const std::string& text, SimSettings* settings) {
    for (const char* const* name = kScenarioNames; *name != nullptr; ++name) {
        if (text == *name) {
            settings->scenario = text;
            return true;
        }
    }
    return false;
}

using Setter = std::function<bool(const std::string&, SimSettings*)>;

struct Setting {
    const char* name;  // the option, without its "--"
    // Shown after the name in the help; parsing does not use it.
    const char* argument;
    Setter set;
    // May span lines: each further line brings its own 30 spaces, to stand under the column that
    // simUsage sets.
    const char* description;
};

// Built on the first call and kept until the program ends, so references to its entries stay
// valid.
const std::vector<Setting>& settings() {
    static const std::vector<Setting> known = {
            {"host", "linux|windows|macos",
             [](const std::string& v, SimSettings* s) { return pick(kHosts, v, &s->host); },
             "the USB host that opens the webcam (default linux)"},
            {"format", "yuyv|nv12|mjpeg",
             [](const std::string& v, SimSettings* s) { return pick(kFormats, v, &s->format); },
             "the format the gadget offers and the host takes (default yuyv)"},
            {"source", "pattern|y4m|gst",
             [](const std::string& v, SimSettings* s) { return pick(kSources, v, &s->source); },
             "what the camera client streams: its test pattern, a raw Y4M\n"
             "                              file of the stream's size that the job writes\n"
             "                              (16 pattern frames, looped; MJPEG frames must\n"
             "                              decode near the file's), or GStreamer's\n"
             "                              videotestsrc (every frame must be the one the job\n"
             "                              renders with GStreamer; default pattern)"},
            {"size", "WxH", parseSize, "640x480, 1280x720 or 1920x1080 (default 1280x720)"},
            {"fps", "N", parseFps, "frame rate, 1 to 120 (default 30)"},
            {"seconds", "S", parseSeconds, "how long the host streams (default 5)"},
            {"png", "FILE",
             [](const std::string& v, SimSettings* s) {
                 s->png = v;
                 return !v.empty();
             },
             "picture of one received frame (default uvcbridge-sim.png)"},
            {"scenario", "NAME", parseScenario,
             "instead of one stream: stop, disconnect, other-node, usb-state,\n"
             "                              node-lost, camera-killed, camera-restart\n"
             "                              (killed and started again) or two-cameras (a\n"
             "                              second refused, then taking over) in the\n"
             "                              middle of a stream, camera-late (started\n"
             "                              after the host streams) or resize (a stream\n"
             "                              of another size after it); then a stream that\n"
             "                              must work, with the daemon left clean"},
    };
    return known;
}

}  // namespace

ParseResult parseSimSettings(int argc, const char* const argv[], SimSettings* settings,
                             std::string* error) {
    std::vector<uvcbridge::cmdline::Option> table = {uvcbridge::cmdline::helpOption()};
    // Qualified because the parameter `settings` hides the function of that name.
    for (const Setting& setting : uvcsim::settings()) {
        // The lambda keeps a reference to the table entry, which is static, and a copy of the
        // pointer to the caller's settings, which is used while parse runs.
        table.push_back(uvcbridge::cmdline::valueOption(
                setting.name, [&setting, settings](const std::string& value, std::string*) {
                    return setting.set(value, settings);
                }));
    }
    return uvcbridge::cmdline::parse(argc, argv, table, error);
}

std::string simUsage() {
    std::string text =
            "Usage: uvcbridge-sim [OPTION]...\n"
            "Runs uvcbridged-sim and uvcbridge-camera as processes, opens the emulated webcam as "
            "a\n"
            "USB host would, streams and checks every frame against the test pattern.\n\n";
    for (const Setting& setting : settings()) {
        std::string synopsis = "--" + std::string(setting.name) + " " + setting.argument;
        // Pads to 28 columns, or leaves one space after a longer synopsis: "--fps N" has 7
        // characters and grows to 28, while one of 30 would become 31. With the two leading
        // spaces, descriptions start at column 30.
        synopsis.resize(std::max<size_t>(synopsis.size() + 1, 28), ' ');
        text += "  " + synopsis + setting.description + "\n";
    }
    text += "  --help                      print this help and exit\n";
    return text;
}

const char* formatName(StreamFormat format) {
    switch (format) {
        case StreamFormat::Yuyv:
            return "YUYV";
        case StreamFormat::Nv12:
            return "NV12";
        case StreamFormat::Mjpeg:
            return "MJPEG";
    }
    // Only a value outside the enumerators gets here.
    return "?";
}

// The interval in units of 100 ns, as UVC counts it, rounded to the nearest: 60 fps gives 10000030
// / 60 = 166667, where plain division would give 166666. fps must not be 0.
uint32_t frameInterval(const SimSettings& settings) {
    return (10000000u + settings.fps / 2) / settings.fps;
}

}  // namespace uvcsim
