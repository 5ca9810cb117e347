// Transport of quorvex.hardware.camera.desktop@1.0: method tables and proxies.

#include <hidl/HidlInterface.h>
#include <quorvex/hardware/camera/desktop/1.0/ICameraDesktop.h>
#include <quorvex/hardware/camera/desktop/1.0/ICameraDesktopCallback.h>

namespace quorvex {
namespace hardware {
namespace camera {
namespace desktop {
namespace V1_0 {

using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::details::describeInterface;
using ::android::hardware::details::InterfaceInfo;
using ::android::hardware::details::MethodList;
using ::android::hardware::details::Proxy;
using ::android::hidl::base::V1_0::IBase;
using OutputSurface = ::android::hardware::graphics::bufferqueue::V2_0::IGraphicBufferProducer;

namespace {

using CallbackMethods = MethodList<&ICameraDesktopCallback::onCommand>;

// The client's end of a callback in another process: the inherited constructors take the
// connection, and each override only forwards to call.
struct BpHwCameraDesktopCallback : public Proxy<ICameraDesktopCallback, CallbackMethods> {
    using Proxy::Proxy;

    Return<void> onCommand(const hidl_string& command, onCommand_cb _hidl_cb) override {
        // The method pointer is a template argument, so the compiler settles which method is
        // meant; _hidl_cb goes along to receive the reply.
        return call<&ICameraDesktopCallback::onCommand>(command, _hidl_cb);
    }
};

using DesktopMethods =
        MethodList<&ICameraDesktop::registerSyncCallback, &ICameraDesktop::setOutputSurface,
                   &ICameraDesktop::getOutputSurface, &ICameraDesktop::setCommands>;

// Each override names its own interface method, which must be in DesktopMethods. Keep that list's
// order when changing it, since a method's wire code follows from its position.
struct BpHwCameraDesktop : public Proxy<ICameraDesktop, DesktopMethods> {
    using Proxy::Proxy;

    Return<void> registerSyncCallback(ClientTypes type,
                                      const sp<ICameraDesktopCallback>& callback) override {
        return call<&ICameraDesktop::registerSyncCallback>(type, callback);
    }
    Return<void> setOutputSurface(const sp<OutputSurface>& surface) override {
        return call<&ICameraDesktop::setOutputSurface>(surface);
    }
    // The only method here whose result comes back in the Return itself instead of through a
    // callback.
    Return<sp<OutputSurface>> getOutputSurface() override {
        return call<&ICameraDesktop::getOutputSurface>();
    }
    Return<void> setCommands(ClientTypes type, const hidl_string& command,
                             setCommands_cb _hidl_cb) override {
        return call<&ICameraDesktop::setCommands>(type, command, _hidl_cb);
    }
};

}  // namespace

// The unnamed pointer only selects the overload and is never read, so its value doesn't matter.
// The template arguments tie the interface to its parent, IBase, and to the proxy made for it.
const InterfaceInfo& hidlInterfaceInfo(const ICameraDesktopCallback*) {
    return describeInterface<ICameraDesktopCallback, IBase, BpHwCameraDesktopCallback>();
}

const InterfaceInfo& hidlInterfaceInfo(const ICameraDesktop*) {
    return describeInterface<ICameraDesktop, IBase, BpHwCameraDesktop>();
}

// The second parameter is unnamed and has no effect: the lookup is the same for true and false.
sp<ICameraDesktop> ICameraDesktop::tryGetService(const std::string& serviceName, bool) {
    return ::android::hardware::details::getService<ICameraDesktop>(serviceName);
}

// Not virtual: called through a 1.0 pointer, it registers the object as the 1.0 interface even if
// the object implements 2.0, which declares its own registerAsService. The status goes back
// unchanged, so the caller has to check it.
status_t ICameraDesktop::registerAsService(const std::string& serviceName) {
    return ::android::hardware::details::registerService<ICameraDesktop>(this, serviceName);
}

}  // namespace V1_0
}  // namespace desktop
}  // namespace camera
}  // namespace hardware
}  // namespace quorvex
