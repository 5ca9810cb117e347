/*
 * Implements the two services that the transport tests call: a peer that echoes, reports and calls
 * back, and a camera broker that keeps callbacks and surfaces by slot. Their shared state is
 * guarded by mLock. Commands to a callback take one path: a strong reference is copied under the
 * lock, the lock is released, and send() makes the call, so a callback may call back into the
 * service without a deadlock. Death notices arrive in serviceDied with the cookie given at
 * linking.
 */
#include "TestServices.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <hidl/HidlTransportSupport.h>

namespace uvctest {

using ::android::wp;
using ::android::hidl::base::V1_0::IBase;

namespace {

// The result is empty both when there is no callback and when onCommand gives no reply.
hidl_string send(const sp<ICameraDesktopCallback>& callback, const std::string& command) {
    hidl_string reply;
    if (callback != nullptr) {
        callback->onCommand(command, [&](const hidl_string& text) { reply = text; });
    }
    return reply;
}

}  // namespace

Return<void> TestPeerService::echo(const Record& record, const Labelled& labelled,
                                   const hidl_vec<hidl_string>& words, float ratio, int64_t big,
                                   echo_cb cb) {
    cb(record, labelled, words, ratio, big);
    return {};
}

Return<hidl_string> TestPeerService::echoText(const hidl_string& text) {
    return text;
}

Return<int32_t> TestPeerService::whoServes() {
    return static_cast<int32_t>(gettid());
}

Return<void> TestPeerService::note(int32_t value) {
    // Both lists grow under one lock, so index i means the same call in each.
    std::lock_guard<std::mutex> guard(mLock);
    mNotes.push_back(value);
    mNotedOnReceipt.push_back(::android::hardware::isServingOnReceipt());
    return {};
}

Return<void> TestPeerService::notes(notes_cb cb) {
    hidl_vec<int32_t> values;
    hidl_vec<bool> onReceipt;
    {
        // Copies both lists together, so their lengths match, and frees the lock before the reply
        // is handed over.
        std::lock_guard<std::mutex> guard(mLock);
        values = mNotes;
        onReceipt = mNotedOnReceipt;
    }
    cb(values, onReceipt);
    return {};
}

// Runs twice for one call: first on the I/O thread, which must not block, then on the pool.
Return<bool> TestPeerService::waitForGate() {
    if (::android::hardware::isServingOnReceipt()) {
        ::android::hardware::deferToPool();
        // Not the caller's answer, which comes from the run on the pool.
        return false;
    }
    std::unique_lock<std::mutex> lock(mLock);
    // The wait releases mLock, so openGate can get in. A gate opened earlier gives true at once,
    // and after 10 s without one the result is false. Nothing here closes the gate again.
    return mGateChanged.wait_for(lock, std::chrono::seconds(10), [this] { return mGateOpen; });
}

Return<void> TestPeerService::openGate() {
    std::lock_guard<std::mutex> guard(mLock);
    mGateOpen = true;
    mGateChanged.notify_all();
    return {};
}

Return<void> TestPeerService::passHandle(const hidl_handle& handle, passHandle_cb cb) {
    // Zeroed, so that a failed fstat gives inode 0.
    struct stat st {};
    fstat(handle.fd(), &st);
    cb(handle, st.st_ino);
    return {};
}

Return<uint32_t> TestPeerService::openFdCount() {
    return static_cast<uint32_t>(countOpenFds());
}

// The copy keeps the callback alive during a call even if dropCallback runs meanwhile.
sp<ICameraDesktopCallback> TestPeerService::keptCallback() {
    std::lock_guard<std::mutex> guard(mLock);
    return mCallback;
}

Return<void> TestPeerService::keepCallback(const sp<ICameraDesktopCallback>& callback) {
    // Locals are destroyed in reverse order, so this must stay declared before the guard.
    // Releasing the last reference can run a destructor, which should not happen under mLock.
    sp<ICameraDesktopCallback> previous;  // released after the lock
    std::lock_guard<std::mutex> guard(mLock);
    previous = mCallback;
    mCallback = callback;
    return {};
}

Return<sp<ICameraDesktopCallback>> TestPeerService::takeCallback() {
    return keptCallback();
}

Return<void> TestPeerService::dropCallback() {
    return keepCallback(nullptr);
}

Return<void> TestPeerService::callCallback(const hidl_string& command, callCallback_cb cb) {
    hidl_string reply = send(keptCallback(), command);
    cb(reply, static_cast<int32_t>(gettid()));
    return {};
}

Return<void> TestPeerService::callCallbackTwice(const hidl_string& command, callTwice_cb cb) {
    // Fetched once, so both threads call the same object even if another is kept meanwhile. For
    // "x" it gets "x/side" and "x/main", in either order.
    sp<ICameraDesktopCallback> callback = keptCallback();
    hidl_string fromSide;
    std::thread side([&] { fromSide = send(callback, command.str() + "/side"); });
    hidl_string fromMain = send(callback, command.str() + "/main");
    // Must come before fromSide is read and before the locals that the thread captured by
    // reference go away.
    side.join();
    cb(fromSide, fromMain);
    return {};
}

Return<void> TestPeerService::callCallbackLater(const hidl_string& command) {
    sp<ICameraDesktopCallback> callback = keptCallback();
    // The detached thread can outlive this call and its arguments, so it captures its own copies
    // and not this.
    std::string text = command;
    std::thread([callback, text] {
        hidl_string reply = send(callback, text);
        send(callback, "reported:" + reply.str());
    }).detach();
    return {};
}

Return<void> TestPeerService::hang() {
    // Tells the callback that the call has arrived, before this thread blocks for good.
    send(keptCallback(), "hanging");
    while (true) pause();
}

Return<bool> TestPeerService::watchDeath(const sp<ICameraDesktopCallback>& callback,
                                         uint64_t cookie) {
    return callback->linkToDeath(this, cookie);
}

Return<hidl_vec<DeathRecord>> TestPeerService::deaths() {
    std::lock_guard<std::mutex> guard(mLock);
    return hidl_vec<DeathRecord>(mDeaths);
}

Return<hidl_vec<hidl_string>> TestPeerService::takeErrorLog() {
    // The function comes from whoever built the service; PeerMain's also clears its log, so each
    // line is given once.
    return mErrorLog();
}

void TestPeerService::serviceDied(uint64_t cookie, const wp<IBase>&) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mDeaths.push_back(DeathRecord{cookie, static_cast<int32_t>(gettid())});
    }
    // Sent after the record is stored, so whoever hears "died" finds it in deaths(). The lock must
    // be free by now, since keptCallback takes it and std::mutex is not recursive.
    send(keptCallback(), "died");
}

Return<void> TestBroker::registerSyncCallback(ClientTypes type,
                                              const sp<ICameraDesktopCallback>& callback) {
    // Same slots as the newer call: the type's number is kept, only its enum changes.
    return registerCallback(static_cast<ClientType>(type), callback);
}

Return<void> TestBroker::setOutputSurface(const sp<OutputSurface>& surface) {
    std::lock_guard<std::mutex> guard(mLock);
    mOutputSurface = surface;
    return {};
}

Return<sp<TestBroker::OutputSurface>> TestBroker::getOutputSurface() {
    std::lock_guard<std::mutex> guard(mLock);
    return mOutputSurface;
}

Return<void> TestBroker::setCommands(ClientTypes type, const hidl_string& command,
                                     setCommands_cb cb) {
    return sendCommand(static_cast<ClientType>(type), command, cb);
}

Return<void> TestBroker::registerCallback(ClientType type,
                                          const sp<ICameraDesktopCallback>& callback) {
    size_t slot = static_cast<uint8_t>(type);
    // A slot out of range is ignored, and the caller still gets a normal return.
    if (slot >= kSlots) return {};
    {
        std::lock_guard<std::mutex> guard(mLock);
        mCallbacks[slot] = callback;
    }
    // The slot is the cookie, which tells serviceDied what to clear. A null callback just empties
    // the slot.
    if (callback != nullptr) callback->linkToDeath(this, slot);
    return {};
}

sp<ICameraDesktopCallback> TestBroker::callbackIn(ClientType type) {
    const size_t slot = static_cast<uint8_t>(type);
    if (slot >= kSlots) return nullptr;
    std::lock_guard<std::mutex> guard(mLock);
    return mCallbacks[slot];
}

Return<void> TestBroker::sendCommand(ClientType type, const hidl_string& command,
                                     sendCommand_cb cb) {
    const sp<ICameraDesktopCallback> callback = callbackIn(type);
    cb(send(callback, command));
    return {};
}

Return<void> TestBroker::deliverCommand(ClientType type, const hidl_string& command,
                                        deliverCommand_cb cb) {
    const sp<ICameraDesktopCallback> callback = callbackIn(type);
    using ::quorvex::hardware::camera::desktop::V2_0::CommandDelivery;
    // The first value depends only on whether the slot holds a callback, so an empty reply still
    // counts as ANSWERED. One copy serves both arguments, so they can't disagree.
    cb(callback != nullptr ? CommandDelivery::ANSWERED : CommandDelivery::NO_CLIENT,
       send(callback, command));
    return {};
}

Return<void> TestBroker::setSurface(ClientType type, const sp<Surface>& surface) {
    size_t slot = static_cast<uint8_t>(type);
    std::lock_guard<std::mutex> guard(mLock);
    if (slot < kSlots) mSurfaces[slot] = surface;
    return {};
}

Return<sp<TestBroker::Surface>> TestBroker::getSurface(ClientType type) {
    size_t slot = static_cast<uint8_t>(type);
    std::lock_guard<std::mutex> guard(mLock);
    return slot < kSlots ? mSurfaces[slot] : nullptr;
}

void TestBroker::serviceDied(uint64_t cookie, const wp<IBase>&) {
    // Undoes the cookie of registerCallback: 2 clears the callback and the surface of slot 2. The
    // range check keeps a larger cookie from indexing past the arrays.
    size_t slot = cookie & 0xff;
    if (slot >= kSlots) return;
    std::lock_guard<std::mutex> guard(mLock);
    mCallbacks[slot].clear();
    mSurfaces[slot].clear();
}

}  // namespace uvctest
