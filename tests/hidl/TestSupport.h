#pragma once

// Fixtures of the transport tests: a private runtime directory, peer processes, and local
// callbacks and death recipients that record what reaches them.

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hidl/HidlSupport.h>
#include <quorvex/hardware/camera/desktop/1.0/ICameraDesktopCallback.h>

#include "TempDir.h"
#include "TestPeer.h"

namespace uvctest {

// Waits for conditions that other threads bring about. The limit only ends a hung test.
class Events {
public:
    void add(const std::string& event);
    std::vector<std::string> all() const;
    // True once some event satisfies match.
    bool waitFor(const std::function<bool(const std::string&)>& match);
    bool waitFor(const std::string& event) {
        return waitFor([&](const std::string& e) { return e == event; });
    }

private:
    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
};

// Answers each command with handler(command); records the command and the serving thread.
class Callback : public ICameraDesktopCallback {
public:
    using Handler = std::function<std::string(const std::string&)>;
    explicit Callback(Handler handler) : mHandler(std::move(handler)) {}

    Return<void> onCommand(const hidl_string& command, onCommand_cb cb) override;

    Events events;               // the commands
    std::vector<pid_t> threads;  // the threads that served them, guarded by mLock
    std::mutex mLock;

private:
    Handler mHandler;
};

class Recipient : public ::android::hardware::hidl_death_recipient {
public:
    void serviceDied(uint64_t cookie,
                     const ::android::wp<::android::hidl::base::V1_0::IBase>& who) override;
    Events events;  // the cookies
};

// A process running the peer executable with the given arguments and runtime directory.
class PeerProcess {
public:
    PeerProcess(const std::vector<std::string>& args, const std::string& runtimeDir);
    ~PeerProcess();  // kills the process if it still runs

    std::string readLine();  // one line of its output, without the newline; "" at its end
    void kill();             // SIGKILL, then waits for it
    int wait();              // its exit status
    pid_t pid() const { return mPid; }

private:
    pid_t mPid = -1;
    int mOutput = -1;
    bool mReaped = false;
};

// Every test gets its own runtime directory, with a path longer than a socket address.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override;

    // A fresh instance name, so that services of earlier tests in this process never answer.
    static std::string uniqueInstance();
    // Starts "serve" and waits until it is ready.
    std::unique_ptr<PeerProcess> startServer(const std::string& instance);

    TempDir mTempDir{"hidl-test-"};
    std::string mRuntimeDir;
};

// A peer serving ITestPeer under a fresh instance name, and a proxy for it.
class ServedPeerTest : public TransportTest {
protected:
    void SetUp() override;

    std::string mInstance;
    std::unique_ptr<PeerProcess> mServer;
    ::android::sp<ITestPeer> mPeer;
};

}  // namespace uvctest
