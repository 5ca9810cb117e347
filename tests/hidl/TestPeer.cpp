/*
 * Connects ITestPeer to the transport: a list of its methods, a proxy that turns each method into
 * a remote call, and a description that joins the two with the base interface. A caller in another
 * process holds the proxy, whose methods pass their arguments to call<>, named by method pointer;
 * TestPeerService does the work at the other end. A method's place in PeerMethods, counted from 0,
 * is its code in a message, so both ends must agree on the order. The masks at the end pick the
 * methods that are treated specially.
 */
#include "TestPeer.h"

#include <hidl/HidlInterface.h>

namespace uvctest {

using ::android::hardware::details::describeInterface;
using ::android::hardware::details::InterfaceInfo;
using ::android::hardware::details::MethodList;
using ::android::hardware::details::Proxy;
using ::android::hidl::base::V1_0::IBase;

namespace {

using PeerMethods =
        MethodList<&ITestPeer::echo, &ITestPeer::echoText, &ITestPeer::whoServes,
                   &ITestPeer::passHandle, &ITestPeer::openFdCount, &ITestPeer::keepCallback,
                   &ITestPeer::takeCallback, &ITestPeer::dropCallback, &ITestPeer::callCallback,
                   &ITestPeer::callCallbackTwice, &ITestPeer::callCallbackLater, &ITestPeer::hang,
                   &ITestPeer::watchDeath, &ITestPeer::deaths, &ITestPeer::takeErrorLog,
                   &ITestPeer::note, &ITestPeer::notes, &ITestPeer::waitForGate,
                   &ITestPeer::openGate>;

// A new ITestPeer method needs an entry in PeerMethods and an override here, or this struct stays
// abstract. Append it to the list: ReceiptTest sends raw codes, such as 2 for whoServes and 15 for
// note, and an entry put before those would shift them.
struct BpHwTestPeer : public Proxy<ITestPeer, PeerMethods> {
    using Proxy::Proxy;

    Return<void> echo(const Record& record, const Labelled& labelled,
                      const hidl_vec<hidl_string>& words, float ratio, int64_t big,
                      echo_cb cb) override {
        // Arguments go in the declared order with the result callback last. Methods with a single
        // result have no callback and return what call gives.
        return call<&ITestPeer::echo>(record, labelled, words, ratio, big, cb);
    }
    Return<hidl_string> echoText(const hidl_string& text) override {
        return call<&ITestPeer::echoText>(text);
    }
    Return<int32_t> whoServes() override { return call<&ITestPeer::whoServes>(); }
    Return<void> passHandle(const hidl_handle& handle, passHandle_cb cb) override {
        return call<&ITestPeer::passHandle>(handle, cb);
    }
    Return<uint32_t> openFdCount() override { return call<&ITestPeer::openFdCount>(); }
    Return<void> keepCallback(const sp<ICameraDesktopCallback>& callback) override {
        return call<&ITestPeer::keepCallback>(callback);
    }
    Return<sp<ICameraDesktopCallback>> takeCallback() override {
        return call<&ITestPeer::takeCallback>();
    }
    Return<void> dropCallback() override { return call<&ITestPeer::dropCallback>(); }
    Return<void> callCallback(const hidl_string& command, callCallback_cb cb) override {
        return call<&ITestPeer::callCallback>(command, cb);
    }
    Return<void> callCallbackTwice(const hidl_string& command, callTwice_cb cb) override {
        return call<&ITestPeer::callCallbackTwice>(command, cb);
    }
    Return<void> callCallbackLater(const hidl_string& command) override {
        return call<&ITestPeer::callCallbackLater>(command);
    }
    Return<void> hang() override { return call<&ITestPeer::hang>(); }
    Return<bool> watchDeath(const sp<ICameraDesktopCallback>& callback, uint64_t cookie) override {
        return call<&ITestPeer::watchDeath>(callback, cookie);
    }
    Return<hidl_vec<DeathRecord>> deaths() override { return call<&ITestPeer::deaths>(); }
    Return<hidl_vec<hidl_string>> takeErrorLog() override {
        return call<&ITestPeer::takeErrorLog>();
    }
    // Nothing here shows that this call is one-way; that comes from the first mask in
    // hidlInterfaceInfo.
    Return<void> note(int32_t value) override { return call<&ITestPeer::note>(value); }
    Return<void> notes(notes_cb cb) override { return call<&ITestPeer::notes>(cb); }
    Return<bool> waitForGate() override { return call<&ITestPeer::waitForGate>(); }
    Return<void> openGate() override { return call<&ITestPeer::openGate>(); }
};

}  // namespace

// The pointer only selects the overload by its type and is not read, so a null one will do.
const InterfaceInfo& hidlInterfaceInfo(const ITestPeer*) {
    using ::android::hardware::details::methodMask;
    // The first mask holds the one-way methods, which can have no result because no reply is sent.
    // The second holds those served on receipt by the I/O thread. waitForGate is only in the
    // second, since its caller waits for a bool; it must therefore defer to the pool before it
    // blocks.
    return describeInterface<ITestPeer, IBase, BpHwTestPeer,
                             methodMask<PeerMethods, &ITestPeer::note, &ITestPeer::openGate>(),
                             methodMask<PeerMethods, &ITestPeer::note, &ITestPeer::openGate,
                                        &ITestPeer::waitForGate>()>();
}

}  // namespace uvctest
