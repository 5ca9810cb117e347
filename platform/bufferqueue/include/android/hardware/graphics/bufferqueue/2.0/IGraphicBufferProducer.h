#pragma once

// The HIDL buffer queue producer, android.hardware.graphics.bufferqueue@2.0.

#include <android/hidl/base/1.0/IBase.h>

namespace android {
namespace hardware {
namespace graphics {
namespace bufferqueue {
namespace V2_0 {

struct IGraphicBufferProducer : public ::android::hidl::base::V1_0::IBase {
    static constexpr const char* descriptor =
            "android.hardware.graphics.bufferqueue@2.0::IGraphicBufferProducer";
    std::string interfaceDescriptor() const override { return descriptor; }
};

// The transport's description of the interface: its proxy and stub.
const ::android::hardware::details::InterfaceInfo& hidlInterfaceInfo(const IGraphicBufferProducer*);

}  // namespace V2_0
}  // namespace bufferqueue
}  // namespace graphics
}  // namespace hardware
}  // namespace android
