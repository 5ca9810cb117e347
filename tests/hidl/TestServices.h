/*
 * Declares two HIDL servers and the state behind them. One exercises the transport itself, with
 * values and handles passed in, client callbacks kept and called, and deaths watched; the other
 * keeps client callbacks and surfaces by slot. Both are death recipients too, so a death they are
 * linked to arrives through serviceDied. Calls and death notices can come in on different threads,
 * so state they share belongs behind the one mutex each class has.
 */
#pragma once

// The services a peer process offers to the tests: ITestPeer and a small desktop camera broker.

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <hidl/HidlSupport.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>

#include "ProcessCounts.h"
#include "TestPeer.h"

namespace uvctest {

class TestPeerService : public ITestPeer, public ::android::hardware::hidl_death_recipient {
public:
    using ErrorLog = std::function<hidl_vec<hidl_string>()>;
    explicit TestPeerService(ErrorLog errorLog) : mErrorLog(std::move(errorLog)) {}

    // A method with a cb parameter hands its results to cb, which has to run before the method
    // returns; the arguments need to live just until cb comes back.
    Return<void> echo(const Record& record, const Labelled& labelled,
                      const hidl_vec<hidl_string>& words, float ratio, int64_t big,
                      echo_cb cb) override;
    Return<hidl_string> echoText(const hidl_string& text) override;
    Return<int32_t> whoServes() override;
    Return<void> passHandle(const hidl_handle& handle, passHandle_cb cb) override;
    Return<uint32_t> openFdCount() override;
    Return<void> keepCallback(const sp<ICameraDesktopCallback>& callback) override;
    Return<sp<ICameraDesktopCallback>> takeCallback() override;
    Return<void> dropCallback() override;
    Return<void> callCallback(const hidl_string& command, callCallback_cb cb) override;
    Return<void> callCallbackTwice(const hidl_string& command, callTwice_cb cb) override;
    Return<void> callCallbackLater(const hidl_string& command) override;
    Return<void> hang() override;
    Return<bool> watchDeath(const sp<ICameraDesktopCallback>& callback, uint64_t cookie) override;
    Return<hidl_vec<DeathRecord>> deaths() override;
    Return<hidl_vec<hidl_string>> takeErrorLog() override;
    Return<void> note(int32_t value) override;
    Return<void> notes(notes_cb cb) override;
    Return<bool> waitForGate() override;
    Return<void> openGate() override;

    // The cookie is the value given when the death link was made. `who` is weak and may no longer
    // promote, so the cookie is what identifies the dead object.
    void serviceDied(uint64_t cookie,
                     const ::android::wp<::android::hidl::base::V1_0::IBase>& who) override;

private:
    // Returns a strong reference of its own, so the callback can be called after mLock is released
    // even if mCallback changes meanwhile.
    sp<ICameraDesktopCallback> keptCallback();

    ErrorLog mErrorLog;
    std::mutex mLock;
    sp<ICameraDesktopCallback> mCallback;
    std::vector<DeathRecord> mDeaths;
    std::vector<int32_t> mNotes;
    std::vector<bool> mNotedOnReceipt;
    // Waiters must test mGateOpen under the lock: it remembers an opening that came before the
    // wait and filters out spurious wakeups.
    std::condition_variable mGateChanged;
    bool mGateOpen = false;
};

// Eight slots of a callback and a surface each; a command goes to the slot's callback. A slot
// is emptied when the client that registered there dies.
class TestBroker : public ::quorvex::hardware::camera::desktop::V2_0::ICameraDesktop,
                   public ::android::hardware::hidl_death_recipient {
public:
    using ClientType = ::quorvex::hardware::camera::desktop::V2_0::ClientType;
    using ClientTypes = ::quorvex::hardware::camera::desktop::V1_0::ClientTypes;
    using Surface = ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer;
    using OutputSurface = ::android::hardware::graphics::bufferqueue::V2_0::IGraphicBufferProducer;

    Return<void> registerSyncCallback(ClientTypes type,
                                      const sp<ICameraDesktopCallback>& callback) override;
    Return<void> setOutputSurface(const sp<OutputSurface>& surface) override;
    Return<sp<OutputSurface>> getOutputSurface() override;
    Return<void> setCommands(ClientTypes type, const hidl_string& command,
                             setCommands_cb cb) override;
    Return<void> registerCallback(ClientType type,
                                  const sp<ICameraDesktopCallback>& callback) override;
    Return<void> sendCommand(ClientType type, const hidl_string& command,
                             sendCommand_cb cb) override;
    Return<void> setSurface(ClientType type, const sp<Surface>& surface) override;
    Return<sp<Surface>> getSurface(ClientType type) override;
    Return<void> deliverCommand(ClientType type, const hidl_string& command,
                                deliverCommand_cb cb) override;

    void serviceDied(uint64_t cookie,
                     const ::android::wp<::android::hidl::base::V1_0::IBase>& who) override;

private:
    static constexpr size_t kSlots = 8;

    // The callback holding the slot; null for an empty slot or one beyond the eight.
    sp<ICameraDesktopCallback> callbackIn(ClientType type);

    std::mutex mLock;
    // A single surface for the whole broker, of the 2.0 producer type, while the slots hold 1.0
    // producers.
    sp<OutputSurface> mOutputSurface;
    std::array<sp<Surface>, kSlots> mSurfaces;
    // Shares its index with mSurfaces. A default sp is null, so the slots start empty; operator[]
    // of std::array checks no bounds, so a ClientType must be compared with kSlots before it is
    // used as an index.
    std::array<sp<ICameraDesktopCallback>, kSlots> mCallbacks;
};

}  // namespace uvctest
