#pragma once

// Base of every HIDL interface.

#include <cstdint>
#include <string>

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

namespace android {
namespace hardware {
namespace details {
struct InterfaceInfo;
}  // namespace details
}  // namespace hardware

namespace hidl {
namespace base {
namespace V1_0 {

struct IBase : public virtual ::android::RefBase {
    static constexpr const char* descriptor = "android.hidl.base@1.0::IBase";

    virtual ~IBase() = default;

    // True for a proxy of an object served by another process.
    virtual bool isRemote() const { return false; }

    // The recipient's serviceDied(cookie, this) runs when the serving process dies.
    // A local object never dies before its users, so linking to it succeeds and never fires.
    virtual ::android::hardware::Return<bool> linkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient,
            uint64_t cookie) {
        (void)recipient;
        (void)cookie;
        return true;
    }
    virtual ::android::hardware::Return<bool> unlinkToDeath(
            const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) {
        (void)recipient;
        return true;
    }

    // Fully qualified name of the most derived interface.
    virtual std::string interfaceDescriptor() const { return descriptor; }
};

// How the transport reaches objects of this interface (<hidl/HidlInterface.h>). Every
// interface declares such a function for itself next to its definition.
const ::android::hardware::details::InterfaceInfo& hidlInterfaceInfo(const IBase*);

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
