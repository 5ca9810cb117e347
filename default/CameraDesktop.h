#pragma once

#include <array>
#include <cstdint>
#include <map>

#include <sys/types.h>

#include <base/LogLimiter.h>
#include <base/Mutex.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>
#include <utils/StrongPointer.h>

#include "uvc/UvcGadgetHandler.h"
#include "uvc/UvcPaths.h"

namespace quorvex {
namespace hardware {
namespace camera {
namespace desktop {
namespace implementation {

// The desktop camera service: a broker between eight client slots. Each slot holds at most one
// callback and one frame producer ("surface"); a command sent to a slot goes to its callback and
// the callback's reply goes back to the sender. The service never reads the command texts, and it
// forgets a slot when the client that registered there dies (it is its own death recipient, with
// the slot number as cookie). Slot 3, the camera client's, is held by one process at a time:
// another process's registration there is refused while the holder lives.
//
// Calls arrive on the transport's single binder thread, which also delivers death notices, and
// from in-process clients on their own threads, even from inside a client's onCommand(). Each
// reference is therefore copied or swapped as a whole under mLock, and no lock is held while a
// client runs.
class CameraDesktop : public V2_0::ICameraDesktop,
                      public ::android::hardware::hidl_death_recipient {
public:
    using ClientType = V2_0::ClientType;
    using CommandDelivery = V2_0::CommandDelivery;
    using ClientTypes = V1_0::ClientTypes;
    using ICameraDesktopCallback = V1_0::ICameraDesktopCallback;
    using ISurface = ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer;
    using IOutputSurface = ::android::hardware::graphics::bufferqueue::V2_0::IGraphicBufferProducer;
    template <typename T>
    using Return = ::android::hardware::Return<T>;
    using hidl_string = ::android::hardware::hidl_string;

    // Creates the webcam controller, which starts its poll thread at once. paths: where it finds
    // the gadget, its device nodes and video4linux.
    explicit CameraDesktop(const ::android::UvcPaths& paths = {});
    ~CameraDesktop() override;

    // V1_0::ICameraDesktop: slots 0 to 2; any other type is refused.
    Return<void> registerSyncCallback(
            ClientTypes type, const ::android::sp<ICameraDesktopCallback>& callback) override;
    Return<void> setOutputSurface(const ::android::sp<IOutputSurface>& surface) override;
    Return<::android::sp<IOutputSurface>> getOutputSurface() override;
    Return<void> setCommands(ClientTypes type, const hidl_string& command,
                             setCommands_cb _hidl_cb) override;

    // V2_0::ICameraDesktop: slots 0 to 7.
    Return<void> registerCallback(ClientType type,
                                  const ::android::sp<ICameraDesktopCallback>& callback) override;
    Return<void> sendCommand(ClientType type, const hidl_string& command,
                             sendCommand_cb _hidl_cb) override;
    Return<void> setSurface(ClientType type, const ::android::sp<ISurface>& surface) override;
    Return<::android::sp<ISurface>> getSurface(ClientType type) override;
    Return<void> deliverCommand(ClientType type, const hidl_string& command,
                                deliverCommand_cb _hidl_cb) override;

    // hidl_death_recipient: the client that registered a callback in slot `cookie` has died.
    void serviceDied(uint64_t cookie,
                     const ::android::wp<::android::hidl::base::V1_0::IBase>& who) override;

private:
    static constexpr size_t kSlotCount = 8;

    static bool isValidSlot(ClientType type);
    // False, with an error log naming operation, when another process calls it for slot 4.
    bool mayChange(ClientType type, const char* operation);
    // Replaces the slot's callback unless slot 3 is held by another process than `caller`,
    // whose id then goes to `holder`.
    bool takeSlot(ClientType type, const ::android::sp<ICameraDesktopCallback>& callback,
                  pid_t caller, pid_t* holder);
    void refuseStreamEventSlot(const ::android::sp<ICameraDesktopCallback>& callback, pid_t caller,
                               pid_t holder);
    // Links the death of callback's process to its slot unless already linked.
    void linkDeath(ClientType type, const ::android::sp<ICameraDesktopCallback>& callback);
    ClientType toClientType(ClientTypes type);
    // Sends command to the slot's callback, with no lock held; its reply goes to reply, which
    // stays as it is unless the client answers. A failed call is logged with operation.
    CommandDelivery forwardCommand(const char* operation, ClientType type,
                                   const hidl_string& command, hidl_string* reply);

    // One slot's reference, copied or replaced as a whole under mLock.
    ::android::sp<ISurface> surfaceIn(int slot) const EXCLUDES(mLock);
    ::android::sp<ICameraDesktopCallback> callbackIn(int slot) const EXCLUDES(mLock);
    void setSurfaceIn(int slot, const ::android::sp<ISurface>& surface) EXCLUDES(mLock);

    ::android::sp<IOutputSurface> mOutputSurface GUARDED_BY(mLock);
    std::array<::android::sp<ISurface>, kSlotCount> mSurfaces GUARDED_BY(mLock);
    std::array<::android::sp<ICameraDesktopCallback>, kSlotCount> mCallbacks GUARDED_BY(mLock);
    // The process that registered each slot's callback; 0 for an empty slot.
    std::array<pid_t, kSlotCount> mHolders GUARDED_BY(mLock){};

    // The processes whose death is linked per slot, with the callback the link was made on.
    // A remote client gets one link per slot, however often it registers: all of its callbacks
    // die with it.
    std::array<std::map<pid_t, ::android::wp<::android::hidl::base::V1_0::IBase>>, kSlotCount>
            mDeathLinks GUARDED_BY(mLock);

    // The webcam controller, the client of slot 4; created here and never replaced.
    ::android::sp<::android::UvcGadgetHandler> mGadgetHandler;

    // Held only to copy or swap one of the references above, or to look at mDeathLinks.
    mutable uvcbridge::Mutex mLock;

    // What any client can make the service log on every call; registrations per slot, so that
    // a flood in one slot hides none in another.
    std::array<::uvcbridge::LogLimiter, kSlotCount> mRegistrationLog;
    ::uvcbridge::LogLimiter mOutputSurfaceLog;
    ::uvcbridge::LogLimiter mRefusalLog;
    ::uvcbridge::LogLimiter mCallFailureLog;
    ::uvcbridge::LogLimiter mDeathLog;
};

}  // namespace implementation
}  // namespace desktop
}  // namespace camera
}  // namespace hardware
}  // namespace quorvex
