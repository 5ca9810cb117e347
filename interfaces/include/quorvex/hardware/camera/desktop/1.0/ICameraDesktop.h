/*
 * Declares the 1.0 interface through which clients register callbacks, exchange text commands for
 * replies and pass an output surface. A client gets the service from tryGetService, and the
 * implementing process publishes it with registerAsService. Calls name a slot by ClientTypes,
 * except the two surface methods, which take none. The 2.0 interface derives from this one, so its
 * implementations must provide these methods too.
 */
#pragma once

#include <functional>
#include <string>

#include <android/hardware/graphics/bufferqueue/2.0/IGraphicBufferProducer.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <quorvex/hardware/camera/desktop/1.0/ICameraDesktopCallback.h>
#include <quorvex/hardware/camera/desktop/1.0/types.h>
#include <utils/Errors.h>

namespace quorvex {
namespace hardware {
namespace camera {
namespace desktop {
namespace V1_0 {

struct ICameraDesktop : public ::android::hidl::base::V1_0::IBase {
    static constexpr const char* descriptor = "quorvex.hardware.camera.desktop@1.0::ICameraDesktop";
    // Virtual, unlike the static descriptor that a derived interface hides, so it names the
    // interface an object really implements even through a base pointer.
    std::string interfaceDescriptor() const override { return descriptor; }

    virtual ::android::hardware::Return<void> registerSyncCallback(
            ClientTypes type, const ::android::sp<ICameraDesktopCallback>& callback) = 0;

    // Takes the V2_0 producer type, whereas setSurface of the 2.0 interface takes V1_0.
    virtual ::android::hardware::Return<void> setOutputSurface(
            const ::android::sp<
                    ::android::hardware::graphics::bufferqueue::V2_0::IGraphicBufferProducer>&
                    surface) = 0;

    virtual ::android::hardware::Return<
            ::android::sp<::android::hardware::graphics::bufferqueue::V2_0::IGraphicBufferProducer>>
    getOutputSurface() = 0;

    using setCommands_cb = std::function<void(const ::android::hardware::hidl_string& reply)>;
    // The reply arrives through _hidl_cb; the returned Return<void> carries only the call's
    // status.
    virtual ::android::hardware::Return<void> setCommands(
            ClientTypes type, const ::android::hardware::hidl_string& command,
            setCommands_cb _hidl_cb) = 0;

    // The registered service of that instance name, or null; does not wait.
    static ::android::sp<ICameraDesktop> tryGetService(const std::string& serviceName = "default",
                                                       bool getStub = false);
    ::android::status_t registerAsService(const std::string& serviceName = "default");
};

// The transport's description of the interface: its proxy and stub.
const ::android::hardware::details::InterfaceInfo& hidlInterfaceInfo(const ICameraDesktop*);

}  // namespace V1_0
}  // namespace desktop
}  // namespace camera
}  // namespace hardware
}  // namespace quorvex
