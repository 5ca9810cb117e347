#pragma once

// A test interface with one method per kind of value and reference the transport carries,
// declared the way every interface is (<hidl/HidlInterface.h>).

#include <cstdint>
#include <functional>
#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/HwParcel.h>
#include <hidl/Status.h>
#include <quorvex/hardware/camera/desktop/1.0/ICameraDesktopCallback.h>

namespace uvctest {

using ::android::sp;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::quorvex::hardware::camera::desktop::V1_0::ICameraDesktopCallback;

enum class Mode : uint16_t { Off = 0, On = 1, Odd = 0xBEEF };

// Plain data: crosses as its bytes.
struct Record {
    int32_t id;
    double weight;
    uint8_t flags;
};

// Crosses field by field.
struct Labelled {
    hidl_string label;
    hidl_vec<int32_t> values;
    Mode mode;
    bool enabled;
};
HIDL_STRUCT_FIELDS(Labelled, &Labelled::label, &Labelled::values, &Labelled::mode,
                   &Labelled::enabled)

struct DeathRecord {
    uint64_t cookie;
    int32_t tid;  // thread that received the notice
};

struct ITestPeer : public ::android::hidl::base::V1_0::IBase {
    static constexpr const char* descriptor = "uvctest.hidl@1.0::ITestPeer";
    std::string interfaceDescriptor() const override { return descriptor; }

    using echo_cb =
            std::function<void(const Record& record, const Labelled& labelled,
                               const hidl_vec<hidl_string>& words, float ratio, int64_t big)>;
    // Calls back with everything it was given.
    virtual Return<void> echo(const Record& record, const Labelled& labelled,
                              const hidl_vec<hidl_string>& words, float ratio, int64_t big,
                              echo_cb _hidl_cb) = 0;
    virtual Return<hidl_string> echoText(const hidl_string& text) = 0;
    // Thread id of the thread that serves the call.
    virtual Return<int32_t> whoServes() = 0;

    using passHandle_cb = std::function<void(const hidl_handle& handle, uint64_t inode)>;
    // Gives the handle back, with the inode of its first descriptor as the peer sees it.
    virtual Return<void> passHandle(const hidl_handle& handle, passHandle_cb _hidl_cb) = 0;
    virtual Return<uint32_t> openFdCount() = 0;

    // Keeps one callback; takeCallback gives it back and keeps it too.
    virtual Return<void> keepCallback(const sp<ICameraDesktopCallback>& callback) = 0;
    virtual Return<sp<ICameraDesktopCallback>> takeCallback() = 0;
    virtual Return<void> dropCallback() = 0;

    using callCallback_cb = std::function<void(const hidl_string& reply, int32_t tid)>;
    // Sends command to the kept callback; gives its reply and the serving thread's id.
    virtual Return<void> callCallback(const hidl_string& command, callCallback_cb _hidl_cb) = 0;
    using callTwice_cb =
            std::function<void(const hidl_string& fromSide, const hidl_string& fromMain)>;
    // Sends command + "/side" from a new thread while the serving thread sends command + "/main".
    virtual Return<void> callCallbackTwice(const hidl_string& command, callTwice_cb _hidl_cb) = 0;
    // Returns at once; a new thread sends command, then "reported:" and the reply it got.
    virtual Return<void> callCallbackLater(const hidl_string& command) = 0;
    // Sends "hanging" to the kept callback, then never returns.
    virtual Return<void> hang() = 0;

    // Links to the death of callback's process; a notice is recorded and then reported to the
    // kept callback as "died".
    virtual Return<bool> watchDeath(const sp<ICameraDesktopCallback>& callback,
                                    uint64_t cookie) = 0;
    virtual Return<hidl_vec<DeathRecord>> deaths() = 0;
    // The transport's error lines since the last call.
    virtual Return<hidl_vec<hidl_string>> takeErrorLog() = 0;

    // One-way and served on receipt: notes value, and whether it ran on receipt.
    virtual Return<void> note(int32_t value) = 0;
    using notes_cb =
            std::function<void(const hidl_vec<int32_t>& values, const hidl_vec<bool>& onReceipt)>;
    virtual Return<void> notes(notes_cb _hidl_cb) = 0;
    // Served on receipt, where it defers to the pool at once; there it waits (10 s at most) for
    // openGate() and gives whether the gate opened.
    virtual Return<bool> waitForGate() = 0;
    // One-way and served on receipt.
    virtual Return<void> openGate() = 0;
};

const ::android::hardware::details::InterfaceInfo& hidlInterfaceInfo(const ITestPeer*);

}  // namespace uvctest
