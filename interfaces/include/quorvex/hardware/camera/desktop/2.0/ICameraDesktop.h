#pragma once

#include <functional>
#include <string>

#include <android/hardware/graphics/bufferqueue/1.0/IGraphicBufferProducer.h>
#include <quorvex/hardware/camera/desktop/1.0/ICameraDesktop.h>
#include <quorvex/hardware/camera/desktop/2.0/types.h>

namespace quorvex {
namespace hardware {
namespace camera {
namespace desktop {
namespace V2_0 {

struct ICameraDesktop : public V1_0::ICameraDesktop {
    static constexpr const char* descriptor = "quorvex.hardware.camera.desktop@2.0::ICameraDesktop";
    std::string interfaceDescriptor() const override { return descriptor; }

    virtual ::android::hardware::Return<void> registerCallback(
            ClientType type, const ::android::sp<V1_0::ICameraDesktopCallback>& callback) = 0;

    using sendCommand_cb = std::function<void(const ::android::hardware::hidl_string& reply)>;
    virtual ::android::hardware::Return<void> sendCommand(
            ClientType type, const ::android::hardware::hidl_string& command,
            sendCommand_cb _hidl_cb) = 0;

    virtual ::android::hardware::Return<void> setSurface(
            ClientType type,
            const ::android::sp<
                    ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer>&
                    surface) = 0;

    virtual ::android::hardware::Return<
            ::android::sp<::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer>>
    getSurface(ClientType type) = 0;

    // Appended after getSurface, so that every earlier method keeps its wire code: sends command
    // as sendCommand does, and also says whether a client received it, which an empty reply
    // cannot tell (an empty slot, a failed client and an empty answer all reply ""). The
    // delivery and the reply come from the same call: no check before or after can race with
    // a client that comes or goes.
    using deliverCommand_cb = std::function<void(CommandDelivery delivery,
                                                 const ::android::hardware::hidl_string& reply)>;
    virtual ::android::hardware::Return<void> deliverCommand(
            ClientType type, const ::android::hardware::hidl_string& command,
            deliverCommand_cb _hidl_cb) = 0;

    // The registered service of that instance name, or null; does not wait.
    static ::android::sp<ICameraDesktop> tryGetService(const std::string& serviceName = "default",
                                                       bool getStub = false);
    ::android::status_t registerAsService(const std::string& serviceName = "default");
};

// The transport's description of the interface: its proxy and stub.
const ::android::hardware::details::InterfaceInfo& hidlInterfaceInfo(const ICameraDesktop*);

}  // namespace V2_0
}  // namespace desktop
}  // namespace camera
}  // namespace hardware
}  // namespace quorvex
