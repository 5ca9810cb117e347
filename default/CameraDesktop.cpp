#define LOG_TAG "CameraDesktopHal"

#include "CameraDesktop.h"

#include <unistd.h>
#include <cinttypes>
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

void CameraDesktop::setCallbackIn(int slot, const sp<ICameraDesktopCallback>& callback) {
    sp<ICameraDesktopCallback> previous;
    uvcbridge::MutexLocker guard(mLock);
    previous = std::exchange(mCallbacks[slot], callback);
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
// its slot, the slot is still cleared.
CameraDesktop::Return<void> CameraDesktop::registerCallback(
        ClientType type, const sp<ICameraDesktopCallback>& callback) {
    if (!isValidSlot(type)) {
        ALOGE_LIMITED(mRefusalLog, "Invalid client id: %d", slotNumber(type));
        return {};
    }
    if (!mayChange(type, "registerCallback")) return {};
    ALOGI_LIMITED(mRegistrationLog[slotNumber(type)], "Registering client %d with callback ptr: %p",
                  slotNumber(type), callback.get());
    setCallbackIn(slotNumber(type), callback);
    if (callback != nullptr) linkDeath(type, callback);
    return {};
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
    if (!isValidSlot(type)) {
        ALOGE_LIMITED(mRefusalLog, "Invalid client id: %d", slotNumber(type));
        _hidl_cb(hidl_string());
        return {};
    }

    hidl_string reply;
    sp<ICameraDesktopCallback> callback = callbackIn(slotNumber(type));
    if (callback != nullptr) {
        // The client acts for itself: what it asks of this service is its own call.
        ::android::hardware::CallingIdentityScope own;
        Return<void> status =
                callback->onCommand(command, [&reply](const hidl_string& text) { reply = text; });
        if (!status.isOk()) {
            ALOGE_LIMITED(mCallFailureLog, "%s: Failed during binder call, isDead %d",
                          "sendCommand", status.isDeadObject() ? 1 : 0);
        }
    }
    _hidl_cb(reply);
    return {};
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
    {
        uvcbridge::MutexLocker guard(mLock);
        auto& links = mDeathLinks[slotNumber(type)];
        for (auto link = links.begin(); link != links.end();) {
            link = link->second.unsafe_get() == who.unsafe_get() ? links.erase(link)
                                                                 : std::next(link);
        }
    }
    setSurfaceIn(slotNumber(type), nullptr);
    setCallbackIn(slotNumber(type), nullptr);
}

}  // namespace implementation
}  // namespace desktop
}  // namespace camera
}  // namespace hardware
}  // namespace quorvex
