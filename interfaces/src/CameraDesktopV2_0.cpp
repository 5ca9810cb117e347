// Transport of quorvex.hardware.camera.desktop@2.0: method table and proxy. The 1.0 methods
// come first, so that 1.0 clients reach a 2.0 service.

#include <hidl/HidlInterface.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>

namespace quorvex {
namespace hardware {
namespace camera {
namespace desktop {
namespace V2_0 {

using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::details::describeInterface;
using ::android::hardware::details::InterfaceInfo;
using ::android::hardware::details::MethodList;
using ::android::hardware::details::Proxy;
using OutputSurface = ::android::hardware::graphics::bufferqueue::V2_0::IGraphicBufferProducer;
using Surface = ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer;

namespace {

using DesktopMethods =
        MethodList<&ICameraDesktop::registerSyncCallback, &ICameraDesktop::setOutputSurface,
                   &ICameraDesktop::getOutputSurface, &ICameraDesktop::setCommands,
                   &ICameraDesktop::registerCallback, &ICameraDesktop::sendCommand,
                   &ICameraDesktop::setSurface, &ICameraDesktop::getSurface,
                   &ICameraDesktop::deliverCommand>;

struct BpHwCameraDesktop : public Proxy<ICameraDesktop, DesktopMethods> {
    using Proxy::Proxy;

    Return<void> registerSyncCallback(V1_0::ClientTypes type,
                                      const sp<V1_0::ICameraDesktopCallback>& callback) override {
        return call<&ICameraDesktop::registerSyncCallback>(type, callback);
    }
    Return<void> setOutputSurface(const sp<OutputSurface>& surface) override {
        return call<&ICameraDesktop::setOutputSurface>(surface);
    }
    Return<sp<OutputSurface>> getOutputSurface() override {
        return call<&ICameraDesktop::getOutputSurface>();
    }
    Return<void> setCommands(V1_0::ClientTypes type, const hidl_string& command,
                             setCommands_cb _hidl_cb) override {
        return call<&ICameraDesktop::setCommands>(type, command, _hidl_cb);
    }
    Return<void> registerCallback(ClientType type,
                                  const sp<V1_0::ICameraDesktopCallback>& callback) override {
        return call<&ICameraDesktop::registerCallback>(type, callback);
    }
    Return<void> sendCommand(ClientType type, const hidl_string& command,
                             sendCommand_cb _hidl_cb) override {
        return call<&ICameraDesktop::sendCommand>(type, command, _hidl_cb);
    }
    Return<void> setSurface(ClientType type, const sp<Surface>& surface) override {
        return call<&ICameraDesktop::setSurface>(type, surface);
    }
    Return<sp<Surface>> getSurface(ClientType type) override {
        return call<&ICameraDesktop::getSurface>(type);
    }
    Return<void> deliverCommand(ClientType type, const hidl_string& command,
                                deliverCommand_cb _hidl_cb) override {
        return call<&ICameraDesktop::deliverCommand>(type, command, _hidl_cb);
    }
};

}  // namespace

const InterfaceInfo& hidlInterfaceInfo(const ICameraDesktop*) {
    return describeInterface<ICameraDesktop, V1_0::ICameraDesktop, BpHwCameraDesktop>();
}

sp<ICameraDesktop> ICameraDesktop::tryGetService(const std::string& serviceName, bool) {
    return ::android::hardware::details::getService<ICameraDesktop>(serviceName);
}

status_t ICameraDesktop::registerAsService(const std::string& serviceName) {
    return ::android::hardware::details::registerService<ICameraDesktop>(this, serviceName);
}

}  // namespace V2_0
}  // namespace desktop
}  // namespace camera
}  // namespace hardware
}  // namespace quorvex
