// The peer process of the transport tests.
//   serve INSTANCE            registers ITestPeer and the broker as INSTANCE, prints "ready",
//                             serves on its main thread (the only pool thread)
//   relay INSTANCE COMMAND    sends COMMAND to the callback that the ITestPeer INSTANCE keeps,
//                             prints "reply:" and the reply
//   client INSTANCE SLOT      registers a callback in the broker's SLOT and asks ITestPeer to
//                             watch its death (cookie SLOT), prints "ready", waits to be killed
// The runtime directory comes from the environment.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <android/log.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <hidl/HidlInterface.h>
#include <hidl/HidlTransportSupport.h>

#include "LogCapture.h"
#include "TestServices.h"

using namespace uvctest;
using ::quorvex::hardware::camera::desktop::V2_0::ClientType;
using ::quorvex::hardware::camera::desktop::V2_0::ICameraDesktop;

namespace {

class ReplyingCallback : public ICameraDesktopCallback {
public:
    explicit ReplyingCallback(std::string reply) : mReply(std::move(reply)) {}
    Return<void> onCommand(const hidl_string&, onCommand_cb cb) override {
        cb(mReply);
        return {};
    }

private:
    std::string mReply;
};

int serve(const std::string& instance) {
    static LogCapture* log = new LogCapture();  // lives until the process is killed
    auto errorLog = [] {
        hidl_vec<hidl_string> lines;
        for (const LogLine& line : log->lines()) {
            if (line.priority >= ANDROID_LOG_ERROR) lines.push_back(line.tag + ": " + line.message);
        }
        log->clear();
        return lines;
    };
    android::hardware::configureRpcThreadpool(1, true);
    sp<TestPeerService> peer = new TestPeerService(errorLog);
    sp<TestBroker> broker = new TestBroker();
    if (::android::hardware::details::registerService<ITestPeer>(peer.get(), instance) != 0 ||
        broker->registerAsService(instance) != 0) {
        return 1;
    }
    printf("ready %d\n", getpid());
    fflush(stdout);
    android::hardware::joinRpcThreadpool();
    return 0;
}

int relay(const std::string& instance, const std::string& command) {
    sp<ITestPeer> peer = ::android::hardware::details::getService<ITestPeer>(instance);
    if (peer == nullptr) return 1;
    sp<ICameraDesktopCallback> callback = peer->takeCallback();
    if (callback == nullptr) return 2;
    std::string reply;
    if (!callback->onCommand(command, [&](const hidl_string& text) { reply = text; }).isOk()) {
        return 3;
    }
    printf("reply:%s\n", reply.c_str());
    return 0;
}

int client(const std::string& instance, int slot) {
    // Calls to its callback arrive while the main thread only waits: serve them in the background.
    android::hardware::configureRpcThreadpool(1, false);
    sp<ITestPeer> peer = ::android::hardware::details::getService<ITestPeer>(instance);
    sp<ICameraDesktop> broker = ICameraDesktop::tryGetService(instance);
    if (peer == nullptr || broker == nullptr) return 1;
    sp<ICameraDesktopCallback> callback = new ReplyingCallback("client " + std::to_string(slot));
    broker->registerCallback(static_cast<ClientType>(slot), callback);
    if (!peer->watchDeath(callback, slot).withDefault(false)) return 2;
    printf("ready %d\n", getpid());
    fflush(stdout);
    while (true) pause();
}

}  // namespace

int main(int argc, char** argv) {
    // Never outlive the test that started us, even when it crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 70;
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3) return serve(argv[2]);
    if (mode == "relay" && argc == 4) return relay(argv[2], argv[3]);
    if (mode == "client" && argc == 4) return client(argv[2], atoi(argv[3]));
    fprintf(stderr, "usage: %s serve|relay|client INSTANCE [ARG]\n", argv[0]);
    return 64;
}
