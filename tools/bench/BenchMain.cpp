// uvcbridge-bench: the cost of a frame on the daemon's frame path, against a memcpy of the
// frame's output bytes on the same machine in the same run.

#include <android/log.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "Baselines.h"
#include "FramePath.h"

namespace {

using bench::Format;
using bench::FrameSize;

constexpr uint32_t kDefaultFrames = 1000;
constexpr uint32_t kDefaultWarmup = 30;

const char kUsage[] =
        "Usage: uvcbridge-bench [options]\n"
        "\n"
        "Streams frames through the daemon's frame path in this process: a camera producer, the\n"
        "frame source, the webcam controller and the UVC gadget node of an emulated kernel, with\n"
        "an emulated Linux host taking frames as fast as it can. For each format and size it\n"
        "prints frames per second, CPU time per frame, heap allocations per frame and, beside\n"
        "them, the time this machine takes to memcpy the same output bytes, and says whether\n"
        "the goals are met: NV12 and MJPEG within 1.1 x memcpy, YUYV within 1.3 x memcpy, no\n"
        "heap allocation per frame after the warm-up.\n"
        "\n"
        "CPU time per frame is the daemon side: the whole process's CPU time minus that of the\n"
        "emulated host's thread, which copies every frame off the bus into memory of its own.\n"
        "Allocations are counted on every thread but the host's, outside the emulated kernel's\n"
        "select and ioctl, which stand for system calls. An MJPEG frame is a JPEG of a quarter\n"
        "byte per pixel in a blob of one byte per pixel.\n"
        "\n"
        "Options:\n"
        "  --formats=LIST  formats to stream, of NV12, YUYV and MJPEG (default: all three)\n"
        "  --sizes=LIST    frame sizes WIDTHxHEIGHT (default: 640x480,1280x720,1920x1080)\n"
        "  --frames=N      measured frames per stream (default: 1000)\n"
        "  --warmup=N      frames streamed before measuring (default: 30)\n"
        "  --csv           print the table as CSV; notes and goals then go to stderr\n"
        "  --help          print this text\n"
        "\n"
        "Environment:\n"
        "  UVCBRIDGE_BENCH_ALLOC_BACKTRACES=N  print a backtrace of each of the first N\n"
        "                  allocations counted in the measured frames, to find where they come\n"
        "                  from (addr2line -f -C -e uvcbridge-bench turns the offsets into names)\n"
        "\n"
        "Exit status: 0 when every stream ran (met goals or not), 1 when one failed, 2 for bad\n"
        "usage.\n";

const char kCsvHeader[] =
        "format,width,height,fps,cpu_us_per_frame,memcpy_us,ratio,allocs_per_frame";

struct Options {
    std::vector<Format> formats = {Format::Nv12, Format::Yuyv, Format::Mjpeg};
    std::vector<FrameSize> sizes = {{640, 480}, {1280, 720}, {1920, 1080}};
    uint32_t frames = kDefaultFrames;
    uint32_t warmup = kDefaultWarmup;
    bool csv = false;
    bool help = false;
};

struct Row {
    Format format;
    FrameSize size;
    double fps;
    double cpuUs;      // daemon side
    double processUs;  // whole process, the host's copy included
    double memcpyUs;
    double ratio;
    double allocations;
};

double ratioGoal(Format format) {
    return format == Format::Yuyv ? 1.3 : 1.1;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    size_t begin = 0;
    while (begin <= text.size()) {
        const size_t end = std::min(text.find(',', begin), text.size());
        parts.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

bool parseCount(const std::string& text, uint32_t minimum, uint32_t* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < minimum || value > 1000000) {
        return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

bool parseFormats(const std::string& text, std::vector<Format>* out) {
    out->clear();
    for (const std::string& name : split(text)) {
        Format format;
        if (strcasecmp(name.c_str(), "NV12") == 0) {
            format = Format::Nv12;
        } else if (strcasecmp(name.c_str(), "YUYV") == 0) {
            format = Format::Yuyv;
        } else if (strcasecmp(name.c_str(), "MJPEG") == 0 ||
                   strcasecmp(name.c_str(), "MJPG") == 0) {
            format = Format::Mjpeg;
        } else {
            return false;
        }
        bool seen = false;
        for (Format f : *out) seen = seen || f == format;
        if (!seen) out->push_back(format);
    }
    return !out->empty();
}

// Sizes as a camera and the gadget use them: even, at most 4096 on a side.
bool parseSizes(const std::string& text, std::vector<FrameSize>* out) {
    out->clear();
    for (const std::string& item : split(text)) {
        unsigned width = 0, height = 0;
        char extra = 0;
        if (sscanf(item.c_str(), "%ux%u%c", &width, &height, &extra) != 2 || width == 0 ||
            height == 0 || width > 4096 || height > 4096 || width % 2 != 0 || height % 2 != 0) {
            return false;
        }
        bool seen = false;
        for (FrameSize s : *out) seen = seen || (s.width == width && s.height == height);
        if (!seen) out->push_back({width, height});
    }
    return !out->empty();
}

// "--name=value" or "--name value".
bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        const size_t equals = arg.find('=');
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
        }
        const bool takesValue =
                arg == "--formats" || arg == "--sizes" || arg == "--frames" || arg == "--warmup";
        if (takesValue && equals == std::string::npos) {
            if (i + 1 >= argc) return false;
            value = argv[++i];
        } else if (!takesValue && equals != std::string::npos) {
            return false;
        }
        bool ok = true;
        if (arg == "--formats") {
            ok = parseFormats(value, &options->formats);
        } else if (arg == "--sizes") {
            ok = parseSizes(value, &options->sizes);
        } else if (arg == "--frames") {
            ok = parseCount(value, 1, &options->frames);
        } else if (arg == "--warmup") {
            ok = parseCount(value, 0, &options->warmup);
        } else if (arg == "--csv") {
            options->csv = true;
        } else if (arg == "--help" || arg == "-h") {
            options->help = true;
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "uvcbridge-bench: bad option %s\n", argv[i]);
            return false;
        }
    }
    return true;
}

Row makeRow(Format format, FrameSize size, const bench::StreamMeasurement& m) {
    Row row{};
    row.format = format;
    row.size = size;
    const double frames = m.frames;
    row.fps = m.seconds > 0 ? frames / m.seconds : 0;
    row.cpuUs = (m.processCpuUs - m.hostCpuUs) / frames;
    row.processUs = m.processCpuUs / frames;
    row.memcpyUs = bench::memcpyMicros(m.bytesPerFrame);
    row.ratio = row.memcpyUs > 0 ? row.cpuUs / row.memcpyUs : 0;
    row.allocations = static_cast<double>(m.allocations) / frames;
    return row;
}

std::string sizeText(FrameSize size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

std::string goalText(const Row& row) {
    const double goal = ratioGoal(row.format);
    char text[256];
    const int used =
            row.ratio <= goal
                    ? snprintf(text, sizeof(text), "%.2f x memcpy meets %.1f", row.ratio, goal)
                    : snprintf(text, sizeof(text), "%.2f x memcpy misses %.1f by %.0f%%", row.ratio,
                               goal, (row.ratio / goal - 1) * 100);
    std::string out(text, static_cast<size_t>(used));
    if (row.allocations == 0) {
        out += "; no allocation per frame: met";
    } else {
        snprintf(text, sizeof(text), "; %.2f allocations per frame: missed", row.allocations);
        out += text;
    }
    return out;
}

void printNotes(FILE* out, const Options& options) {
    fprintf(out,
            "%u measured frames per stream after %u warm-up frames.\n"
            "cpu us/frame is the daemon side: process CPU time minus the emulated host's thread,\n"
            "which copies each frame off the bus (\"process\" includes it). Allocations: %s,\n"
            "every thread but the host's, the emulated kernel's calls left out.\n",
            options.frames, options.warmup, bench::allocationCountMethod());
}

void printTable(const std::vector<Row>& rows) {
    printf("%-6s %-10s %9s %13s %11s %10s %6s %13s\n", "format", "size", "fps", "cpu us/frame",
           "process us", "memcpy us", "ratio", "allocs/frame");
    for (const Row& row : rows) {
        printf("%-6s %-10s %9.1f %13.1f %11.1f %10.1f %6.2f %13.2f\n",
               bench::formatName(row.format), sizeText(row.size).c_str(), row.fps, row.cpuUs,
               row.processUs, row.memcpyUs, row.ratio, row.allocations);
    }
}

void printCsv(const std::vector<Row>& rows) {
    printf("%s\n", kCsvHeader);
    for (const Row& row : rows) {
        printf("%s,%u,%u,%.1f,%.2f,%.2f,%.3f,%.3f\n", bench::formatName(row.format),
               row.size.width, row.size.height, row.fps, row.cpuUs, row.memcpyUs, row.ratio,
               row.allocations);
    }
}

void printGoals(FILE* out, const std::vector<Row>& rows) {
    fprintf(out, "Goals (NV12, MJPEG within 1.1 x memcpy; YUYV within 1.3; no allocation):\n");
    for (const Row& row : rows) {
        fprintf(out, "  %-5s %-10s %s\n", bench::formatName(row.format), sizeText(row.size).c_str(),
                goalText(row).c_str());
    }
}

// What the single pass gains over the device's two libyuv passes, measured on its own.
void printConversionTable(const std::vector<FrameSize>& sizes) {
    printf("\nYUYV conversion alone (CPU us per frame):\n");
    printf("%-10s %10s %16s %6s %10s %6s\n", "size", "memcpy", "through I420", "ratio",
           "one pass", "ratio");
    for (FrameSize size : sizes) {
        const bench::ConversionTimes t = bench::yuyvConversionMicros(size.width, size.height);
        printf("%-10s %10.1f %16.1f %6.2f %10.1f %6.2f\n", sizeText(size).c_str(), t.memcpyUs,
               t.referenceUs, t.referenceUs / t.memcpyUs, t.fastUs, t.fastUs / t.memcpyUs);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        fputs(kUsage, stderr);
        return 2;
    }
    if (options.help) {
        fputs(kUsage, stdout);
        return 0;
    }
    // The daemon's debug and info lines would bury the table; warnings and errors still show.
    __android_log_set_minimum_priority(ANDROID_LOG_WARN);

    std::string error;
    std::unique_ptr<bench::FramePath> path = bench::FramePath::create(&error);
    if (path == nullptr) {
        fprintf(stderr, "uvcbridge-bench: %s\n", error.c_str());
        return 1;
    }

    std::vector<Row> rows;
    for (Format format : options.formats) {
        std::vector<bench::StreamMeasurement> measurements;
        if (!path->measure(format, options.sizes, options.warmup, options.frames, &measurements,
                           &error)) {
            fprintf(stderr, "uvcbridge-bench: %s\n", error.c_str());
            return 1;
        }
        for (size_t i = 0; i < measurements.size(); ++i) {
            rows.push_back(makeRow(format, options.sizes[i], measurements[i]));
        }
    }

    FILE* notes = options.csv ? stderr : stdout;
    if (options.csv) {
        printCsv(rows);
    } else {
        printNotes(notes, options);
        printf("\n");
        printTable(rows);
        printf("\n");
    }
    printGoals(notes, rows);
    if (options.csv) {
        printNotes(notes, options);
    } else {
        printConversionTable(options.sizes);
    }
    return 0;
}
