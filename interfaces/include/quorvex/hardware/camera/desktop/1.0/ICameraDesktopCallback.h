#pragma once

#include <functional>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>

namespace quorvex {
namespace hardware {
namespace camera {
namespace desktop {
namespace V1_0 {

// Implemented by every client of the desktop camera service.
struct ICameraDesktopCallback : public ::android::hidl::base::V1_0::IBase {
    static constexpr const char* descriptor =
            "quorvex.hardware.camera.desktop@1.0::ICameraDesktopCallback";
    std::string interfaceDescriptor() const override { return descriptor; }

    using onCommand_cb = std::function<void(const ::android::hardware::hidl_string& reply)>;
    // Calls _hidl_cb once with the reply before returning.
    virtual ::android::hardware::Return<void> onCommand(
            const ::android::hardware::hidl_string& command, onCommand_cb _hidl_cb) = 0;
};

// The transport's description of the interface: its proxy and stub.
const ::android::hardware::details::InterfaceInfo& hidlInterfaceInfo(const ICameraDesktopCallback*);

}  // namespace V1_0
}  // namespace desktop
}  // namespace camera
}  // namespace hardware
}  // namespace quorvex
