/*
 * Starts peer processes and records what reaches this one, so that a test can wait for it. A
 * fixture first sets a runtime directory for its own transport and passes the same one to the peer
 * through the environment. It then blocks on the peer's output until a "ready" line arrives, and
 * after that asks for the service. Handlers and death notices add to Events from other threads,
 * and tests wait there.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <hidl/HidlInterface.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/TransportOptions.h>

#include "Spawn.h"

namespace uvctest {

using ::android::wp;
using ::android::hidl::base::V1_0::IBase;

void Events::add(const std::string& event) {
    std::lock_guard<std::mutex> guard(mLock);
    mEvents.push_back(event);
    mChanged.notify_all();
}

std::vector<std::string> Events::all() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mEvents;
}

bool Events::waitFor(const std::function<bool(const std::string&)>& match) {
    std::unique_lock<std::mutex> lock(mLock);
    // Scans from the first event, so one that arrived before the wait counts too. match runs with
    // mLock held and must not call back into this object.
    return mChanged.wait_for(lock, std::chrono::seconds(20), [&] {
        for (const std::string& event : mEvents) {
            if (match(event)) return true;
        }
        return false;
    });
}

Return<void> Callback::onCommand(const hidl_string& command, onCommand_cb cb) {
    {
        // The lock ends with this block, so a handler that blocks does not hold up a reader of
        // threads.
        std::lock_guard<std::mutex> guard(mLock);
        threads.push_back(gettid());
    }
    std::string reply = mHandler(command);
    // Added after the handler returns but before the reply is sent: a test that sees the event
    // knows the handler is done, not that the caller has its answer.
    events.add(command);
    cb(reply);
    return {};
}

void Recipient::serviceDied(uint64_t cookie, const wp<IBase>&) {
    events.add(std::to_string(cookie));
}

PeerProcess::PeerProcess(const std::vector<std::string>& args, const std::string& runtimeDir) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 loses close-on-exec, so the child keeps its stdout while both original
    // pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<std::string> argv = {HIDL_TEST_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    mPid = spawnWithEnv(argv, actions, android::hardware::TransportOptions::kRuntimeDirEnv,
                        runtimeDir);
    posix_spawn_file_actions_destroy(&actions);
    // With this write end left open, readLine would never see the end of the output after the peer
    // dies.
    close(pipeFds[1]);
    mOutput = pipeFds[0];
}

PeerProcess::~PeerProcess() {
    kill();
    if (mOutput >= 0) close(mOutput);
}

std::string PeerProcess::readLine() {
    std::string line;
    char c;
    while (read(mOutput, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

void PeerProcess::kill() {
    // A pid of -1 would send the signal to every process it may reach, and a reaped pid may
    // already belong to another process.
    if (mPid <= 0 || mReaped) return;
    ::kill(mPid, SIGKILL);
    wait();
}

int PeerProcess::wait() {
    if (mPid <= 0) return -1;
    int status = 0;
    if (!mReaped) {
        waitpid(mPid, &status, 0);
        mReaped = true;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void TransportTest::SetUp() {
    android::hardware::configureRpcThreadpool(1, false);
    ASSERT_FALSE(mTempDir.path().empty());
    // Longer than a socket address (108 bytes) on purpose.
    mRuntimeDir = mTempDir.file(std::string(100, 'r'));
    android::hardware::TransportOptions options;
    options.runtimeDir = mRuntimeDir;
    android::hardware::setTransportOptions(options);
}

void ServedPeerTest::SetUp() {
    // Must come first: startServer passes on the mRuntimeDir that it sets.
    TransportTest::SetUp();
    mInstance = uniqueInstance();
    mServer = startServer(mInstance);
    mPeer = ::android::hardware::details::getService<ITestPeer>(mInstance);
    ASSERT_NE(mPeer, nullptr);
}

std::string TransportTest::uniqueInstance() {
    static int count = 0;
    return "test" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

std::unique_ptr<PeerProcess> TransportTest::startServer(const std::string& instance) {
    auto server =
            std::make_unique<PeerProcess>(std::vector<std::string>{"serve", instance}, mRuntimeDir);
    // Blocks until the peer prints a line or exits; an exit gives "" and fails the prefix test
    // below.
    std::string line = server->readLine();
    EXPECT_EQ(line.rfind("ready", 0), 0u) << line;
    return server;
}

}  // namespace uvctest
