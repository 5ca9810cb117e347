// uvcbridged and uvcbridgectl as separate processes, each test with a runtime directory of its
// own.

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hidl/TransportOptions.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>

#include "Affinity.h"
#include "ProcessCounts.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "Wire.h"

namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::quorvex::hardware::camera::desktop::V2_0::ClientType;
using ::quorvex::hardware::camera::desktop::V2_0::ICameraDesktop;
using servicetest::RunResult;
using servicetest::Subprocess;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kDaemon = UVCBRIDGED_PATH;
const std::string kCtl = UVCBRIDGECTL_PATH;
// The daemon's sign on stderr that clients may connect. Tests wait for it before they start
// uvcbridgectl, and a refused start must not print it.
const char kRegistered[] = "Registered Camera Desktop HAL service success!";

// A process ended by a signal gives -1, which no exit status from 0 to 255 can equal, so a crash
// is never taken for an expected status.
int exitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The daemon's command line with every path inside dir; the gadget paths lead nowhere. Most tests
// read its debug lines.
std::vector<std::string> daemonArgs(const uvctest::TempDir& dir, const std::string& runtimeDir,
                                    const std::string& propertyFile,
                                    const std::string& logLevel = "debug") {
    // The gadget, device and sysfs paths are just names inside dir that nothing creates, which
    // keeps the daemon away from the video devices of the machine running the tests.
    return {kDaemon,
            "--log-level",
            logLevel,
            "--runtime-dir",
            runtimeDir,
            "--property-file",
            propertyFile,
            "--uvc-function",
            dir.file("uvc.0"),
            "--dev-dir",
            dir.file("dev"),
            "--sysfs-video4linux",
            dir.file("video4linux")};
}

// Starts a fresh daemon for each test and reaches it in two ways: through uvcbridgectl as a
// separate process, or from the test process through the transport. Tests that need another
// command line or a failing start use plain TEST instead.
class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only a path so far: the directory does not exist until the daemon has started.
        runtimeDir = dir.file("run");
        // An empty property file names no device, so the daemon stays unpinned here whatever the
        // machine is.
        propertyFile = dir.write("system.prop", "");
        daemon = std::make_unique<Subprocess>(daemonArgs(dir, runtimeDir, propertyFile));
        // Without this wait the first uvcbridgectl could run before there is a service. A failed
        // assertion in SetUp also keeps the test body from running.
        ASSERT_TRUE(daemon->waitForErr(kRegistered)) << daemon->err();
    }

    std::vector<std::string> ctlArgs(const std::vector<std::string>& args) const {
        // The runtime directory goes in front of the command, so {"send", "2", "ping"} becomes
        // uvcbridgectl --runtime-dir RUN send 2 ping.
        std::vector<std::string> argv = {kCtl, "--runtime-dir", runtimeDir};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    RunResult ctl(const std::vector<std::string>& args) { return servicetest::run(ctlArgs(args)); }

    // A listener in slot that has registered its callback.
    std::unique_ptr<Subprocess> listen(int slot, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"listen", std::to_string(slot)};
        args.insert(args.end(), extra.begin(), extra.end());
        auto listener = std::make_unique<Subprocess>(ctlArgs(args));
        // The listener reports on stderr once it holds the slot. Returning earlier would let a
        // following send find the slot still empty. This is an EXPECT because a gtest ASSERT
        // cannot be used in a function that returns a value.
        EXPECT_TRUE(listener->waitForErr("listening on slot " + std::to_string(slot)))
                << listener->err();
        return listener;
    }

    // The daemon's service, reached from this process through the transport.
    sp<ICameraDesktop> connectInProcess() {
        ::android::hardware::TransportOptions options =
                ::android::hardware::defaultTransportOptions();
        // Just the directory is replaced; the other transport options keep their defaults. The
        // options are set for the whole test process, so they must be set before the service is
        // looked up.
        options.runtimeDir = runtimeDir;
        ::android::hardware::setTransportOptions(options);
        return ICameraDesktop::tryGetService("default", false);
    }

    uvctest::TempDir dir;
    std::string runtimeDir;
    std::string propertyFile;
    // Declared after dir and so destroyed before it: the daemon object goes while its directory is
    // still there.
    std::unique_ptr<Subprocess> daemon;
};

TEST_F(EndToEndTest, ListenerReceivesWhatSendSendsAndAnswers) {
    // The listener prints each command it receives and answers with the reply text, while the
    // sender prints that answer, each followed by a newline.
    auto listener = listen(2, {"--reply", "pong"});

    RunResult sent = ctl({"send", "2", "ping"});
    EXPECT_EQ(exitCode(sent.status), 0) << sent.err;
    EXPECT_EQ(sent.out, "pong\n");
    // The sender can be done before the listener's output has been read, so wait first and compare
    // afterwards; the comparison then shows that nothing else was printed.
    EXPECT_TRUE(listener->waitForOut("ping\n"));
    EXPECT_EQ(listener->out(), "ping\n");

    // A second send shows that the listener keeps its slot after answering. Its output adds up, so
    // both commands are expected in order.
    RunResult again = ctl({"send", "2", "second"});
    EXPECT_EQ(again.out, "pong\n");
    EXPECT_TRUE(listener->waitForOut("second\n"));
    EXPECT_EQ(listener->out(), "ping\nsecond\n");
}

TEST_F(EndToEndTest, ListenerWithoutReplyAnswersEmpty) {
    auto listener = listen(6);
    RunResult sent = ctl({"send", "6", "hello"});
    EXPECT_EQ(exitCode(sent.status), 0);
    EXPECT_EQ(sent.out, "\n");
    // The sender's empty line looks just like that of an empty slot. The listener's own output is
    // what shows that the command was delivered.
    EXPECT_TRUE(listener->waitForOut("hello\n"));
}

// The webcam controller answers in slot 4 once its poll thread has registered there; without a
// gadget it has no stream to tell about.
TEST_F(EndToEndTest, WebcamControllerAnswersInSlot4) {
    // SetUp's wait is not enough here, because slot 4 is filled only after the service is
    // registered. A command sent too early would meet an empty slot and print an empty line.
    ASSERT_TRUE(daemon->waitForErr("Got service for camera desktop")) << daemon->err();
    const std::pair<const char*, const char*> cases[] = {
            {"not json", "PARSE_ERR\n"},
            {"{\"stream-suspend\":true}", "OK_WEBCAM_HAL\n"},
            {"{\"get-stream-config\":{}}", "no v4l2 control\n"},
            {"{\"create-surface\":{}}", "no v4l2 device\n"},
    };
    for (const auto& [text, reply] : cases) {
        RunResult sent = ctl({"send", "4", text});
        EXPECT_EQ(exitCode(sent.status), 0) << sent.err;
        EXPECT_EQ(sent.out, reply) << text;
    }
}

// An empty slot is no failure of the call: the status stays 0 and the missing answer shows as an
// empty reply.
TEST_F(EndToEndTest, EmptySlotRepliesWithAnEmptyLine) {
    RunResult sent = ctl({"send", "5", "x"});
    EXPECT_EQ(exitCode(sent.status), 0) << sent.err;
    EXPECT_EQ(sent.out, "\n");
}

TEST_F(EndToEndTest, KilledListenerIsForgotten) {
    auto listener = listen(2, {"--reply", "pong"});
    // Shows that the slot really was taken, so that the empty answer at the end can only come from
    // the listener's death.
    ASSERT_EQ(ctl({"send", "2", "ping"}).out, "pong\n");

    // SIGKILL leaves the listener no chance to sign off; the daemon has to notice by itself that
    // the process is gone. The wait for its log line keeps the next send from overtaking that.
    listener->kill(SIGKILL);
    ASSERT_TRUE(daemon->waitForErr("Service died for 2")) << daemon->err();

    RunResult sent = ctl({"send", "2", "x"});
    EXPECT_EQ(exitCode(sent.status), 0) << sent.err;
    EXPECT_EQ(sent.out, "\n");
}

// Slot 3 is the camera client's: another process is refused it, and told so, while the holder
// lives; the holder's death frees it.
TEST_F(EndToEndTest, Slot3IsHeldByOneProcessAtATime) {
    auto holder = listen(3, {"--reply", "holder"});

    // Kept as a Subprocess rather than run through ctl, because its pid is needed for the daemon's
    // log line below.
    Subprocess second(ctlArgs({"listen", "3"}));
    EXPECT_EQ(exitCode(second.wait()), 1);
    EXPECT_THAT(second.err(), HasSubstr("slot 3 is held by another process; refused"));
    // The refusal is reported twice: as text on stderr and as one JSON line on stdout with the
    // holder's pid, such as {"event":"slot-refused","holder":4321}.
    EXPECT_EQ(second.out(),
              "{\"event\":\"slot-refused\",\"holder\":" + std::to_string(holder->pid()) + "}\n");
    EXPECT_TRUE(daemon->waitForErr("slot 3 is held by process " + std::to_string(holder->pid()) +
                                   "; refused for process " + std::to_string(second.pid())))
            << daemon->err();
    // The refused attempt must not have replaced the holder's callback.
    EXPECT_EQ(ctl({"send", "3", "x"}).out, "holder\n");

    holder->kill(SIGKILL);
    ASSERT_TRUE(daemon->waitForErr("Service died for 3")) << daemon->err();
    auto next = listen(3, {"--reply", "next"});
    EXPECT_EQ(ctl({"send", "3", "x"}).out, "next\n");
}

TEST_F(EndToEndTest, SlotNineReachesTheServiceAndIsRefused) {
    // Goes through the transport directly, since uvcbridgectl rejects slots above 7 as a usage
    // error before any command is sent.
    sp<ICameraDesktop> service = connectInProcess();
    ASSERT_NE(service, nullptr);
    // The starting value differs from an empty reply, so a callback that is never called cannot
    // pass for one. The other in-process test does the same.
    std::string reply = "unset";
    // The call itself succeeds; the refusal shows only in the empty reply and in the daemon's log.
    EXPECT_TRUE(service->sendCommand(static_cast<ClientType>(9), "x",
                                     [&reply](const hidl_string& text) { reply = text; })
                        .isOk());
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(daemon->waitForErr("Invalid client id: 9")) << daemon->err();
}

// A listener whose daemon is gone holds no slot any more: it says so and ends.
TEST_F(EndToEndTest, ListenerEndsWithStatusOneWhenTheDaemonDies) {
    auto listener = listen(2);
    daemon->kill(SIGKILL);
    const auto start = std::chrono::steady_clock::now();
    if (!listener->waitForErr("the service has gone away")) {
        // FAIL leaves the test at once, and a listener that did not end by itself must not stay
        // behind.
        listener->kill(SIGKILL);
        FAIL() << "the listener goes on without its daemon: " << listener->err();
    }
    EXPECT_EQ(exitCode(listener->wait()), 1) << listener->err();
    // The time is printed for information and no limit is checked, apart from that of the wait
    // above.
    printf("the listener ended %lld ms after the daemon\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count()));
}

TEST_F(EndToEndTest, LongCommandArrivesByteForByte) {
    std::string command;
    // Text that is easily damaged by escaping, line handling or splitting: quotes, backslashes,
    // line ends, tabs, and UTF-8 sequences of two, three and four bytes. Zero bytes are left out
    // because the command travels as a program argument, which ends at the first one.
    const std::string pieces[] = {
            "{\"key\":\"va\\\"lue\"}", "\n",      "'single'", "\xc3\xa9\xe2\x82\xac",
            "\xf0\x9f\x93\xb7",        " \t\r\n", "\"\"\""};
    // 60000 bytes still fit in a single argument on Linux, whose limit is 128 KiB with the usual
    // page size.
    for (size_t i = 0; command.size() < 60000; ++i) command += pieces[i % std::size(pieces)];
    command.resize(60000);
    // Cut on a character boundary: keep the text valid UTF-8.
    while ((static_cast<unsigned char>(command.back()) & 0xC0) == 0x80 ||
           static_cast<unsigned char>(command.back()) >= 0xC0) {
        // Drops trailing continuation bytes (0x80 to 0xBF) and then lead bytes (0xC0 and up). A
        // cut after E2 82 removes 82 and then E2. A complete character at the end goes as well,
        // which does no harm because the padding below restores the length.
        command.pop_back();
    }
    command.append(60000 - command.size(), 'z');

    auto listener = listen(3, {"--reply", "ok"});
    RunResult sent = ctl({"send", "3", command});
    EXPECT_EQ(exitCode(sent.status), 0) << sent.err;
    EXPECT_EQ(sent.out, "ok\n");
    // One more than the command for the newline the listener adds. Output this long may arrive in
    // several reads, hence the wait by size.
    ASSERT_TRUE(listener->waitForOutSize(command.size() + 1));
    // Compared inside EXPECT_TRUE so that a failure does not print both 60000-byte strings.
    EXPECT_TRUE(listener->out() == command + "\n") << "the command changed on its way";
}

TEST_F(EndToEndTest, GarbageOnTheSocketDropsOnlyThatPeer) {
    // Registered before the garbage is sent: its answer at the end shows that existing connections
    // survive, not merely that new ones are accepted.
    auto listener = listen(1, {"--reply", "still here"});

    std::string socketPath =
            runtimeDir + "/" +
            ::android::hardware::serviceSocketName(ICameraDesktop::descriptor, "default");
    int peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Strictly less, so that at least one byte of the zeroed sun_path stays behind the name as its
    // terminator.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
            << socketPath << ": " << strerror(errno);
    std::string garbage(4096, '\0');
    // A fixed pattern, so a failure can be repeated: 7, 138, 13, 144 and so on. As 131 is odd,
    // each byte value turns up once in every 256 bytes.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 131 + 7);
    ASSERT_EQ(write(peer, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));

    // The daemon closes the connection: reading ends without a reply it would have to make up.
    char buffer[256];
    ssize_t count;
    // Anything received is thrown away; the loop ends at end of file (0) or at an error such as a
    // reset connection (-1). If the daemon kept the connection open, read would block here.
    while ((count = read(peer, buffer, sizeof(buffer))) > 0) {
    }
    EXPECT_LE(count, 0);
    close(peer);

    RunResult sent = ctl({"send", "1", "x"});
    EXPECT_EQ(exitCode(sent.status), 0) << sent.err;
    EXPECT_EQ(sent.out, "still here\n");
    EXPECT_TRUE(listener->waitForOut("x\n"));
}

TEST_F(EndToEndTest, ManySendsLeaveNoDescriptorsBehind) {
    sp<ICameraDesktop> service = connectInProcess();
    ASSERT_NE(service, nullptr);
    // Nobody listens in slot 5, so each call takes the whole way to the service and back and must
    // bring an empty reply.
    auto send = [&](const char* command) {
        std::string reply = "unset";
        EXPECT_TRUE(service->sendCommand(ClientType::CLIENT_5, command,
                                         [&reply](const hidl_string& text) { reply = text.str(); })
                            .isOk());
        EXPECT_EQ(reply, "");
    };
    // Whatever is opened once for the first call is open before the count is taken.
    send("warm-up");
    // Until its poll thread waits in select the daemon is still starting: its uevent socket opens
    // two seconds after the service is registered.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!uvctest::threadWaitsInSelect(daemon->pid(), "poll_thread") &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The loop above also ends when its 30 seconds are over, so the state is checked again before
    // it is relied on.
    ASSERT_TRUE(uvctest::threadWaitsInSelect(daemon->pid(), "poll_thread"));
    int before = uvctest::countOpenFds(daemon->pid());
    ASSERT_GT(before, 0);
    // With this many calls even a leak in a small share of them shows: one descriptor lost in
    // every hundred calls would leave the count 10 higher.
    for (int i = 0; i < 1000; ++i) send("x");
    EXPECT_EQ(uvctest::countOpenFds(daemon->pid()), before);
}

TEST_F(EndToEndTest, UnreachableServiceIsOneErrorLine) {
    // A directory without a service socket in it stands for a daemon that is not running.
    uvctest::TempDir empty;
    RunResult sent = servicetest::run({kCtl, "--runtime-dir", empty.path(), "send", "1", "x"});
    EXPECT_NE(exitCode(sent.status), 0);
    EXPECT_EQ(sent.out, "");
    ASSERT_FALSE(sent.err.empty());
    // If the first newline is also the last character, the output is exactly one line. The check
    // for empty output comes first because size() - 1 would wrap around on an empty string.
    EXPECT_EQ(sent.err.find('\n'), sent.err.size() - 1) << sent.err;

    RunResult listened = servicetest::run({kCtl, "--runtime-dir", empty.path(), "listen", "1"});
    EXPECT_NE(exitCode(listened.status), 0);
    EXPECT_EQ(listened.err.find('\n'), listened.err.size() - 1) << listened.err;
}

TEST(DaemonStartTest, KnownDevicePinsTheMainThreadAndOthersDoNot) {
    cpu_set_t upper;
    CPU_ZERO(&upper);
    for (int cpu = 4; cpu < 8; ++cpu) CPU_SET(cpu, &upper);
    // The daemon inherits this thread's affinity; pinned, it holds the upper CPUs it may use.
    const cpu_set_t inherited = uvctest::affinityOf(0);
    cpu_set_t usable = uvctest::usableCpus();
    cpu_set_t pinned;
    CPU_AND(&pinned, &usable, &upper);

    struct Case {
        const char* properties;
        bool pins;
    };
    // tovikk has one letter too many and must not pin, nor may an empty property file.
    const Case cases[] = {
            {"ro.vendor.product.device=tovik\n", true},
            {"ro.vendor.product.device=tovikk\n", false},
            {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.properties);
        uvctest::TempDir dir;
        Subprocess daemon(daemonArgs(dir, dir.file("run"), dir.write("system.prop", c.properties)));
        ASSERT_TRUE(daemon.waitForErr(kRegistered)) << daemon.err();

        // The log is looked at once, just after the registration line, so the affinity line has to
        // be written before the service is announced.
        bool logged = daemon.err().find("Setting thread affinity to 0xF0") != std::string::npos;
        EXPECT_EQ(logged, c.pins) << daemon.err();
        // On Linux the process id is also the thread id of the main thread, so this reads that
        // thread's mask and no other's.
        cpu_set_t mainThread = uvctest::affinityOf(daemon.pid());
        // Where none of the upper CPUs is usable the daemon still logs its attempt, but the
        // inherited mask stays.
        if (c.pins && CPU_COUNT(&pinned) > 0) {
            EXPECT_TRUE(CPU_EQUAL(&mainThread, &pinned));
        } else {
            EXPECT_TRUE(CPU_EQUAL(&mainThread, &inherited));
        }
    }
}

TEST(DaemonStartTest, RefusedRegistrationEndsWithStatusOne) {
    // The transport will not register services where others could replace their socket.
    const std::pair<mode_t, const char*> cases[] = {{0777, "writable by every user"},
                                                    {0770, "writable by its group"}};
    for (const auto& [mode, reason] : cases) {
        SCOPED_TRACE(reason);
        uvctest::TempDir dir;
        std::string open = dir.file("open");
        ASSERT_EQ(mkdir(open.c_str(), mode), 0);
        // mkdir applies the umask: with 022, mode 0777 would become 0755 and 0770 would become
        // 0750, neither of them writable by others. chmod sets the bits exactly.
        ASSERT_EQ(chmod(open.c_str(), mode), 0);

        // The daemon has to end by itself here, as run returns with its exit status.
        RunResult result = servicetest::run(daemonArgs(dir, open, dir.write("system.prop", "")));
        EXPECT_EQ(exitCode(result.status), 1);
        EXPECT_THAT(result.err,
                    HasSubstr(std::string("Refusing runtime directory ") + open + ": " + reason));
        EXPECT_THAT(result.err, HasSubstr("Cannot register Camera Desktop HAL service"));
        EXPECT_THAT(result.err, Not(HasSubstr(kRegistered)));
    }
}

TEST(DaemonStartTest, CommandLineErrorsAndHelp) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"--bogus"}, {"stray"}, {"--log-level", "loud"}, {"--runtime-dir"}}) {
        std::vector<std::string> argv = {kDaemon};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult result = servicetest::run(argv);
        EXPECT_EQ(exitCode(result.status), 2) << args[0];
        // In each of these command lines the last argument is the one at fault, so the message
        // must contain it: "loud", for example, rather than "--log-level".
        EXPECT_THAT(result.err, HasSubstr(args.back())) << args[0];
    }

    RunResult help = servicetest::run({kDaemon, "--help"});
    EXPECT_EQ(exitCode(help.status), 0);
    for (const char* setting : {"--runtime-dir", "--property-file", "--log-level", "--uvc-function",
                                "--dev-dir", "--sysfs-video4linux", "--help"}) {
        // Help goes to stdout with status 0, while the errors above go to stderr with status 2.
        EXPECT_THAT(help.out, HasSubstr(setting));
    }
}

// Under systemd the daemon's stderr is a stream to the journal, named by $JOURNAL_STREAM: each
// line then carries its syslog priority and leaves out the time, pid and tid the journal records.
TEST(DaemonJournalTest, EveryLineCarriesItsPriorityAndNothingTheJournalRecords) {
    uvctest::TempDir dir;
    const std::string runtimeDir = dir.file("run");
    // The shell sets JOURNAL_STREAM to the device and inode numbers of its own stderr, in the form
    // DEVICE:INODE that systemd uses, and then becomes the daemon. After sh -c SCRIPT the next
    // argument is $0, here the daemon's path, and the rest are "$@". Because of exec the process
    // keeps its pid.
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) "
                                     "exec \"$0\" \"$@\""};
    for (const std::string& arg :
         daemonArgs(dir, runtimeDir, dir.write("system.prop", ""), "info")) {
        argv.push_back(arg);
    }
    Subprocess daemon(argv);
    // The controller must be in slot 4 before the broken command is sent, or nothing would parse
    // it.
    ASSERT_TRUE(daemon.waitForErr("Registering client 4 with callback")) << daemon.err();
    // A command that is no JSON: the controller logs an error.
    RunResult sent = servicetest::run({kCtl, "--runtime-dir", runtimeDir, "send", "4", "{"});
    EXPECT_EQ(exitCode(sent.status), 0) << sent.err;
    ASSERT_TRUE(daemon.waitForErr("failed to parse command")) << daemon.err();

    // One copy for all checks below, so that positions found in it stay valid while the daemon
    // goes on logging.
    const std::string log = daemon.err();
    // In syslog numbering 6 is informational and 3 is an error.
    EXPECT_THAT(log, HasSubstr("<6>CameraDesktopHal: Registering client 4 with callback ptr: "));
    EXPECT_THAT(log, HasSubstr("<3>UVC-GadgetHandler: handleCommand: failed to parse command: "));
    // The function it was pointed at is not there: said at start-up, before the service runs.
    const size_t missing = log.find("<3>UVC-Config: The UVC function " + dir.file("uvc.0") +
                                    " does not exist: --uvc-function");
    EXPECT_NE(missing, std::string::npos);
    // Positions in the log stand for order in time: the missing function is reported before the
    // controller takes its slot.
    EXPECT_LT(missing, log.find("Registering client 4"));
    // The default level leaves debug lines out.
    const std::regex line("<[0-6]>[A-Za-z0-9_-]+: .*");
    size_t start = 0;
    // Cuts the log at each newline. A last piece without one is not checked, since the rest of
    // that line may still be on its way.
    for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string text = log.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(text, line)) << text;
    }
}

// A user who may not enter the runtime directory is told so at once, with who may, rather than
// waiting for a service that cannot answer.
TEST(ClientAccessTest, ARuntimeDirectoryTheUserMayNotEnterIsOneClearLine) {
    uvctest::TempDir dir;
    const std::string runtimeDir = dir.file("run");
    ASSERT_EQ(mkdir(runtimeDir.c_str(), 0750), 0);
    // Root enters every directory: the clients then run as nobody, who may reach dir but not
    // enter run.
    std::vector<std::string> asUser;
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        // The prefix drops the supplementary groups as well, so the group's access in mode 0750
        // cannot let the client in.
        asUser = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    } else {
        // Without the execute bit even the owner cannot enter a directory.
        ASSERT_EQ(chmod(runtimeDir.c_str(), 0600), 0);
    }
    for (const std::vector<std::string>& client : std::vector<std::vector<std::string>>{
                 {kCtl, "--runtime-dir", runtimeDir, "send", "1", "x"},
                 {UVCBRIDGE_CAMERA_PATH, "--runtime-dir", runtimeDir}}) {
        SCOPED_TRACE(client[0]);
        std::vector<std::string> argv = asUser;
        argv.insert(argv.end(), client.begin(), client.end());
        RunResult result = servicetest::run(argv);
        EXPECT_EQ(exitCode(result.status), 1) << result.err;
        // The message is matched up to the first digit of the mode, because the mode is 0750 when
        // run as root and 0600 otherwise.
        EXPECT_THAT(result.err,
                    HasSubstr(": cannot enter the runtime directory " + runtimeDir + " (mode 0"));
        EXPECT_THAT(result.err, HasSubstr("): permission denied; run this as "));
        EXPECT_THAT(result.err, Not(HasSubstr("cannot reach the service")));
    }
    // Gives the owner access again, so that the directory can be entered and cleaned up.
    chmod(runtimeDir.c_str(), 0700);
}

// A service that refuses the connection (one process past its share of connections, or the
// peers' memory used up) says why: uvcbridgectl prints it and fails instead of waiting, whether
// its lookup went out before the service closed the connection or found it closed. So does one
// that closes without a word.
TEST(UvcbridgectlTest, PrintsTheServicesRefusalAndExitsOne) {
    struct Case {
        std::string reason;  // of the refusal; empty: the service closes without one
        std::string printed;
    };
    const Case cases[] = {
            {"process 7 has 32 connections open", "process 7 has 32 connections open"},
            {"", "cannot reach the service"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        uvctest::TempDir dir;
        const std::string runtimeDir = dir.file("run");
        ASSERT_EQ(mkdir(runtimeDir.c_str(), 0750), 0);
        // The socket gets the name the client will look for, so this test can play the service
        // without a daemon.
        const std::string path =
                runtimeDir + "/" +
                ::android::hardware::serviceSocketName(ICameraDesktop::descriptor, "default");
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        memcpy(address.sun_path, path.c_str(), path.size());
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        // Refuses every connection, as the daemon does, until the listener is shut down.
        std::thread refusing([listener, reason = c.reason] {
            ::android::hardware::details::MessageHeader header{};
            header.type = ::android::hardware::details::kRefusal;
            // The header carries the length of the text that follows it: 33 bytes for "process 7
            // has 32 connections open".
            header.payloadSize = static_cast<uint32_t>(reason.size());
            std::string message(reinterpret_cast<const char*>(&header), sizeof(header));
            message += reason;
            // accept4 fails once the listening socket is shut down, and that ends the loop and the
            // thread.
            for (int client; (client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                // The client may already have closed its end. MSG_NOSIGNAL turns that into an
                // error return instead of a SIGPIPE that would end the test process.
                if (!reason.empty()) send(client, message.data(), message.size(), MSG_NOSIGNAL);
                close(client);
            }
        });

        RunResult sent = servicetest::run({kCtl, "--runtime-dir", runtimeDir, "send", "2", "x"});
        // The order matters: shutdown wakes the thread out of accept4, join waits until it no
        // longer uses the descriptor, and only then is it closed.
        shutdown(listener, SHUT_RDWR);
        refusing.join();
        close(listener);
        EXPECT_EQ(exitCode(sent.status), 1) << sent.err;
        EXPECT_THAT(sent.err, HasSubstr(c.printed));
        EXPECT_EQ(sent.out, "");
    }
}

TEST(UvcbridgectlTest, BadUsageExitsTwoWithTheUsage) {
    // None of these command lines needs a daemon: each must be rejected from its arguments alone.
    // "256" would become slot 0 if it were cut to eight bits, and "2x" would pass as 2 if the rest
    // after the digits were ignored.
    const std::vector<std::vector<std::string>> cases = {
            {},
            {"send"},
            {"send", "2"},
            {"send", "256", "x"},
            {"send", "8", "x"},  // the service has slots 0 to 7
            {"listen", "9"},
            {"listen", "4"},  // the webcam controller's
            {"send", "-1", "x"},
            {"send", "2x", "x"},
            {"send", "", "x"},
            {"send", "2", "x", "y"},
            {"listen", "2", "--reply"},
            {"listen", "2", "extra"},
            {"frobnicate", "2"},
            {"--bogus", "send", "1", "x"},
            {"--runtime-dir"},
    };
    for (const std::vector<std::string>& args : cases) {
        std::vector<std::string> argv = {kCtl};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult result = servicetest::run(argv);
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(exitCode(result.status), 2);
        EXPECT_THAT(result.err, HasSubstr("Usage:"));
        // Scripts read replies from stdout, so the usage text must not turn up there after an
        // error.
        EXPECT_EQ(result.out, "");
    }

    // Both numbers are well formed, so the general usage text would not explain the refusal; the
    // message has to say what is wrong with the slot.
    EXPECT_THAT(servicetest::run({kCtl, "listen", "4"}).err,
                HasSubstr("slot 4 belongs to the webcam controller"));
    EXPECT_THAT(servicetest::run({kCtl, "send", "8", "x"}).err, HasSubstr("slots 0 to 7"));

    RunResult help = servicetest::run({kCtl, "--help"});
    EXPECT_EQ(exitCode(help.status), 0);
    EXPECT_THAT(help.out, HasSubstr("send SLOT TEXT"));
    EXPECT_THAT(help.out, HasSubstr("listen SLOT [--reply TEXT]"));
}

}  // namespace
