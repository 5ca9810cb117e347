/*
 * Answers each call at once and keeps no state, so no call affects a later one: a surface given to
 * setOutputSurface() is dropped and getOutputSurface() still returns null. Methods with a callback
 * parameter run it before they return, and the others return a default value that reports a
 * successful call.
 */
#pragma once

// A desktop camera service that accepts every call and does nothing: commands get an empty
// reply, surfaces are null. Fakes override only the calls their tests watch.

#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>

namespace uvctest {

// The aliases mix interface versions: output surfaces are bufferqueue 2.0 producers while
// per-client surfaces are 1.0, so the two kinds cannot be exchanged.
class InertDesktop : public ::quorvex::hardware::camera::desktop::V2_0::ICameraDesktop {
public:
    template <typename T>
    using Return = ::android::hardware::Return<T>;
    using Callback = ::quorvex::hardware::camera::desktop::V1_0::ICameraDesktopCallback;
    using ClientTypes = ::quorvex::hardware::camera::desktop::V1_0::ClientTypes;
    using ClientType = ::quorvex::hardware::camera::desktop::V2_0::ClientType;
    using OutputSurface = ::android::hardware::graphics::bufferqueue::V2_0::IGraphicBufferProducer;
    using Surface = ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer;

    Return<void> registerSyncCallback(ClientTypes, const ::android::sp<Callback>&) override {
        return {};
    }
    Return<void> setOutputSurface(const ::android::sp<OutputSurface>&) override { return {}; }
    Return<::android::sp<OutputSurface>> getOutputSurface() override {
        return ::android::sp<OutputSurface>();
    }
    Return<void> setCommands(ClientTypes, const ::android::hardware::hidl_string&,
                             setCommands_cb cb) override {
        // HIDL expects a method with a result callback to call it before returning, even with
        // nothing to say; an override in a fake has to keep to that.
        cb("");
        return {};
    }

    Return<void> registerCallback(ClientType, const ::android::sp<Callback>&) override {
        return {};
    }
    Return<void> sendCommand(ClientType, const ::android::hardware::hidl_string&,
                             sendCommand_cb cb) override {
        cb("");
        return {};
    }
    Return<void> setSurface(ClientType, const ::android::sp<Surface>&) override { return {}; }
    Return<::android::sp<Surface>> getSurface(ClientType) override {
        return ::android::sp<Surface>();
    }
    Return<void> deliverCommand(ClientType, const ::android::hardware::hidl_string&,
                                deliverCommand_cb cb) override {
        // NO_CLIENT fits registerCallback(), which drops the callback it is given.
        cb(::quorvex::hardware::camera::desktop::V2_0::CommandDelivery::NO_CLIENT, "");
        return {};
    }
};

}  // namespace uvctest
