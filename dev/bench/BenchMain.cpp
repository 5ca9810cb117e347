// uvcbridge-bench: the cost of a frame on the daemon's frame path, beside a memcpy of the frame's
// output bytes measured on the same machine in the same run.

#include <android/log.h>
#include <limits.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cmdline/CommandLine.h>

#include "AllocationCounter.h"
#include "Baselines.h"
#include "EncodeBench.h"
#include "FramePath.h"

namespace {

using bench::Format;
using bench::FrameSize;

// Used as a printf format by main(), with allocationCountMethod() filling its one %s. A literal
// percent sign added here must be doubled, and the defaults and limits it quotes must be kept in
// step with Options and the constants below.
const char kUsage[] =
        "Usage: uvcbridge-bench [options]\n"
        "\n"
        "Streams frames through the daemon's frame path as users run it: this process is the\n"
        "daemon (the desktop camera service, its webcam controller, its binder and transport\n"
        "threads) on the emulated kernel, an emulated Linux host takes each frame off the bus, "
        "and\n"
        "the camera client uvcbridge-camera runs as a process of its own, delivering frames\n"
        "through the transport with every byte written anew (its \"fill\" source). Beside each\n"
        "stream, on this thread, a memcpy of the same output bytes is timed frame by frame.\n"
        "\n"
        "Per format and size it prints:\n"
        "  fps                      frames the host received per second (the camera delivers\n"
        "                           at --rate)\n"
        "  daemon_cpu_us_per_frame  CPU time of the daemon's threads per frame, from\n"
        "                           /proc/self/task/*/schedstat: every thread of this process\n"
        "                           but the benchmark's own and those named emu-... (the\n"
        "                           emulated kernel and host); the median over windows of 30\n"
        "                           measured frames, so that load from other processes on the\n"
        "                           machine in a few windows does not decide it\n"
        "  memcpy_us                median CPU time of one memcpy of the frame's output bytes,\n"
        "                           from the next of four buffers to the next of four, timed\n"
        "                           on this thread once per frame the host receives\n"
        "  ratio                    daemon_cpu_us_per_frame / memcpy_us\n"
        "  allocs_per_frame         heap allocations of the daemon's threads per frame (%s);\n"
        "                           the emulated kernel's calls are left out\n"
        "  syscalls_per_frame       system calls the daemon's threads entered per frame, from\n"
        "                           the kernel's raw_syscalls:sys_enter tracepoint counted per\n"
        "                           thread (needs tracefs and root); each call of the emulated\n"
        "                           kernel counts as the one system call it stands for, the\n"
        "                           emulator's own calls inside it are left out\n"
        "  latency_us_p50           median time from the camera's queueBuffer to the node's\n"
        "                           VIDIOC_QBUF of the frame (the frame's timestamp is when\n"
        "                           the camera's fill source finished it, just before\n"
        "                           queueBuffer)\n"
        "\n"
        "Before and after the streams it also measures the floor of any receiver at the same\n"
        "rate: the CPU time a thread spends per frame when another process sends it two short\n"
        "messages and it wakes in epoll_wait, takes them with one recvmsg and answers with one\n"
        "sendmsg, doing nothing else. What the daemon costs above its memcpy cannot go below it.\n"
        "\n"
        "Goals: YUYV 1920x1080 within 1.0 x memcpy, NV12 1920x1080 within 1.1 x; every other row\n"
        "at most 40 us per frame above its memcpy; no allocation and at most 8 system calls per\n"
        "frame; a median latency of at most 1 ms at 1920x1080.\n"
        "\n"
        "Options:\n"
        "  --formats=LIST  formats, of YUYV, NV12 and MJPEG (default: all three, in this order)\n"
        "  --sizes=LIST    frame sizes WIDTHxHEIGHT (default: 640x480,1280x720,1920x1080)\n"
        "  --frames=N      measured frames per stream (default: 600)\n"
        "  --counted=N     frames per stream over which system calls are counted, after the\n"
        "                  measured ones (default: 300; 0: not counted)\n"
        "  --warmup=N      frames streamed before measuring (default: 60)\n"
        "  --rate=FPS      the frame rate the gadget offers and the camera delivers (default:\n"
        "                  240)\n"
        "  --camera=PATH   the camera client (default: uvcbridge-camera beside this program)\n"
        "  --csv           print the table as CSV; notes and goals then go to stderr\n"
        "  --encode        instead: the camera client's JPEG encoding of raw 1280x720 and\n"
        "                  1920x1080 frames, CPU time per frame beside a memcpy of the input\n"
        "  --help          print this text\n"
        "\n"
        "Environment:\n"
        "  UVCBRIDGE_BENCH_ALLOC_BACKTRACES=N  print a backtrace of each of the first N\n"
        "                  allocations counted in the measured frames, to find where they come\n"
        "                  from (addr2line -f -C -e uvcbridge-bench turns the offsets into names)\n"
        "\n"
        "Exit status: 0 when every stream ran (met goals or not), 1 when one failed, 2 for bad\n"
        "usage.\n";

// The column order must match the argument order in printCsv(), which writes width and height as
// separate fields.
const char kCsvHeader[] =
        "format,width,height,fps,daemon_cpu_us_per_frame,memcpy_us,ratio,allocs_per_frame,"
        "syscalls_per_frame,latency_us_p50";

// Limit on daemon CPU time minus memcpy time, applied to the rows for which ratioGoal() returns 0.
constexpr double kMaxFixedOverheadUs = 40;
// Frames of the floor measurement before and after the streams.
constexpr int kFloorFrames = 300;
constexpr double kMaxSyscallsPerFrame = 8;
constexpr double kMaxLatencyUs = 1000;

// Holds the defaults that parseOptions() overwrites. The plan starts at 60 warm-up, 600 measured
// and 300 counted frames; an empty camera path makes runFramePath() look beside the executable.
struct Options {
    std::vector<Format> formats = {Format::Yuyv, Format::Nv12, Format::Mjpeg};
    std::vector<FrameSize> sizes = {{640, 480}, {1280, 720}, {1920, 1080}};
    bench::StreamPlan plan{60, 600, 300};
    uint32_t rate = 240;
    std::string camera;
    bool csv = false;
    bool encode = false;
};

// One stream's results, reduced to per-frame figures by makeRow(). The NaN defaults stand for "not
// measured", which verdict() tells apart from a real zero.
struct Row {
    Format format;
    FrameSize size;
    double fps = 0;
    double cpuUs = 0;
    double memcpyUs = 0;
    double ratio = 0;
    double allocations = 0;
    double syscalls = NAN;
    double latencyUs = NAN;
};

// Splits at commas and keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives
// one empty part. The list parsers reject an empty part, so a stray comma is an error instead of
// being ignored.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    size_t begin = 0;
    // The comparison includes the end of the text so that a trailing comma yields a last empty
    // part. For "a," the second pass starts at 2, takes an empty substring and moves on to 3,
    // which ends the loop.
    while (begin <= text.size()) {
        const size_t end = std::min(text.find(',', begin), text.size());
        parts.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

// Accepts a whole decimal number from minimum to 60000 and leaves *out untouched on failure. The
// upper bound also makes the narrowing to 32 bits lossless.
bool parseCount(const std::string& text, uint32_t minimum, uint32_t* out) {
    char* end = nullptr;
    // strtoul reports overflow only through errno and never clears it, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const unsigned long value = strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < minimum || value > 60000) {
        return false;
    }
    *out = static_cast<uint32_t>(value);
    return true;
}

// Replaces the default list, keeping the order given and ignoring case. On failure *out may hold
// the names read before the bad one, so the caller must not use it then.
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
        // A format named twice is streamed once, at its first position; "MJPG,MJPEG" therefore
        // gives a single entry.
        if (std::find(out->begin(), out->end(), format) == out->end()) out->push_back(format);
    }
    return !out->empty();
}

// Sizes as a camera and the gadget use them: even, at most 4096 on a side.
bool parseSizes(const std::string& text, std::vector<FrameSize>* out) {
    out->clear();
    for (const std::string& item : split(text)) {
        unsigned width = 0, height = 0;
        char extra = 0;
        // The trailing %c detects leftovers: "640x480" converts two fields and passes, while
        // "640x480p" converts three and is refused.
        if (sscanf(item.c_str(), "%ux%u%c", &width, &height, &extra) != 2 || width == 0 ||
            height == 0 || width > 4096 || height > 4096 || width % 2 != 0 || height % 2 != 0) {
            return false;
        }
        // Repeated sizes are dropped, so each size gives one stream per format and one line in the
        // conversion table.
        bool seen = false;
        for (FrameSize s : *out) seen = seen || (s.width == width && s.height == height);
        if (!seen) out->push_back({width, height});
    }
    return !out->empty();
}

// The options kUsage lists, each "--name=value" or "--name value".
uvcbridge::cmdline::ParseResult parseOptions(int argc, char** argv, Options* options,
                                             std::string* error) {
    using uvcbridge::cmdline::flagOption;
    using uvcbridge::cmdline::valueOption;
    // Adapts a parser that only returns true or false to the callback valueOption() takes, leaving
    // the callback's message string unset.
    auto value = [](const char* name, std::function<bool(const std::string&)> parse) {
        return valueOption(name,
                           [parse](const std::string& text, std::string*) { return parse(text); });
    };
    // Builds a parser for one counter. The returned lambda copies the minimum and the pointer,
    // because it runs after this call has returned; the Options object behind the pointer must
    // still exist then.
    auto count = [](uint32_t minimum, uint32_t* out) {
        return [minimum, out](const std::string& text) { return parseCount(text, minimum, out); };
    };
    // The callbacks write straight into *options, so after a parse error it can be partly changed;
    // main() exits in that case without using it. "frames" starts at 1 because makeRow() divides
    // by the frame count, while "counted" and "warmup" may be 0.
    const std::vector<uvcbridge::cmdline::Option> known = {
            uvcbridge::cmdline::helpOption(),
            flagOption("csv", [options] { options->csv = true; }),
            flagOption("encode", [options] { options->encode = true; }),
            value("formats",
                  [options](const std::string& text) {
                      return parseFormats(text, &options->formats);
                  }),
            value("sizes",
                  [options](const std::string& text) { return parseSizes(text, &options->sizes); }),
            value("frames", count(1, &options->plan.measured)),
            value("counted", count(0, &options->plan.counted)),
            value("warmup", count(0, &options->plan.warmup)),
            value("rate",
                  [options](const std::string& text) {
                      // Tightens the general limit of parseCount() to 1 to 1000 frames per second.
                      // A rate of 2000 is stored before the check fails, which does no harm as the
                      // failed parse ends the program.
                      return parseCount(text, 1, &options->rate) && options->rate <= 1000;
                  }),
            value("camera",
                  [options](const std::string& text) {
                      options->camera = text;
                      return !text.empty();
                  }),
    };
    return uvcbridge::cmdline::parse(argc, argv, known, error);
}

// Finds the directory of the running executable, whatever the working directory is, and falls back
// to "." when the link cannot be read.
std::string ownDir() {
    char self[PATH_MAX] = {};
    // readlink does not terminate its result, so the returned length sets the string's extent.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return ".";
    std::string path(self, static_cast<size_t>(length));
    return path.substr(0, path.rfind('/'));
}

// Takes the vector by value because nth_element reorders it. With an even count it returns the
// upper of the two middle values: for 1, 2, 3, 4 that is 3. No values give NaN.
double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Turns a stream's totals into per-frame figures. The frame count is held as a double, so that 3
// allocations in 600 frames become 0.005 and not 0.
Row makeRow(Format format, FrameSize size, const bench::StreamMeasurement& m) {
    Row row;
    row.format = format;
    row.size = size;
    const double frames = m.frames;
    row.fps = m.seconds > 0 ? frames / m.seconds : 0;
    // The median over the windows is preferred, since a few disturbed windows hardly move it; the
    // plain average is the fallback when the stream had no window.
    row.cpuUs = m.windowCpuUs.empty() ? m.daemonCpuUs / frames : median(m.windowCpuUs);
    row.memcpyUs = m.memcpyUs;
    row.ratio = row.memcpyUs > 0 ? row.cpuUs / row.memcpyUs : 0;
    row.allocations = static_cast<double>(m.allocations) / frames;
    // System calls are divided by their own frame count, since they are counted over separate
    // frames. With --counted=0 the field keeps its NaN.
    if (m.countedFrames > 0) row.syscalls = static_cast<double>(m.syscalls) / m.countedFrames;
    row.latencyUs = median(m.latenciesUs);
    return row;
}

std::string sizeText(FrameSize size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

bool isFullHd(FrameSize size) {
    return size.width == 1920 && size.height == 1080;
}

// The ratio a row must meet, or 0 when its fixed overhead is what counts.
double ratioGoal(const Row& row) {
    // Only YUYV and NV12 at 1920x1080 have a ratio goal. MJPEG at that size falls through to 0 and
    // is judged by its overhead, like the smaller sizes.
    if (!isFullHd(row.size)) return 0;
    if (row.format == Format::Yuyv) return 1.0;
    if (row.format == Format::Nv12) return 1.1;
    return 0;
}

// "met" or "missed by ...", for a value that must stay at or below its limit.
std::string verdict(double value, double limit, const char* unit) {
    // NaN has to be tested first: it compares false with every limit and would otherwise be
    // reported as missed by "nan".
    if (std::isnan(value)) return "not measured";
    if (value <= limit) return "met";
    char text[64];
    snprintf(text, sizeof(text), "missed by %.2f%s", value - limit, unit);
    return text;
}

// Prints three goals per row, plus the latency goal at 1920x1080. The local lambda writes each
// line and keeps the tally, so a goal added here must go through it to be counted.
void printGoals(FILE* out, const std::vector<Row>& rows) {
    fprintf(out, "Goals:\n");
    int missed = 0;
    auto line = [&](const Row& row, const std::string& goal, const std::string& result) {
        fprintf(out, "  %-5s %-10s %-34s %s\n", bench::formatName(row.format),
                sizeText(row.size).c_str(), goal.c_str(), result.c_str());
        // Anything other than "met" raises the tally, including "not measured".
        if (result != "met") ++missed;
    };
    char goal[64];
    for (const Row& row : rows) {
        const double ratio = ratioGoal(row);
        if (ratio > 0) {
            snprintf(goal, sizeof(goal), "cpu %.2f x memcpy <= %.1f", row.ratio, ratio);
            line(row, goal, verdict(row.ratio, ratio, " x"));
        } else {
            // The difference may be negative when the daemon spends less than the memcpy; that
            // meets the goal. With 250 us against 220 us the overhead is 30 us, within the 40
            // allowed.
            const double overhead = row.cpuUs - row.memcpyUs;
            snprintf(goal, sizeof(goal), "overhead %.1f us <= %.0f", overhead, kMaxFixedOverheadUs);
            line(row, goal, verdict(overhead, kMaxFixedOverheadUs, " us"));
        }
        // The limit is zero, so a single allocation in the whole stream misses the goal: 1 in 600
        // frames is shown as 0.002.
        snprintf(goal, sizeof(goal), "allocations %.3f/frame <= 0", row.allocations);
        line(row, goal, verdict(row.allocations, 0, ""));
        snprintf(goal, sizeof(goal), "syscalls %.2f/frame <= %.0f", row.syscalls,
                 kMaxSyscallsPerFrame);
        line(row, goal, verdict(row.syscalls, kMaxSyscallsPerFrame, ""));
        if (isFullHd(row.size)) {
            snprintf(goal, sizeof(goal), "latency p50 %.0f us <= %.0f", row.latencyUs,
                     kMaxLatencyUs);
            line(row, goal, verdict(row.latencyUs, kMaxLatencyUs, " us"));
        }
    }
    // The format is picked by the tally; when it is zero the chosen text has no conversion, and
    // printf ignores the surplus argument.
    fprintf(out, missed == 0 ? "Every goal met.\n" : "%d goals missed.\n", missed);
}

// floorUs must point to two values, the floor before the streams and the one after. A large gap
// between them shows that the machine's load or clock changed during the run.
void printNotes(FILE* out, const Options& options, const std::vector<std::string>& threads,
                const double floorUs[2]) {
    std::string names;
    for (const std::string& name : threads) names += (names.empty() ? "" : ", ") + name;
    fprintf(out,
            "%u warm-up, %u measured and %u counted frames per stream at %u fps; daemon threads "
            "measured: %s.\n",
            options.plan.warmup, options.plan.measured, options.plan.counted, options.rate,
            names.c_str());
    fprintf(out,
            "Floor of any receiver at %u fps here (woken for two short messages per frame, one "
            "recvmsg, one sendmsg, no work): %.1f us per frame before the streams, %.1f after.\n",
            options.rate, floorUs[0], floorUs[1]);
}

// The column widths in the header and in the rows have to be changed together. Figures that were
// not measured print as "nan".
void printTable(const std::vector<Row>& rows) {
    printf("%-6s %-10s %7s %14s %10s %6s %13s %15s %12s\n", "format", "size", "fps", "daemon us/fr",
           "memcpy us", "ratio", "allocs/frame", "syscalls/frame", "latency p50");
    for (const Row& row : rows) {
        printf("%-6s %-10s %7.1f %14.1f %10.1f %6.2f %13.3f %15.2f %12.0f\n",
               bench::formatName(row.format), sizeText(row.size).c_str(), row.fps, row.cpuUs,
               row.memcpyUs, row.ratio, row.allocations, row.syscalls, row.latencyUs);
    }
}

void printCsv(const std::vector<Row>& rows) {
    printf("%s\n", kCsvHeader);
    for (const Row& row : rows) {
        // Ten fields in the order of kCsvHeader. The ratio has three decimals here against two in
        // the printed table.
        printf("%s,%u,%u,%.1f,%.2f,%.2f,%.3f,%.3f,%.2f,%.0f\n", bench::formatName(row.format),
               row.size.width, row.size.height, row.fps, row.cpuUs, row.memcpyUs, row.ratio,
               row.allocations, row.syscalls, row.latencyUs);
    }
}

// What the single pass gains over the device's two libyuv passes, measured on its own.
void printConversionTable(const std::vector<FrameSize>& sizes) {
    printf("\nYUYV conversion alone (CPU us per frame):\n");
    printf("%-10s %10s %16s %6s %10s %6s\n", "size", "memcpy", "through I420", "ratio", "one pass",
           "ratio");
    // Each size is measured anew by yuyvConversionMicros(), and both ratios use the memcpy time
    // from that same call.
    for (FrameSize size : sizes) {
        const bench::ConversionTimes t = bench::yuyvConversionMicros(size.width, size.height);
        printf("%-10s %10.1f %16.1f %6.2f %10.1f %6.2f\n", sizeText(size).c_str(), t.memcpyUs,
               t.referenceUs, t.referenceUs / t.memcpyUs, t.fastUs, t.fastUs / t.memcpyUs);
    }
}

// Runs floor, streams, floor, and only then prints, so writing the report does not fall between
// measurements. A failing stream returns 1 at once, and rows already gathered are not printed.
int runFramePath(const Options& options) {
    double floorUs[2];
    // Taken before the frame path is created, so that the fork happens ahead of its setup and the
    // floor is not measured beside a stream.
    floorUs[0] = bench::wakeFloorMicros(options.rate, kFloorFrames);
    std::string error;
    std::unique_ptr<bench::FramePath> path = bench::FramePath::create(
            options.camera.empty() ? ownDir() + "/uvcbridge-camera" : options.camera, options.rate,
            &error);
    if (path == nullptr) {
        fprintf(stderr, "uvcbridge-bench: %s\n", error.c_str());
        return 1;
    }
    std::vector<Row> rows;
    std::vector<std::string> threads;
    for (Format format : options.formats) {
        std::vector<bench::StreamMeasurement> measurements;
        // One call covers all sizes of a format and adds one measurement per size, in the order of
        // options.sizes; the loop below pairs them by index.
        if (!path->measure(format, options.sizes, options.plan, &measurements, &error)) {
            fprintf(stderr, "uvcbridge-bench: %s\n", error.c_str());
            return 1;
        }
        for (size_t i = 0; i < measurements.size(); ++i) {
            rows.push_back(makeRow(format, options.sizes[i], measurements[i]));
            // Each stream overwrites the list, so the notes name the daemon threads of the last
            // one.
            threads = measurements[i].threads;
        }
    }

    // The frame path is destroyed first, so the second floor is measured under conditions like
    // those of the first.
    path.reset();
    floorUs[1] = bench::wakeFloorMicros(options.rate, kFloorFrames);

    // With --csv the notes and goals go to stderr, which leaves stdout as pure CSV that can be
    // redirected to a file.
    FILE* notes = options.csv ? stderr : stdout;
    if (options.csv) {
        printCsv(rows);
    } else {
        printTable(rows);
        printf("\n");
    }
    printNotes(notes, options, threads, floorUs);
    printGoals(notes, rows);
    if (!options.csv) printConversionTable(options.sizes);
    return 0;
}

}  // namespace

// Parses the options, then runs one of the two benchmarks and returns its status. The exclusion
// object is created first and lives until the end, but its flag is per thread, so it covers only
// what this thread allocates.
int main(int argc, char** argv) {
    // The benchmark's own thread: what it allocates is not the daemon's.
    bench::ExcludedFromAllocationCount benchSide;
    Options options;
    std::string error;
    switch (parseOptions(argc, argv, &options, &error)) {
        case uvcbridge::cmdline::ParseResult::Help:
            printf(kUsage, bench::allocationCountMethod());
            return 0;
        case uvcbridge::cmdline::ParseResult::Error:
            fprintf(stderr, "uvcbridge-bench: %s\n", error.c_str());
            // The usage goes to stderr after the error message, and status 2 separates bad usage
            // from a stream that failed with 1.
            fprintf(stderr, kUsage, bench::allocationCountMethod());
            return 2;
        case uvcbridge::cmdline::ParseResult::Run:
            break;
    }
    // The daemon's debug and info lines would bury the table; warnings and errors still show.
    __android_log_set_minimum_priority(ANDROID_LOG_WARN);
    // The encode benchmark takes no options, so formats, sizes, frame counts and --csv have no
    // effect on it.
    if (options.encode) return bench::runEncodeBench();
    return runFramePath(options);
}
