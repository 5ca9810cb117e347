/*
 * Runs the controller against an emulated gadget node and a recording desktop service, and gives
 * tests ways to wait for its threads. SetUp() prepares paths and node, registerService() is
 * optional and has to come before startController(), and startStreaming() needs the controller
 * running. Calls from the controller are stored under the fake's one mutex, and a shared condition
 * variable wakes the waiting test. Commands travel the other way, through the callback registered
 * for slot 4, or straight to the handler when there is none.
 */
#include "ControllerFixture.h"

#include <cstdio>
#include <filesystem>
#include <thread>

#include <hidl/TransportOptions.h>

namespace uvctest {

using namespace std::chrono_literals;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Void;

// The condition is tested before the clock, so it runs at least once, and one that already holds
// returns without sleeping.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool reached(const std::string& what, const std::function<bool()>& done) {
    const auto begin = std::chrono::steady_clock::now();
    const auto deadline = begin + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            printf("%s: not reached in 60 s\n", what.c_str());
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    printf("%s after %lld ms\n", what.c_str(),
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - begin)
                                          .count()));
    return true;
}

// ---- FakeDesktop ----

FakeDesktop::Return<void> FakeDesktop::registerCallback(ClientType type,
                                                        const sp<Callback>& callback) {
    {
        // The lock ends with this block, before the hook runs: mLock is not recursive, and a hook
        // that calls back into this object, such as waitForCallback(), would otherwise block on
        // itself.
        std::lock_guard<std::mutex> guard(mLock);
        mRegistrations.push_back(static_cast<int>(type));
        // A second registration for a slot replaces the callback here, while mRegistrations keeps
        // both entries.
        mCallbacks[static_cast<int>(type)] = callback;
        mChanged.notify_all();
    }
    if (onRegistered) onRegistered(static_cast<int>(type), callback);
    return Void();
}

FakeDesktop::Return<void> FakeDesktop::sendCommand(ClientType type, const hidl_string& command,
                                                   sendCommand_cb cb) {
    // Called without the lock, so a hook may block for long or query this object while other
    // threads go on using it. Until it returns, the text is missing from mSent.
    if (onSent) onSent(static_cast<int>(type), command);
    std::string reply;
    {
        std::lock_guard<std::mutex> guard(mLock);
        mSent.push_back({static_cast<int>(type), command});
        // A slot without a setReply() gets an empty reply, as operator[] creates the entry.
        reply = mReplies[static_cast<int>(type)];
        mChanged.notify_all();
    }
    cb(reply);
    return Void();
}

FakeDesktop::Return<void> FakeDesktop::setSurface(ClientType type,
                                                  const sp<IGraphicBufferProducer>& surface) {
    if (onSurface) onSurface(static_cast<int>(type), surface);
    std::lock_guard<std::mutex> guard(mLock);
    // Only whether there was a surface is kept: publishing on slot 4 records {4, true},
    // withdrawing it {4, false}.
    mSurfaceChanges.push_back({static_cast<int>(type), surface != nullptr});
    mSurfaces[static_cast<int>(type)] = surface;
    mChanged.notify_all();
    return Void();
}

FakeDesktop::Return<sp<FakeDesktop::IGraphicBufferProducer>> FakeDesktop::getSurface(
        ClientType type) {
    std::lock_guard<std::mutex> guard(mLock);
    return mSurfaces[static_cast<int>(type)];
}

void FakeDesktop::setReply(int slot, const std::string& reply) {
    std::lock_guard<std::mutex> guard(mLock);
    mReplies[slot] = reply;
}

std::vector<FakeDesktop::Sent> FakeDesktop::waitForSent(size_t count) {
    std::unique_lock<std::mutex> guard(mLock);
    // A timeout is not reported: the list comes back shorter than count, so callers check its
    // size. It may also be longer, and a count of 0 takes a snapshot at once.
    mChanged.wait_for(guard, kWait, [&] { return mSent.size() >= count; });
    return mSent;
}

sp<FakeDesktop::Callback> FakeDesktop::waitForCallback(int slot) {
    std::unique_lock<std::mutex> guard(mLock);
    // After a timeout the result is null, which startController() checks for.
    mChanged.wait_for(guard, kWait, [&] { return mCallbacks[slot] != nullptr; });
    return mCallbacks[slot];
}

std::vector<int> FakeDesktop::registrations() {
    std::lock_guard<std::mutex> guard(mLock);
    return mRegistrations;
}

std::vector<std::pair<int, bool>> FakeDesktop::surfaceChanges() {
    std::lock_guard<std::mutex> guard(mLock);
    return mSurfaceChanges;
}

// ---- ControllerFixture ----

void ControllerFixture::SetUp() {
    ::android::hardware::TransportOptions options;
    options.runtimeDir = mDir.path() + "/run";
    ::android::hardware::setTransportOptions(options);
    mDesktop = new FakeDesktop();

    // The handler receives these paths in startController(); a test that wants another function
    // directory changes them before that.
    mPaths.functionDir = mTree.functionDir();
    mPaths.devDir = mDir.path() + "/dev";
    mPaths.sysfsVideo4linux = mDir.path() + "/sys";
    std::filesystem::create_directories(mPaths.devDir);
    std::filesystem::create_directories(mPaths.sysfsVideo4linux);
    mNodePath = mPaths.devDir + "/video0";
    mLink = uvcemu::EmulatedKernel::instance().addUvcGadgetNode(mNodePath);
    ASSERT_NE(nullptr, mLink);

    std::string error;
    ASSERT_TRUE(uvcemu::readFunctionDescription(mTree.functionDir(), &mFunction, &error)) << error;
}

void ControllerFixture::TearDown() {
    // The handler is null if a test cleared it or SetUp() failed early. It is stopped before its
    // node is removed.
    if (mHandler != nullptr) mHandler->stop();
    mHandler.clear();
    uvcemu::EmulatedKernel::instance().removeNode(mNodePath);
}

void ControllerFixture::registerService() {
    ASSERT_EQ(::android::OK, mDesktop->registerAsService("default"));
    // Tells startController() to wait for the slot 4 callback; without the service that wait would
    // only time out.
    mServiceRegistered = true;
}

// With the service registered the poll thread registers first and scans the nodes afterwards.
void ControllerFixture::startController() {
    mHandler = new android::UvcGadgetHandler(mPaths, 0ms);
    if (mServiceRegistered) {
        mCallback = mDesktop->waitForCallback(4);
        ASSERT_NE(nullptr, mCallback);
    }
    // Without a node the answer stays "no v4l2 control", and the wait below could not succeed.
    if (mLink == nullptr) return;
    ASSERT_TRUE(eventually(
            [this] { return command("{\"get-stream-config\":{}}") != "no v4l2 control"; }));
}

std::string ControllerFixture::command(const std::string& text) {
    if (mCallback == nullptr) return mHandler->handleCommand(text);
    // Remains only if the callback never delivers a reply, which keeps that case apart from an
    // empty one.
    std::string reply = "<no reply>";
    mCallback->onCommand(text, [&](const hidl_string& r) { reply = r; });
    return reply;
}

// "create-surface" without parameters answers "not streaming" until the node streams, and
// changes nothing either way.
void ControllerFixture::startStreaming(uvcemu::UsbHost& host, int format, int frame,
                                       uint32_t interval) {
    // A failed ASSERT leaves only this helper, and the calling test runs on.
    ASSERT_TRUE(host.enumerate().ok());
    uvcemu::HostResult result = host.negotiate(format, frame, interval);
    ASSERT_TRUE(result.ok()) << result.failure;
    result = host.start();
    ASSERT_TRUE(result.ok()) << result.failure;
    ASSERT_TRUE(
            eventually([this] { return command("{\"create-surface\":{}}") != "not streaming"; }));
    // Other answers, such as "no v4l2 device", would end the wait above too; this one shows that
    // the parameter check was reached.
    ASSERT_EQ("width missing", command("{\"create-surface\":{}}"));
}

}  // namespace uvctest
