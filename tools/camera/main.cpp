// uvcbridge-camera: the camera client of uvcbridged. It takes slot 3 of the desktop camera
// service and delivers frames from a frame source for every stream the USB host runs.

#include <sysexits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <android/log.h>
#include <cmdline/CommandLine.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/TransportOptions.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>
#include <utils/StrongPointer.h>
#include <uvcbridge/Logging.h>
#include <uvcbridge/ServiceAccess.h>
#include <uvcbridge/WebcamProtocol.h>

#include "camera/CameraClient.h"
#include "camera/CameraConfig.h"
#include "camera/FrameSource.h"

namespace {

using namespace std::chrono_literals;
using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using ::quorvex::hardware::camera::desktop::V2_0::ICameraDesktop;
using ::uvcbridge::camera::CameraClient;
using ::uvcbridge::camera::DeliveryStats;
using ::uvcbridge::logging::printLine;

// The daemon may be starting at the same moment: look for its service this long.
constexpr auto kServiceWait = 10s;
// With the 10 s of kServiceWait this comes to some fifty lookups before the client gives up.
constexpr auto kServiceRetry = 200ms;
// Longest pause of the supervising loop, so a daemon death or a due status line is noticed about
// 100 ms late at worst.
constexpr auto kTick = 100ms;
// How often a client refused slot 3 asks whether it is free.
constexpr auto kSlotRetry = 1s;

// Written with fputs, so a percent sign in it needs no escaping. The waiting time and the defaults
// appear here as plain text and have to be edited along with the constants and the fields of
// Options.
const char kUsage[] =
        "Usage: uvcbridge-camera [--config FILE] [--source SPEC] [--loop] [--jpeg-quality Q]\n"
        "                        [--runtime-dir DIR] [--max-frames N] [--status-interval S]\n"
        "                        [--log-level LEVEL]\n"
        "       uvcbridge-camera --help\n"
        "\n"
        "The camera client of uvcbridged. It registers in slot 3 of the desktop camera service\n"
        "\"default\" (waiting up to 10 s for the daemon to appear) and answers every event with\n"
        "\"OK_CAMERA\". On {\"event\":\"stream-start\"} it asks slot 4 for the stream\n"
        "configuration, creates the surface, takes the frame producer from slot 4 and delivers\n"
        "frames at the stream's rate (NV12 frames, or MJPG frames as JPEG blobs with their\n"
        "trailer, encoded from the source's frames unless it gives JPEGs itself), until\n"
        "{\"event\":\"stream-stop\"}; then it waits for the next stream. Each frame is stamped\n"
        "with the CLOCK_MONOTONIC time it was captured (a V4L2 camera's own time when it is\n"
        "monotonic, else when the frame was taken from it; a pipeline's clock) or scheduled for\n"
        "(the pattern, files). It tells slot 4 the source's controls (\"camera-controls\") and\n"
        "sets the values the host picks ({\"event\":\"set-control\"}) on the source: the pattern\n"
        "has brightness, a V4L2 camera the V4L2 controls that match the host's, Y4M and JPEG\n"
        "files and pipelines none. Started while the host streams, it streams at once. Only one\n"
        "camera client holds slot 3: while another one does, it says so and waits until that\n"
        "one ends. If the daemon dies it exits with status 1. A --source that is not well formed\n"
        "(an unknown name, a pipeline that does not parse or names an element no installed\n"
        "plugin has) ends it with status 2. A frame source it cannot open, or a mistake in the\n"
        "file of --config (a malformed CAMERA_SOURCE too), ends it with status 78 (EX_CONFIG):\n"
        "trying again would not help.\n"
        "\n"
        "  --config FILE        the settings of FILE (camera.conf, NAME=value lines):\n"
        "                       CAMERA_SOURCE=SPEC is --source, CAMERA_OPTIONS further\n"
        "                       options; the command line's options override them\n"
        "  --source SPEC        where frames come from (default: pattern):\n"
        "                         pattern       the moving test pattern (NV12 and MJPG)\n"
        "                         fill          every byte rewritten each frame, no picture\n"
        "                                       (NV12 and MJPG; for benchmarks)\n"
        "                         y4m:FILE      a 4:2:0 Y4M file of the stream's size, looped\n"
        "                         v4l2:DEVICE   a V4L2 capture device\n"
        "                         jpeg:PATH     a JPEG file or a folder of them, looped\n"
        "                         gst:PIPELINE  a GStreamer pipeline description, e.g.\n"
        "                                       gst:libcamerasrc or gst:v4l2src "
        "device=/dev/video0;\n"
        "                                       the client ends it in its own appsink with the\n"
        "                                       stream's caps, converting, scaling and changing\n"
        "                                       the rate where the pipeline's caps differ\n"
        "  --loop               start a gst: pipeline over when it ends (a file); otherwise its\n"
        "                       end ends the stream until the host starts the next one\n"
        "  --jpeg-quality Q     quality of the JPEGs it encodes, 1 to 100 (default 85)\n"
        "  --runtime-dir DIR    the transport's runtime directory (default:\n"
        "                       $UVCBRIDGE_RUNTIME_DIR, else /run/uvcbridge)\n"
        "  --max-frames N       exit (status 0) once N frames were delivered in all\n"
        "  --status-interval S  print a status line every S seconds (default 5; 0: never):\n"
        "                       frames delivered, their rate over the interval, and frames\n"
        "                       dropped (failed dequeues or queues, frames the source could\n"
        "                       not render)\n"
        "  --log-level LEVEL    lowest priority logged: debug, info, warn or error\n"
        "                       (default info)\n";

// parseOptions writes only the fields whose options it meets and leaves the others as they were.
// Defaults, camera.conf and the command line can therefore be laid over each other by parsing into
// the same object in turn.
struct Options {
    std::string source = "pattern";
    ::uvcbridge::camera::SourceOptions sourceOptions;
    // Empty keeps the transport's own default directory.
    std::string runtimeDir;
    // 0 is no limit. Only this default can give it, as --max-frames refuses 0.
    uint64_t maxFrames = 0;
    // In seconds, fractions allowed; 0 turns the status lines off.
    double statusInterval = 5;
    int logPriority = ANDROID_LOG_INFO;
    // Empty when no --config was given. readConfig also compares it with the path it reads, to
    // notice a --config inside the file.
    std::string configFile;
    // Where --source came from when camera.conf set it: "FILE:LINE: CAMERA_SOURCE=".
    std::string sourceOrigin;
};

using ::uvcbridge::cmdline::ParseResult;

// The character check keeps out what strtod would otherwise take: signs, exponents, hex, "inf" and
// "nan". The end check then refuses text it reads only in part: "1.2.3" stops after "1.2", and "."
// converts nothing. *value may have been written even when the result is false.
bool parseNumber(const std::string& text, double* value) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
    char* end = nullptr;
    *value = strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

// Digits only, at most 18 of them: the largest such number, 999999999999999999, fits in 64 bits,
// so std::stoull cannot throw. Leading zeros count towards the 18. *value is left alone on
// failure.
bool parseCount(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *value = std::stoull(text);
    return true;
}

// An option whose value `store` takes; `refusal` is the error when it refuses one.
uvcbridge::cmdline::Option option(const char* name, std::function<bool(const std::string&)> store,
                                  std::string refusal = "") {
    // The lambda holds copies of `store` and `refusal`, so the option may outlive this call. What
    // `store` itself captured must still live when the option is parsed.
    return uvcbridge::cmdline::valueOption(
            name, [name, store, refusal](const std::string& value, std::string* error) {
                // The store is asked first, so an empty number gets the option's own message, as
                // in "--max-frames needs a count of 1 or more, not ''".
                if (!store(value)) {
                    *error = refusal + ", not '" + value + "'";
                    return false;
                }
                // Catches the options whose store takes any text. The empty value is already in
                // the field by then, so the options must not be used after an error.
                if (value.empty()) {
                    *error = "option '--" + std::string(name) + "' needs a value";
                    return false;
                }
                return true;
            });
}

// The options of a command line, or of camera.conf's CAMERA_OPTIONS (argv[0] is not one).
ParseResult parseOptions(int argc, const char* const argv[], Options* options, std::string* error) {
    // Built anew for each call because the lambdas write through this call's `options` pointer.
    const std::vector<uvcbridge::cmdline::Option> known = {
            uvcbridge::cmdline::helpOption(),
            option("config",
                   [options](const std::string& value) {
                       options->configFile = value;
                       return true;
                   }),
            option("source",
                   [options](const std::string& value) {
                       options->source = value;
                       // A --source parsed after camera.conf replaces CAMERA_SOURCE, so the file
                       // must no longer be named as the origin. main chooses the exit status and
                       // the error prefix by this field.
                       options->sourceOrigin.clear();
                       return true;
                   }),
            uvcbridge::cmdline::flagOption("loop",
                                           [options] { options->sourceOptions.loop = true; }),
            option(
                    "jpeg-quality",
                    [options](const std::string& value) {
                        uint64_t quality = 0;
                        // The range is checked on the 64-bit value, before the cast: 4294967297 is
                        // refused here instead of wrapping to 1 as an int.
                        if (!parseCount(value, &quality) || quality < 1 || quality > 100) {
                            return false;
                        }
                        options->sourceOptions.jpegQuality = static_cast<int>(quality);
                        return true;
                    },
                    "--jpeg-quality needs a number from 1 to 100"),
            option("runtime-dir",
                   [options](const std::string& value) {
                       options->runtimeDir = value;
                       return true;
                   }),
            option(
                    "max-frames",
                    [options](const std::string& value) {
                        // 0 is refused because the field uses it for "no limit".
                        return parseCount(value, &options->maxFrames) && options->maxFrames != 0;
                    },
                    "--max-frames needs a count of 1 or more"),
            option(
                    "status-interval",
                    [options](const std::string& value) {
                        // parseNumber takes no minus sign, so the interval cannot be negative; 0
                        // passes and means never.
                        return parseNumber(value, &options->statusInterval);
                    },
                    "--status-interval needs a number of seconds"),
            option(
                    "log-level",
                    [options](const std::string& value) {
                        return ::uvcbridge::logging::parseLogLevel(value, &options->logPriority);
                    },
                    std::string("--log-level is one of ") + ::uvcbridge::logging::kLogLevelNames),
    };
    return uvcbridge::cmdline::parse(argc, argv, known, error);
}

// ConfigError: a mistake in camera.conf, which no restart mends.
enum class Parsed { Run, Help, Error, ConfigError };

// camera.conf's settings (CAMERA_SOURCE, then CAMERA_OPTIONS) in *options.
Parsed readConfig(const std::string& path, Options* options, std::string* error) {
    ::uvcbridge::camera::CameraConfig config;
    // The error already begins with the file's path, so it goes out without the prefix used below.
    if (!::uvcbridge::camera::readCameraConfig(path, &config, error)) return Parsed::ConfigError;
    // Set before CAMERA_OPTIONS are parsed, so a --source among them wins over CAMERA_SOURCE.
    options->source = config.source;
    // The first element stands in for the program name, which the parser skips. The pointers added
    // next borrow the strings of config.options, so `config` must live until parsing is done.
    std::vector<const char*> argv = {"uvcbridge-camera"};
    for (const std::string& word : config.options) argv.push_back(word.c_str());
    // Parsed into a copy: when CAMERA_OPTIONS hold a mistake, none of them reaches *options.
    Options fromFile = *options;
    const ParseResult result =
            parseOptions(static_cast<int>(argv.size()), argv.data(), &fromFile, error);
    const std::string where =
            path + ":" + std::to_string(config.optionsLine) + ": CAMERA_OPTIONS: ";
    // Help is a result of its own without an error text, so the text is supplied here; the next
    // branch then treats it like any other mistake.
    if (result == ParseResult::Help) *error = "--help is no setting";
    if (result != ParseResult::Run) {
        *error = where + *error;
        return Parsed::ConfigError;
    }
    // The caller has set configFile to `path`, and the copy started with it, so a difference means
    // that CAMERA_OPTIONS contain a --config. The value is only compared and no second file is
    // read, so files cannot include each other in a circle.
    if (fromFile.configFile != path) {
        *error = where + "--config cannot name another file";
        return Parsed::ConfigError;
    }
    *options = fromFile;
    // Still equal means CAMERA_SOURCE is in force, and errors about it can point at its line, as
    // in "camera.conf:3: CAMERA_SOURCE=".
    if (options->source == config.source) {
        options->sourceOrigin = path + ":" + std::to_string(config.sourceLine) + ": CAMERA_SOURCE=";
    }
    return Parsed::Run;
}

// The command line; with --config, the file's settings first and the command line's over them.
Parsed parseCommandLine(int argc, char* argv[], Options* options, std::string* error) {
    // The first pass finds --config and also checks the whole command line, so a usage error or
    // --help is answered before the file is opened.
    switch (parseOptions(argc, argv, options, error)) {
        case ParseResult::Help:
            return Parsed::Help;
        case ParseResult::Error:
            return Parsed::Error;
        case ParseResult::Run:
            break;
    }
    // Without a file the first pass has already filled *options.
    if (options->configFile.empty()) return Parsed::Run;
    // Starts from the defaults and not from the first pass, so the file is read as if the command
    // line were empty. Example: the file has "--max-frames 50 --loop" and the command line
    // "--max-frames 10"; withFile gets 50 and loop, then the second pass sets 10 and loop stays
    // on. As --loop can only be set, the command line cannot switch it off again.
    Options withFile;
    withFile.configFile = options->configFile;
    const Parsed fromFile = readConfig(options->configFile, &withFile, error);
    if (fromFile != Parsed::Run) return fromFile;
    *options = withFile;
    // Checked already, so this only lays the command line over the file's settings.
    return parseOptions(argc, argv, options, error) == ParseResult::Run ? Parsed::Run
                                                                        : Parsed::Error;
}

// Told on a transport pool thread when the daemon's process is gone.
class DaemonWatch : public hidl_death_recipient {
public:
    // Only sets the flag. The main thread polls it through died() and does the stopping and
    // exiting itself.
    void serviceDied(uint64_t /*cookie*/, const wp<IBase>& /*who*/) override { mDied = true; }
    bool died() const { return mDied; }

private:
    // Atomic because a pool thread writes it while the main thread reads it. It is never reset: a
    // watch serves one connection to one daemon.
    std::atomic<bool> mDied{false};
};

// Returns null when the service has not appeared within kServiceWait.
sp<ICameraDesktop> waitForService() {
    const auto giveUp = std::chrono::steady_clock::now() + kServiceWait;
    for (;;) {
        sp<ICameraDesktop> service = ICameraDesktop::tryGetService("default", false);
        // The time is checked after the lookup, so at least one lookup is made, and one more once
        // the last sleep has run past the limit.
        if (service != nullptr || std::chrono::steady_clock::now() >= giveUp) return service;
        std::this_thread::sleep_for(kServiceRetry);
    }
}

// `deliveredBefore` is the total at the previous status line and `seconds` the time since then:
// from 300 to 450 frames in 5 s gives 30.0/s. The totals run over all streams, so a stream that
// restarted in between does not upset the rate.
std::string statusLine(const DeliveryStats& stats, uint64_t deliveredBefore, double seconds) {
    // snprintf cuts a longer line to fit; the format name comes from the daemon, and its length is
    // not limited here.
    char text[160];
    if (stats.streaming) {
        const double rate = seconds > 0 ? double(stats.delivered - deliveredBefore) / seconds : 0;
        snprintf(text, sizeof(text),
                 "streaming %ux%u %s: %llu frames delivered (%.1f/s), %llu dropped",
                 stats.config.width, stats.config.height, stats.config.format.c_str(),
                 static_cast<unsigned long long>(stats.delivered), rate,
                 static_cast<unsigned long long>(stats.dropped));
    } else {
        snprintf(text, sizeof(text), "waiting for a stream: %llu frames delivered, %llu dropped",
                 static_cast<unsigned long long>(stats.delivered),
                 static_cast<unsigned long long>(stats.dropped));
    }
    return text;
}

// Whether a client holds slot 3: every camera client answers any text.
bool streamEventSlotHeld(const sp<ICameraDesktop>& service) {
    // Stays empty when nobody answers or the call fails. Both count as "not held", which is no
    // final verdict: the caller then registers again, and that call reports a refusal or a dead
    // daemon.
    std::string reply;
    // The callback runs before sendCommand returns, so it may write to the local `reply` by
    // reference.
    service->sendCommand(
            ::uvcbridge::protocol::kStreamEventSlot, "{}",
            [&reply](const ::android::hardware::hidl_string& text) { reply = text.str(); });
    return !reply.empty();
}

// Failed has already been logged by registerForStreams, while DaemonDied is left for main to
// report.
enum class Registration { Registered, Failed, DaemonDied };

// Takes slot 3. The service refuses it while another camera client holds it; this one then says
// so and waits, asking the holder (a refused registration is logged by the daemon each time),
// and takes the slot once the other is gone.
Registration registerForStreams(const sp<ICameraDesktop>& service, const sp<CameraClient>& client,
                                const sp<DaemonWatch>& watch) {
    // `toldWaiting` lives across the rounds, so the warning appears once however often the slot is
    // lost again.
    for (bool toldWaiting = false;;) {
        Return<void> status =
                service->registerCallback(::uvcbridge::protocol::kStreamEventSlot, client);
        if (!status.isOk()) {
            // A call also fails when the daemon goes away under it; the watch tells that case
            // apart if its notice has already arrived.
            if (watch->died()) return Registration::DaemonDied;
            printLine(stderr, ANDROID_LOG_ERROR, "registerCallback failed: %s",
                      status.description().c_str());
            return Registration::Failed;
        }
        // A call that went through does not yet mean the slot is ours: the service tells a refusal
        // through the client's own onCommand during registerCallback. It must be taken after each
        // attempt, which also clears it for the next one.
        const int holder = client->takeRefusal();
        if (holder == 0) return Registration::Registered;
        if (!toldWaiting) {
            // The holder is -1 when the service named no process, and the message then leaves it
            // out; 4242 gives " (process 4242)".
            const std::string who = holder > 0 ? " (process " + std::to_string(holder) + ")" : "";
            printLine(stderr, ANDROID_LOG_WARN,
                      "another camera client%s holds slot 3, and only one can serve the webcam; "
                      "waiting until it ends",
                      who.c_str());
            toldWaiting = true;
        }
        // Sleeps first, since the slot was held a moment ago. Another client may still take it
        // between the last question and the new registration; the outer loop then sees a refusal
        // and waits again.
        do {
            std::this_thread::sleep_for(kSlotRetry);
            if (watch->died()) return Registration::DaemonDied;
        } while (streamEventSlotHeld(service));
    }
}

// Exits without running static destructors: the transport's threads still run.
[[noreturn]] void finish(int status) {
    // _exit does not flush stdio, so the last lines would be lost without these calls.
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

// Main thread: watches for the daemon's death and the frame limit, and prints the status.
[[noreturn]] void superviseClient(const sp<CameraClient>& client, const sp<DaemonWatch>& watch,
                                  const Options& options) {
    using Clock = std::chrono::steady_clock;
    // Kept as a double so that fractions such as 0.5 s survive.
    const auto interval = std::chrono::duration<double>(options.statusInterval);
    auto lastStatus = Clock::now();
    uint64_t deliveredBefore = 0;
    for (;;) {
        // This wait is also the loop's only pause. The frame limit is tested before the daemon's
        // death, so a client that delivered all its frames exits with 0 even if the daemon went
        // away at the same time.
        if (client->waitFinished(kTick)) {
            // Joins the delivery thread, so the stream is ended and disconnected before the
            // process exits.
            client->stop();
            finish(0);
        }
        if (watch->died()) {
            printLine(stderr, ANDROID_LOG_ERROR, "the daemon died");
            client->stop();
            finish(1);
        }
        const auto now = Clock::now();
        // Without the test for 0, an interval of 0 would be due on every tick and print about ten
        // lines a second.
        if (options.statusInterval > 0 && now - lastStatus >= interval) {
            const DeliveryStats stats = client->stats();
            // The measured time and not the nominal interval, because a line can come up to a tick
            // late and the rate would otherwise read too high.
            const double seconds = std::chrono::duration<double>(now - lastStatus).count();
            printLine(stdout, ANDROID_LOG_INFO, "%s",
                      statusLine(stats, deliveredBefore, seconds).c_str());
            // The count and the time move on together; the next rate is taken between these two
            // points.
            deliveredBefore = stats.delivered;
            lastStatus = now;
        }
    }
}

}  // namespace

// Checks all that can fail for good (options, source, runtime directory) before it waits for the
// daemon, then starts the client, takes slot 3 and supervises until the end. Up to the creation of
// the client it leaves by returning a status; once the client's thread runs it leaves through
// finish().
int main(int argc, char* argv[]) {
    ::uvcbridge::logging::setUpLogging("uvcbridge-camera", ANDROID_LOG_INFO);
    Options options;
    std::string error;
    // Logging is already set up at the default level, so mistakes found here can be printed; the
    // chosen level is applied after the switch.
    switch (parseCommandLine(argc, argv, &options, &error)) {
        case Parsed::Help:
            fputs(kUsage, stdout);
            return 0;
        case Parsed::Error:
            printLine(stderr, ANDROID_LOG_ERROR, "%s", error.c_str());
            fputs(kUsage, stderr);
            return 2;
        // The usage text is left out here, since the mistake is in the file and not in how the
        // program was called.
        case Parsed::ConfigError:
            printLine(stderr, ANDROID_LOG_ERROR, "%s", error.c_str());
            return EX_CONFIG;
        case Parsed::Run:
            break;
    }
    ::uvcbridge::logging::setUpLogging("uvcbridge-camera", options.logPriority);
    // Has to come before the runtime directory check and the service lookup, which both use the
    // transport options.
    if (!options.runtimeDir.empty()) {
        ::android::hardware::TransportOptions transport =
                ::android::hardware::defaultTransportOptions();
        transport.runtimeDir = options.runtimeDir;
        ::android::hardware::setTransportOptions(transport);
    }

    // A source that is not well formed is a usage error on the command line, and a mistake of
    // camera.conf's when it comes from there.
    const bool wellFormed = ::uvcbridge::camera::checkFrameSourceSpec(options.source, &error);
    // Stays null when the spec is malformed, so that case and a source that does not open share
    // the branch below, with `error` set by whichever call failed.
    std::unique_ptr<::uvcbridge::camera::FrameSource> source;
    if (wellFormed)
        source =
                ::uvcbridge::camera::makeFrameSource(options.source, &error, options.sourceOptions);
    if (source == nullptr) {
        // Nothing changes by trying again: the unit does not restart on EX_CONFIG.
        printLine(stderr, ANDROID_LOG_ERROR, "%s%s%s%s", options.sourceOrigin.c_str(),
                  options.sourceOrigin.empty() ? "" : options.source.c_str(),
                  options.sourceOrigin.empty() ? "" : ": ", error.c_str());
        // A well-formed source that does not open gives 78 wherever it was named. A malformed one
        // gives 78 when sourceOrigin names camera.conf, otherwise 2.
        return wellFormed || !options.sourceOrigin.empty() ? EX_CONFIG : 2;
    }
    const std::string refusal = ::uvcbridge::runtimeDirRefusal(
            ::android::hardware::getTransportOptions().runtimeDir,
            ::android::hardware::serviceSocketName(ICameraDesktop::descriptor, "default"));
    // Checked before the lookup, so an unusable directory is reported at once with its reason and
    // not after ten seconds as an unreachable service.
    if (!refusal.empty()) {
        printLine(stderr, ANDROID_LOG_ERROR, "%s", refusal.c_str());
        return 1;
    }

    // Events and death notices are served by one background pool thread.
    ::android::hardware::configureRpcThreadpool(1, false /* callerWillJoin */);
    sp<ICameraDesktop> service = waitForService();
    if (service == nullptr) {
        printLine(stderr, ANDROID_LOG_ERROR, "cannot reach the service \"default\" in %s",
                  ::android::hardware::getTransportOptions().runtimeDir.c_str());
        return 1;
    }
    sp<DaemonWatch> watch = new DaemonWatch();
    // Linked before registration, because registerForStreams relies on the watch to stop waiting
    // when the daemon dies.
    service->linkToDeath(watch, 0);

    // The client takes over the source, and `source` is null from here on.
    sp<CameraClient> client =
            new CameraClient(service, std::move(source), options.maxFrames, stdout);
    // Started before registration, as the host may be streaming already and the first event can
    // come as soon as the slot is taken.
    client->start();
    // finish() does not return, so the failing cases need no break.
    switch (registerForStreams(service, client, watch)) {
        case Registration::Registered:
            break;
        case Registration::DaemonDied:
            printLine(stderr, ANDROID_LOG_ERROR, "the daemon died");
            client->stop();
            finish(1);
        case Registration::Failed:
            client->stop();
            finish(1);
    }
    printLine(stdout, ANDROID_LOG_INFO, "waiting for streams in slot 3");
    // Never returns; the process ends inside it.
    superviseClient(client, watch, options);
}
