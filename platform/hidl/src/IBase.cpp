/*
 * Describes IBase to the transport: its descriptor, how to make a proxy for it and how to dispatch
 * calls to it, with an empty method list.
 */
#include <android/hidl/base/1.0/IBase.h>

#include <hidl/HidlInterface.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::details::dispatchAs;
using ::android::hardware::details::InterfaceInfo;
using ::android::hardware::details::makeProxy;
using ::android::hardware::details::MethodList;
using ::android::hardware::details::Proxy;

const InterfaceInfo& hidlInterfaceInfo(const IBase*) {
    using BaseProxy = Proxy<IBase, MethodList<>>;
    // Built once, on first use; its address stays the same, which matters because connections key
    // their maps by it.
    static const InterfaceInfo info = {
            IBase::descriptor,
            nullptr,
            &makeProxy<BaseProxy>,
            &dispatchAs<IBase, MethodList<>>,
            0,
            0,
    };
    return info;
}

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
