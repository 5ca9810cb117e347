#define LOG_TAG "CameraDesktopHal"

#include "CameraDesktop.h"

#include <cinttypes>

#include <log/log.h>

namespace quorvex {
namespace hardware {
namespace camera {
namespace desktop {
namespace implementation {

using ::android::sp;
using ::android::wp;
using ::android::hidl::base::V1_0::IBase;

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
    ALOGE("Unknown client type: %d", static_cast<uint8_t>(type));
    return kInvalidClient;
}

template <typename T>
sp<T> CameraDesktop::copyOf(const sp<T>& entry) const {
    std::lock_guard<std::mutex> guard(mLock);
    return entry;
}

// The reference that leaves is released after the lock: its destructor may reach other objects.
template <typename T>
void CameraDesktop::replace(sp<T>& entry, const sp<T>& value) {
    sp<T> previous;
    {
        std::lock_guard<std::mutex> guard(mLock);
        previous = entry;
        entry = value;
    }
}

CameraDesktop::Return<void> CameraDesktop::registerSyncCallback(
        ClientTypes type, const sp<ICameraDesktopCallback>& callback) {
    return registerCallback(toClientType(type), callback);
}

CameraDesktop::Return<void> CameraDesktop::setOutputSurface(const sp<IOutputSurface>& surface) {
    ALOGI("Registering output surface ptr: %p", surface.get());
    replace(mOutputSurface, surface);
    return {};
}

CameraDesktop::Return<sp<CameraDesktop::IOutputSurface>> CameraDesktop::getOutputSurface() {
    return copyOf(mOutputSurface);
}

CameraDesktop::Return<void> CameraDesktop::setCommands(ClientTypes type,
                                                       const hidl_string& command,
                                                       setCommands_cb _hidl_cb) {
    return sendCommand(toClientType(type), command, _hidl_cb);
}

// The link made here outlives the registration: if this client dies after another has taken
// its slot, the slot is still cleared.
CameraDesktop::Return<void> CameraDesktop::registerCallback(
        ClientType type, const sp<ICameraDesktopCallback>& callback) {
    if (!isValidSlot(type)) {
        ALOGE("Invalid client id: %d", slotNumber(type));
        return {};
    }
    ALOGI("Registering client %d with callback ptr: %p", slotNumber(type), callback.get());
    replace(mCallbacks[slotNumber(type)], callback);
    if (callback != nullptr) callback->linkToDeath(this, slotNumber(type));
    return {};
}

CameraDesktop::Return<void> CameraDesktop::sendCommand(ClientType type, const hidl_string& command,
                                                       sendCommand_cb _hidl_cb) {
    if (!isValidSlot(type)) {
        ALOGE("Invalid client id: %d", slotNumber(type));
        _hidl_cb(hidl_string());
        return {};
    }

    hidl_string reply;
    sp<ICameraDesktopCallback> callback = copyOf(mCallbacks[slotNumber(type)]);
    if (callback != nullptr) {
        Return<void> status =
                callback->onCommand(command, [&reply](const hidl_string& text) { reply = text; });
        if (!status.isOk()) {
            ALOGE("%s: Failed during binder call, isDead %d", "sendCommand",
                  status.isDeadObject() ? 1 : 0);
        }
    }
    _hidl_cb(reply);
    return {};
}

CameraDesktop::Return<void> CameraDesktop::setSurface(ClientType type,
                                                      const sp<ISurface>& surface) {
    if (!isValidSlot(type)) {
        ALOGE("Invalid client id: %d", slotNumber(type));
        return {};
    }
    replace(mSurfaces[slotNumber(type)], surface);
    ALOGI("Registering surface ptr: %p for client %d", surface.get(), slotNumber(type));
    return {};
}

CameraDesktop::Return<sp<CameraDesktop::ISurface>> CameraDesktop::getSurface(ClientType type) {
    if (!isValidSlot(type)) {
        ALOGE("Invalid client id: %d", slotNumber(type));
        return sp<ISurface>();
    }
    return copyOf(mSurfaces[slotNumber(type)]);
}

void CameraDesktop::serviceDied(uint64_t cookie, const wp<IBase>& /* who */) {
    // The whole 64-bit cookie, also where a long has 32 bits.
    ALOGW("Service died for %" PRIu64, cookie);
    ClientType type = static_cast<ClientType>(cookie & 0xff);
    if (!isValidSlot(type)) {
        ALOGE("Invalid client id: %d", slotNumber(type));
        return;
    }
    replace(mSurfaces[slotNumber(type)], sp<ISurface>());
    replace(mCallbacks[slotNumber(type)], sp<ICameraDesktopCallback>());
}

}  // namespace implementation
}  // namespace desktop
}  // namespace camera
}  // namespace hardware
}  // namespace quorvex
