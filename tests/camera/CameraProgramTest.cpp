// uvcbridge-camera as a program, against a service double in a process of its own: it takes
// slot 3, answers events across processes, and exits with one line when the service dies.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
// the stream-start event at once; what it answers is written to `report`.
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

TEST(CameraProgramTest, AnswersEventsAndExitsWithOneLineWhenTheDaemonDies) {
    uvctest::TempDir temp("camera-program-");
    ASSERT_FALSE(temp.path().empty());
    const std::string runtimeDir = temp.file("run");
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
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t camera = -1;
    ASSERT_EQ(posix_spawn(&camera, UVCBRIDGE_CAMERA, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);

    // The event crosses both ways; the stream's work then happens on the camera's own thread.
    EXPECT_EQ(readLine(report[0]), "slot 3 answered OK_CAMERA");
    EXPECT_EQ(readLine(report[0]), "command 4 {\"get-stream-config\":{}}");
    // The two lines come from two threads, in either order.
    std::vector<std::string> lines = {readLine(out[0]), readLine(out[0])};
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                             "uvcbridge-camera: no stream: the daemon did not report a stream "
                             "configuration: \"no v4l2 control\"",
                             "uvcbridge-camera: waiting for streams in slot 3"}));

    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
    int status = 0;
    ASSERT_EQ(waitpid(camera, &status, 0), camera);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(readAll(err[0]), "uvcbridge-camera: the daemon died\n");

    close(report[0]);
    close(out[0]);
    close(err[0]);
}

// A --source that is not well formed is a usage error: one line, status 2, before the client
// looks for the daemon. One that is well formed but cannot be opened fails with status 1.
TEST(CameraProgramTest, ASourceThatIsNotWellFormedExitsWithStatus2) {
    struct Case {
        const char* source;
        int status;
        const char* named;
    };
    for (const Case& c :
         {Case{"bogus", 2, "unknown frame source \"bogus\""}, Case{"gst:", 2, "names no pipeline"},
          Case{"gst:videotestsrc ! ! videoconvert", 2, "syntax error"},
          Case{"gst:nosuchelement ! videoconvert", 2, "no element \"nosuchelement\""},
          Case{"gst:v4l2src device=/nonexistent/video9", 1, "/nonexistent/video9"},
          Case{"v4l2:/nonexistent/video9", 1, "cannot open /nonexistent/video9"}}) {
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<std::string> args = {UVCBRIDGE_CAMERA, "--source", c.source, "--runtime-dir",
                                         "/nonexistent"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t camera = -1;
        ASSERT_EQ(posix_spawn(&camera, UVCBRIDGE_CAMERA, &actions, nullptr, argv.data(), environ),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        close(err[1]);
        const std::string text = readAll(err[0]);
        close(err[0]);
        int status = 0;
        ASSERT_EQ(waitpid(camera, &status, 0), camera);
        ASSERT_TRUE(WIFEXITED(status)) << c.source;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.source << ": " << text;
        EXPECT_EQ(text.rfind("uvcbridge-camera: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.named), std::string::npos) << c.source << ": " << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

}  // namespace
}  // namespace cameratest
