#pragma once

// What a buffer queue tells its producer, android.hardware.graphics.bufferqueue@1.0.

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/Status.h>

namespace android {
namespace hardware {
namespace graphics {
namespace bufferqueue {
namespace V1_0 {

struct IProducerListener : public ::android::hidl::base::V1_0::IBase {
    static constexpr const char* descriptor =
            "android.hardware.graphics.bufferqueue@1.0::IProducerListener";
    std::string interfaceDescriptor() const override { return descriptor; }

    // The consumer released a buffer: a dequeue may now succeed.
    virtual ::android::hardware::Return<void> onBufferReleased() = 0;
    virtual ::android::hardware::Return<bool> needsReleaseNotify() = 0;
};

// The transport's description of the interface: its proxy and stub.
const ::android::hardware::details::InterfaceInfo& hidlInterfaceInfo(const IProducerListener*);

}  // namespace V1_0
}  // namespace bufferqueue
}  // namespace graphics
}  // namespace hardware
}  // namespace android
