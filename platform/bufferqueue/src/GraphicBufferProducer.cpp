// Transport descriptions of the two buffer queue producers. A method added to an interface is
// listed in its MethodList, in declaration order, and forwarded by its proxy
// (<hidl/HidlInterface.h>).

#include <android/hardware/graphics/bufferqueue/1.0/IGraphicBufferProducer.h>
#include <android/hardware/graphics/bufferqueue/2.0/IGraphicBufferProducer.h>
#include <hidl/HidlInterface.h>

namespace android {
namespace hardware {
namespace graphics {
namespace bufferqueue {

using ::android::hardware::details::describeInterface;
using ::android::hardware::details::InterfaceInfo;
using ::android::hardware::details::MethodList;
using ::android::hardware::details::Proxy;
using ::android::hidl::base::V1_0::IBase;

namespace V1_0 {

using ProducerMethods = MethodList<>;

struct BpHwGraphicBufferProducer : public Proxy<IGraphicBufferProducer, ProducerMethods> {
    using Proxy::Proxy;
};

const InterfaceInfo& hidlInterfaceInfo(const IGraphicBufferProducer*) {
    return describeInterface<IGraphicBufferProducer, IBase, BpHwGraphicBufferProducer>();
}

}  // namespace V1_0

namespace V2_0 {

using ProducerMethods = MethodList<>;

struct BpHwGraphicBufferProducer : public Proxy<IGraphicBufferProducer, ProducerMethods> {
    using Proxy::Proxy;
};

const InterfaceInfo& hidlInterfaceInfo(const IGraphicBufferProducer*) {
    return describeInterface<IGraphicBufferProducer, IBase, BpHwGraphicBufferProducer>();
}

}  // namespace V2_0

}  // namespace bufferqueue
}  // namespace graphics
}  // namespace hardware
}  // namespace android
