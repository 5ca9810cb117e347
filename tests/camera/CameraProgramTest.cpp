// uvcbridge-camera as a program, against a service double in a process of its own: it takes
// slot 3, answers events across processes, and exits with one line when the service dies.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/TransportOptions.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>

#include "InertDesktop.h"
#include "TempDir.h"

extern char** environ;

namespace cameratest {
namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::quorvex::hardware::camera::desktop::V1_0::ICameraDesktopCallback;
using ::quorvex::hardware::camera::desktop::V2_0::ClientType;
using HProducer = ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer;

// The service as a daemon without a UVC node would answer. A client that registers is sent
// the stream-start event at once; what it answers is written to `report`, and so is every
// command but the report of the camera's controls, which a daemon takes at any time.
class ReportingDesktop : public uvctest::InertDesktop {
public:
    explicit ReportingDesktop(int report) : mReport(report) {}

    Return<void> registerCallback(ClientType type,
                                  const sp<ICameraDesktopCallback>& callback) override {
        std::string reply;
        callback->onCommand("{\"event\":\"stream-start\"}",
                            [&](const hidl_string& text) { reply = text.str(); });
        writeLine("slot " + std::to_string(int(type)) + " answered " + reply);
        return {};
    }
    Return<void> sendCommand(ClientType type, const hidl_string& command,
                             sendCommand_cb cb) override {
        if (command.str().find("camera-controls") != std::string::npos) {
            cb("OK_WEBCAM_HAL");
            return {};
        }
        writeLine("command " + std::to_string(int(type)) + " " + command.str());
        cb("no v4l2 control");
        return {};
    }

private:
    void writeLine(const std::string& text) {
        const std::string line = text + "\n";
        if (write(mReport, line.data(), line.size()) < 0) _exit(3);
    }
    const int mReport;
};

// The service process: forked before this process uses the transport.
pid_t startService(const std::string& runtimeDir, int report) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    ::android::hardware::TransportOptions options;
    options.runtimeDir = runtimeDir;
    ::android::hardware::setTransportOptions(options);
    ::android::hardware::configureRpcThreadpool(1, true);
    sp<ReportingDesktop> service = new ReportingDesktop(report);
    if (service->registerAsService("default") != ::android::OK) _exit(2);
    ::android::hardware::joinRpcThreadpool();
    _exit(0);
}

std::string readLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, n);
    return text;
}

struct Ended {
    int status;
    std::string out;
    std::string err;
};

// Runs args to their end, with the error and output gathered.
Ended runToEnd(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {-1, "", ""};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (std::string& a : words) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    Ended ended{-1, "", ""};
    if (spawned == 0) {
        // Short messages: the pipes never fill.
        waitpid(pid, &ended.status, 0);
        ended.out = readAll(out[0]);
        ended.err = readAll(err[0]);
    }
    close(out[0]);
    close(err[0]);
    return ended;
}

// The environment, with JOURNAL_STREAM naming fd's stream when journal is set: as systemd
// starts a program whose output goes to the journal.
std::vector<std::string> environment(bool journal, int fd) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("JOURNAL_STREAM=", 0) != 0) env.push_back(*e);
    }
    struct stat st;
    if (journal && fstat(fd, &st) == 0) {
        env.push_back("JOURNAL_STREAM=" + std::to_string(static_cast<uintmax_t>(st.st_dev)) + ":" +
                      std::to_string(st.st_ino));
    }
    return env;
}

// Runs the camera client against a service that sends it a stream without a configuration, then
// dies; the client's output and error.
void answersEventsAndExitsWhenTheDaemonDies(bool stderrIsJournal, std::string* outLines,
                                            std::string* errText) {
    uvctest::TempDir temp("camera-program-");
    ASSERT_FALSE(temp.path().empty());
    const std::string runtimeDir = temp.file("run");
    // The journal's run takes its settings from a camera.conf as the unit does.
    const std::string config = temp.write("camera.conf",
                                          "# comments and blanks\n\n  ; and quotes\n"
                                          "CAMERA_SOURCE = \"pattern\"\n"
                                          "CAMERA_OPTIONS=--status-interval 0 --jpeg-quality 90\n");
    int report[2], out[2], err[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t service = startService(runtimeDir, report[1]);
    ASSERT_GT(service, 0);
    close(report[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> args = {UVCBRIDGE_CAMERA, "--runtime-dir", runtimeDir,
                                     "--status-interval", "0"};
    if (stderrIsJournal) args = {UVCBRIDGE_CAMERA, "--config", config, "--runtime-dir", runtimeDir};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment(stderrIsJournal, err[1]);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t camera = -1;
    ASSERT_EQ(posix_spawn(&camera, UVCBRIDGE_CAMERA, &actions, nullptr, argv.data(), envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);

    // The event crosses both ways; the stream's work then happens on the camera's own thread.
    EXPECT_EQ(readLine(report[0]), "slot 3 answered OK_CAMERA");
    EXPECT_EQ(readLine(report[0]), "command 4 {\"get-stream-config\":{}}");
    // The lines come from two threads, those of one thread in order.
    std::vector<std::string> lines = {readLine(out[0]), readLine(out[0]), readLine(out[0])};
    std::sort(lines.begin(), lines.end());
    *outLines = lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n";

    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
    int status = 0;
    ASSERT_EQ(waitpid(camera, &status, 0), camera);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    *errText = readAll(err[0]);

    close(report[0]);
    close(out[0]);
    close(err[0]);
}

// A --source that is not well formed is a usage error on the command line: status 2 and one
// line, before the client looks for the daemon; in camera.conf it is a mistake of the file's
// (EX_CONFIG), as is a pipeline that parses but cannot be opened.
TEST(CameraProgramTest, ASourceThatIsNotWellFormedIsAUsageError) {
    uvctest::TempDir temp("camera-gst-");
    const std::string conf = temp.file("camera.conf");
    struct Case {
        const char* source;
        bool inConfig;
        int status;
        std::string line;  // after "uvcbridge-camera: "
    };
    const Case cases[] = {
            {"bogus", false, 2,
             "unknown frame source \"bogus\" (expected pattern, fill, y4m:FILE, v4l2:DEVICE, "
             "jpeg:PATH or gst:PIPELINE)"},
            {"gst:", false, 2, "frame source \"gst:\" names no pipeline"},
            {"gst:videotestsrc ! ! videoconvert", false, 2,
             "the GStreamer pipeline \"videotestsrc ! ! videoconvert\" cannot be made: syntax "
             "error"},
            {"gst:nosuchelement ! videoconvert", false, 2,
             "the GStreamer pipeline \"nosuchelement ! videoconvert\" cannot be made: no element "
             "\"nosuchelement\" (no installed GStreamer plugin provides it)"},
            {"gst:nosuchelement", true, 78,
             conf + ":1: CAMERA_SOURCE=gst:nosuchelement: the GStreamer pipeline \"nosuchelement\" "
                    "cannot be made: no element \"nosuchelement\" (no installed GStreamer plugin "
                    "provides it)"},
            {"gst:v4l2src device=/nonexistent/video9", false, 78,
             "the GStreamer pipeline \"v4l2src device=/nonexistent/video9\" cannot start: "
             "v4l2src: Cannot identify device '/nonexistent/video9'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        std::vector<std::string> args = {UVCBRIDGE_CAMERA, "--runtime-dir", "/nonexistent"};
        if (c.inConfig) {
            temp.write("camera.conf", std::string("CAMERA_SOURCE=") + c.source + "\n");
            args.insert(args.end(), {"--config", conf});
        } else {
            args.insert(args.end(), {"--source", c.source});
        }
        const auto [status, out, err] = runToEnd(args);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(err, "uvcbridge-camera: " + c.line + "\n");
        EXPECT_EQ(out, "");
    }
}

// What systemd would restart in vain, a mistake in camera.conf or a source that is not there,
// ends the client with EX_CONFIG and one line that names the file's line.
TEST(CameraProgramTest, AConfigurationMistakeIsOneLineAndExitStatus78) {
    uvctest::TempDir temp("camera-config-");
    const std::string missing = temp.file("video9");
    struct Case {
        const char* what;
        std::string config;  // camera.conf, or "" for none
        std::vector<std::string> args;
        std::string line;  // after "uvcbridge-camera: "
    };
    const std::string conf = temp.file("camera.conf");
    const Case cases[] = {
            {"a device that is not there",
             "# a camera\nCAMERA_SOURCE=v4l2:" + missing + "\n",
             {},
             conf + ":2: CAMERA_SOURCE=v4l2:" + missing + ": cannot open " + missing +
                     ": No such file or directory"},
            {"a misspelt setting",
             "CAMERA_SOURSE=pattern\n",
             {},
             conf + ":1: unknown setting 'CAMERA_SOURSE' (camera.conf sets CAMERA_SOURCE and "
                    "CAMERA_OPTIONS)"},
            {"no source",
             "CAMERA_OPTIONS=--jpeg-quality 90\n",
             {},
             conf + " sets no CAMERA_SOURCE (pattern, y4m:FILE, v4l2:DEVICE, jpeg:PATH or "
                    "gst:PIPELINE; see uvcbridge-camera --help)"},
            {"a bad option",
             "CAMERA_SOURCE=pattern\nCAMERA_OPTIONS=--jpeg-qualty 90\n",
             {},
             conf + ":2: CAMERA_OPTIONS: unknown option '--jpeg-qualty'"},
            {"no NAME=value",
             "CAMERA_SOURCE pattern\n",
             {},
             conf + ":1: 'CAMERA_SOURCE pattern' is no NAME=value line"},
            {"no such file",
             "",
             {"--config", temp.file("none.conf")},
             temp.file("none.conf") + ": cannot read it: No such file or directory"},
            {"a device on the command line",
             "",
             {"--source", "v4l2:" + missing},
             "cannot open " + missing + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {UVCBRIDGE_CAMERA};
        if (!c.config.empty()) {
            temp.write("camera.conf", c.config);
            args.insert(args.end(), {"--config", conf});
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto [status, out, err] = runToEnd(args);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 78);
        EXPECT_EQ(err, "uvcbridge-camera: " + c.line + "\n");
        EXPECT_EQ(out, "");
    }
}

TEST(CameraProgramTest, AnswersEventsAndExitsWithOneLineWhenTheDaemonDies) {
    std::string out, err;
    answersEventsAndExitsWhenTheDaemonDies(false, &out, &err);
    EXPECT_EQ(out,
              "uvcbridge-camera: controls reported: brightness -64 to 64 = 0\n"
              "uvcbridge-camera: no stream: the daemon did not report a stream configuration: "
              "\"no v4l2 control\"\n"
              "uvcbridge-camera: waiting for streams in slot 3\n");
    EXPECT_EQ(err, "uvcbridge-camera: the daemon died\n");
}

// To the journal a line carries its priority; the journal records the program's name itself.
// The settings come from camera.conf here.
TEST(CameraProgramTest, LinesToTheJournalCarryTheirPriority) {
    std::string out, err;
    answersEventsAndExitsWhenTheDaemonDies(true, &out, &err);
    EXPECT_EQ(out,
              "uvcbridge-camera: controls reported: brightness -64 to 64 = 0\n"
              "uvcbridge-camera: no stream: the daemon did not report a stream configuration: "
              "\"no v4l2 control\"\n"
              "uvcbridge-camera: waiting for streams in slot 3\n");
    EXPECT_EQ(err, "<3>the daemon died\n");
}

}  // namespace
}  // namespace cameratest
