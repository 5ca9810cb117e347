#define LOG_TAG "CameraDesktopHal"

#include "CameraDesktop.h"

#include <unistd.h>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include <base/LogLimiter.h>
#include <hidl/HidlTransportSupport.h>
#include <log/log.h>
#include <uvcbridge/WebcamProtocol.h>

namespace quorvex {
namespace hardware {
namespace camera {
namespace desktop {
namespace implementation {

using ::android::sp;
using ::android::wp;
using ::android::hidl::base::V1_0::IBase;
using ::uvcbridge::protocol::kControllerSlot;
using ::uvcbridge::protocol::kStreamEventSlot;

namespace {

int slotNumber(V2_0::ClientType type) {
    return static_cast<uint8_t>(type);
}

// The value the V2_0 operations refuse.
constexpr V2_0::ClientType kInvalidClient = static_cast<V2_0::ClientType>(8);

}  // namespace

CameraDesktop::CameraDesktop(const ::android::UvcPaths& paths)
    : mGadgetHandler(new ::android::UvcGadgetHandler(paths)) {}

// Runs only when the service was never reached by its controller (a refused registration): once
// connected, the controller holds the service for the life of the process.
CameraDesktop::~CameraDesktop() {
    mGadgetHandler->stop();
}

bool CameraDesktop::isValidSlot(ClientType type) {
    return static_cast<uint8_t>(type) < kSlotCount;
}

CameraDesktop::ClientType CameraDesktop::toClientType(ClientTypes type) {
    switch (type) {
        case ClientTypes::CLIENT_0:
        case ClientTypes::CLIENT_1:
        case ClientTypes::CLIENT_2:
            return static_cast<ClientType>(type);
    }
    ALOGE_LIMITED(mRefusalLog, "Unknown client type: %d", static_cast<uint8_t>(type));
    return kInvalidClient;
}

bool CameraDesktop::mayChange(ClientType type, const char* operation) {
    pid_t caller = ::android::hardware::getCallingPid();
    if (type != kControllerSlot || caller == getpid()) return true;
    ALOGE_LIMITED(mRefusalLog,
                  "%s: slot %d belongs to the webcam controller; refused for process %d", operation,
                  slotNumber(kControllerSlot), caller);
    return false;
}

sp<CameraDesktop::ISurface> CameraDesktop::surfaceIn(int slot) const {
    uvcbridge::MutexLocker guard(mLock);
    return mSurfaces[slot];
}

sp<CameraDesktop::ICameraDesktopCallback> CameraDesktop::callbackIn(int slot) const {
    uvcbridge::MutexLocker guard(mLock);
    return mCallbacks[slot];
}

// The reference that leaves is released after the lock: its destructor may reach other objects.
void CameraDesktop::setSurfaceIn(int slot, const sp<ISurface>& surface) {
    sp<ISurface> previous;
    uvcbridge::MutexLocker guard(mLock);
    previous = std::exchange(mSurfaces[slot], surface);
    guard.unlock();
}

CameraDesktop::Return<void> CameraDesktop::registerSyncCallback(
        ClientTypes type, const sp<ICameraDesktopCallback>& callback) {
    return registerCallback(toClientType(type), callback);
}

CameraDesktop::Return<void> CameraDesktop::setOutputSurface(const sp<IOutputSurface>& surface) {
    ALOGI_LIMITED(mOutputSurfaceLog, "Registering output surface ptr: %p", surface.get());
    sp<IOutputSurface> previous;
    uvcbridge::MutexLocker guard(mLock);
    previous = std::exchange(mOutputSurface, surface);
    guard.unlock();
    return {};
}

CameraDesktop::Return<sp<CameraDesktop::IOutputSurface>> CameraDesktop::getOutputSurface() {
    uvcbridge::MutexLocker guard(mLock);
    return mOutputSurface;
}

CameraDesktop::Return<void> CameraDesktop::setCommands(ClientTypes type, const hidl_string& command,
                                                       setCommands_cb _hidl_cb) {
    return sendCommand(toClientType(type), command, _hidl_cb);
}

// The link made here outlives the registration: if this client dies after another has taken
// its slot, the slot is still cleared, except slot 3, which only its holder's death clears.
CameraDesktop::Return<void> CameraDesktop::registerCallback(
        ClientType type, const sp<ICameraDesktopCallback>& callback) {
    if (!isValidSlot(type)) {
        ALOGE_LIMITED(mRefusalLog, "Invalid client id: %d", slotNumber(type));
        return {};
    }
    if (!mayChange(type, "registerCallback")) return {};
    const pid_t caller = ::android::hardware::getCallingPid();
    pid_t holder = 0;
    if (!takeSlot(type, callback, caller, &holder)) {
        refuseStreamEventSlot(callback, caller, holder);
        return {};
    }
    ALOGI_LIMITED(mRegistrationLog[slotNumber(type)], "Registering client %d with callback ptr: %p",
                  slotNumber(type), callback.get());
    if (callback != nullptr) linkDeath(type, callback);
    // A camera client that comes while the host streams is told of the stream at once.
    if (type == kStreamEventSlot && callback != nullptr) mGadgetHandler->onStreamClientRegistered();
    return {};
}

// Slot 3 is one camera client's at a time: were a second one to take it, the first would go on
// unaware, and the slot would be cleared for good when either of them died. A process other than
// the holder cannot change it while the holder lives. The check and the change are one step.
bool CameraDesktop::takeSlot(ClientType type, const sp<ICameraDesktopCallback>& callback,
                             pid_t caller, pid_t* holder) {
    const int number = slotNumber(type);
    sp<ICameraDesktopCallback> previous;
    {
        uvcbridge::MutexLocker guard(mLock);
        if (type == kStreamEventSlot && mCallbacks[number] != nullptr &&
            mHolders[number] != caller) {
            *holder = mHolders[number];
            return false;
        }
        previous = mCallbacks[number];
        mCallbacks[number] = callback;
        mHolders[number] = callback != nullptr ? caller : 0;
    }
    // `previous` is released after the lock: its destructor may reach other objects.
    return true;
}

// The refused client hears it from inside its own call, so that it can say so and wait.
void CameraDesktop::refuseStreamEventSlot(const sp<ICameraDesktopCallback>& callback, pid_t caller,
                                          pid_t holder) {
    ALOGW_LIMITED(mRefusalLog,
                  "registerCallback: slot %d is held by process %d; refused for process %d",
                  slotNumber(kStreamEventSlot), holder, caller);
    if (callback == nullptr) return;
    char event[96];
    snprintf(event, sizeof(event), "{\"%s\":\"%s\",\"%s\":%d}", ::uvcbridge::protocol::kEventMember,
             ::uvcbridge::protocol::kSlotRefused, ::uvcbridge::protocol::kHolderMember, holder);
    callback->onCommand(event, [](const hidl_string&) {});
}

// A local callback's link costs nothing and never fires; a remote one's lasts as long as its
// process's connection, so one per process and slot is enough.
void CameraDesktop::linkDeath(ClientType type, const sp<ICameraDesktopCallback>& callback) {
    if (callback->isRemote()) {
        pid_t client = ::android::hardware::getCallingPid();
        uvcbridge::MutexLocker guard(mLock);
        auto [link, added] =
                mDeathLinks[slotNumber(type)].emplace(client, wp<IBase>(callback.get()));
        if (!added) return;
    }
    callback->linkToDeath(this, slotNumber(type));
}

CameraDesktop::Return<void> CameraDesktop::sendCommand(ClientType type, const hidl_string& command,
                                                       sendCommand_cb _hidl_cb) {
    hidl_string reply;
    forwardCommand("sendCommand", type, command, &reply);
    _hidl_cb(reply);
    return {};
}

CameraDesktop::Return<void> CameraDesktop::deliverCommand(ClientType type,
                                                          const hidl_string& command,
                                                          deliverCommand_cb _hidl_cb) {
    hidl_string reply;
    const CommandDelivery delivery = forwardCommand("deliverCommand", type, command, &reply);
    _hidl_cb(delivery, reply);
    return {};
}

V2_0::CommandDelivery CameraDesktop::forwardCommand(const char* operation, ClientType type,
                                                    const hidl_string& command,
                                                    hidl_string* reply) {
    if (!isValidSlot(type)) {
        ALOGE_LIMITED(mRefusalLog, "Invalid client id: %d", slotNumber(type));
        return CommandDelivery::NO_CLIENT;
    }
    sp<ICameraDesktopCallback> callback = callbackIn(slotNumber(type));
    if (callback == nullptr) return CommandDelivery::NO_CLIENT;
    // The client acts for itself: what it asks of this service is its own call.
    ::android::hardware::CallingIdentityScope own;
    Return<void> status =
            callback->onCommand(command, [reply](const hidl_string& text) { *reply = text; });
    if (status.isOk()) return CommandDelivery::ANSWERED;
    ALOGE_LIMITED(mCallFailureLog, "%s: Failed during binder call, isDead %d", operation,
                  status.isDeadObject() ? 1 : 0);
    return CommandDelivery::CLIENT_FAILED;
}

CameraDesktop::Return<void> CameraDesktop::setSurface(ClientType type,
                                                      const sp<ISurface>& surface) {
    if (!isValidSlot(type)) {
        ALOGE_LIMITED(mRefusalLog, "Invalid client id: %d", slotNumber(type));
        return {};
    }
    if (!mayChange(type, "setSurface")) return {};
    setSurfaceIn(slotNumber(type), surface);
    ALOGD_LIMITED(mRegistrationLog[slotNumber(type)], "Registering surface ptr: %p for client %d",
                  surface.get(), slotNumber(type));
    return {};
}

CameraDesktop::Return<sp<CameraDesktop::ISurface>> CameraDesktop::getSurface(ClientType type) {
    if (!isValidSlot(type)) {
        ALOGE_LIMITED(mRefusalLog, "Invalid client id: %d", slotNumber(type));
        return sp<ISurface>();
    }
    return surfaceIn(slotNumber(type));
}

void CameraDesktop::serviceDied(uint64_t cookie, const wp<IBase>& who) {
    // The whole 64-bit cookie, also where a long has 32 bits.
    ALOGW_LIMITED(mDeathLog, "Service died for %" PRIu64, cookie);
    ClientType type = static_cast<ClientType>(cookie & 0xff);
    if (!isValidSlot(type)) {
        ALOGE_LIMITED(mRefusalLog, "Invalid client id: %d", slotNumber(type));
        return;
    }
    const int number = slotNumber(type);
    sp<ISurface> surface;
    sp<ICameraDesktopCallback> callback;
    {
        uvcbridge::MutexLocker guard(mLock);
        pid_t died = 0;  // unknown for a callback of this process
        auto& links = mDeathLinks[number];
        for (auto link = links.begin(); link != links.end();) {
            if (link->second.unsafe_get() == who.unsafe_get()) {
                died = link->first;
                link = links.erase(link);
            } else {
                link = std::next(link);
            }
        }
        // Another camera client may hold slot 3 by now; it stays.
        if (type == kStreamEventSlot && died != 0 && mHolders[number] != died) return;
        surface = std::move(mSurfaces[number]);
        callback = std::move(mCallbacks[number]);
        mHolders[number] = 0;
    }
    // Released after the lock: their destructors may reach other objects.
}

}  // namespace implementation
}  // namespace desktop
}  // namespace camera
}  // namespace hardware
}  // namespace quorvex
