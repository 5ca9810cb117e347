#pragma once

// The webcam controller on an emulated gadget node and host, beside a fake desktop camera service
// that records what the controller tells the other slots.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>
#include <uvcemu/EmulatedKernel.h>
#include <uvcemu/UsbHost.h>

#include "ConfigfsTree.h"
#include "InertDesktop.h"
#include "TempDir.h"
#include "UvcGadgetHandler.h"

namespace uvctest {

constexpr std::chrono::seconds kWait{5};

// Polls `done` until it holds, for kWait at most; whether it held.
bool eventually(const std::function<bool()>& done);
// The same for up to a minute, for a state that follows a chain of threads; prints how long it
// took to reach, as `what`.
bool reached(const std::string& what, const std::function<bool()>& done);

// A desktop camera service that records every call and answers commands from a table. Its
// hooks run on the caller's thread, as a client served on that thread would.
class FakeDesktop : public InertDesktop {
public:
    using Callback = ::quorvex::hardware::camera::desktop::V1_0::ICameraDesktopCallback;
    using IGraphicBufferProducer =
            ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer;
    template <typename T>
    using sp = ::android::sp<T>;

    struct Sent {
        int slot;
        std::string text;
    };

    Return<void> registerCallback(ClientType type, const sp<Callback>& callback) override;
    Return<void> sendCommand(ClientType type, const ::android::hardware::hidl_string& command,
                             sendCommand_cb cb) override;
    Return<void> setSurface(ClientType type, const sp<IGraphicBufferProducer>& surface) override;
    Return<sp<IGraphicBufferProducer>> getSurface(ClientType type) override;

    void setReply(int slot, const std::string& reply);
    // Waits until `count` texts were sent; all of them so far.
    std::vector<Sent> waitForSent(size_t count);
    sp<Callback> waitForCallback(int slot);
    std::vector<int> registrations();
    std::vector<std::pair<int, bool>> surfaceChanges();

    // Run after a registration, and before the reply to a text sent to a slot, is recorded. Set
    // them before the controller can reach the service.
    std::function<void(int slot, const sp<Callback>& callback)> onRegistered;
    std::function<void(int slot, const std::string& text)> onSent;
    // Run before a surface is recorded, on the thread that sets it.
    std::function<void(int slot, const sp<IGraphicBufferProducer>& surface)> onSurface;

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<int> mRegistrations;
    std::map<int, sp<Callback>> mCallbacks;
    std::map<int, std::string> mReplies;
    std::map<int, sp<IGraphicBufferProducer>> mSurfaces;
    std::vector<Sent> mSent;
    std::vector<std::pair<int, bool>> mSurfaceChanges;
};

// A gadget node at <dev>/video0 for a YUYV function and the transport in a fresh runtime
// directory; the service is registered by registerService().
class ControllerFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void registerService();
    // The controller; once it holds the node when there is one. Commands go straight to it until
    // it has registered its callback.
    void startController();
    std::string command(const std::string& text);
    // Enumerates, negotiates and starts streaming as a Linux host, and waits until the node
    // streams: the host's start returns as soon as the node switches the stream on, a moment
    // before the node counts itself streaming.
    void startStreaming(uvcemu::UsbHost& host, int format, int frame, uint32_t interval);

    TempDir mDir{"uvc-controller-"};
    ConfigfsTree mTree{yuyvFunction()};
    android::UvcPaths mPaths;
    std::string mNodePath;
    std::shared_ptr<uvcemu::GadgetLink> mLink;
    uvcemu::FunctionDescription mFunction;
    android::sp<FakeDesktop> mDesktop;
    bool mServiceRegistered = false;
    android::sp<android::UvcGadgetHandler> mHandler;
    android::sp<FakeDesktop::Callback> mCallback;
};

// The same with the service registered before the controller starts.
class ControllerTest : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        registerService();
    }
};

}  // namespace uvctest
