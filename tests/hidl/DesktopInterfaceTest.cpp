// The desktop camera interfaces across processes, against a small broker in a peer process.

#include <unistd.h>

#include <gtest/gtest.h>
#include <hidl/HidlInterface.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>

#include "InertProducer.h"
#include "TestServices.h"
#include "TestSupport.h"

namespace uvctest {
namespace {

namespace V1_0 = ::quorvex::hardware::camera::desktop::V1_0;
namespace V2_0 = ::quorvex::hardware::camera::desktop::V2_0;
using Surface = ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer;
using OutputSurface = ::android::hardware::graphics::bufferqueue::V2_0::IGraphicBufferProducer;

struct LocalSurface : public InertProducer {};
struct LocalOutputSurface : public OutputSurface {};

std::string sendTo(const sp<V2_0::ICameraDesktop>& desktop, int slot, const std::string& text) {
    std::string reply = "(no reply)";
    auto result = desktop->sendCommand(static_cast<V2_0::ClientType>(slot), text,
                                       [&](const hidl_string& r) { reply = r; });
    return result.isOk() ? reply : "(failed)";
}

class DesktopInterfaceTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        mInstance = uniqueInstance();
        mServer = startServer(mInstance);
        mDesktop = V2_0::ICameraDesktop::tryGetService(mInstance);
        ASSERT_NE(mDesktop, nullptr);
    }

    std::string mInstance;
    std::unique_ptr<PeerProcess> mServer;
    sp<V2_0::ICameraDesktop> mDesktop;
};

TEST_F(DesktopInterfaceTest, CommandsReachTheCallbackOfTheirSlot) {
    sp<Callback> two = new Callback([](const std::string& c) { return "two:" + c; });
    sp<Callback> one = new Callback([](const std::string& c) { return "one:" + c; });
    ASSERT_TRUE(mDesktop->registerCallback(static_cast<V2_0::ClientType>(2), two).isOk());
    ASSERT_TRUE(mDesktop->registerSyncCallback(V1_0::ClientTypes::CLIENT_1, one).isOk());

    EXPECT_EQ(sendTo(mDesktop, 2, "{\"a\":1}"), "two:{\"a\":1}");
    EXPECT_EQ(sendTo(mDesktop, 1, "x"), "one:x");
    EXPECT_EQ(sendTo(mDesktop, 5, "nobody"), "");

    // The 2.0 service answers 1.0 clients too, with the 1.0 methods.
    sp<V1_0::ICameraDesktop> older = V1_0::ICameraDesktop::tryGetService(mInstance);
    ASSERT_NE(older, nullptr);
    EXPECT_TRUE(older->isRemote());
    std::string reply;
    ASSERT_TRUE(older->setCommands(V1_0::ClientTypes::CLIENT_2, "old", [&](const hidl_string& r) {
                         reply = r;
                     }).isOk());
    EXPECT_EQ(reply, "two:old");
}

TEST_F(DesktopInterfaceTest, SurfacesComeBackAsTheLocalObjects) {
    sp<Surface> surface = new LocalSurface();
    sp<OutputSurface> output = new LocalOutputSurface();
    ASSERT_TRUE(mDesktop->setSurface(static_cast<V2_0::ClientType>(3), surface).isOk());
    ASSERT_TRUE(mDesktop->setOutputSurface(output).isOk());

    sp<Surface> back = mDesktop->getSurface(static_cast<V2_0::ClientType>(3));
    EXPECT_EQ(back.get(), surface.get());
    sp<OutputSurface> outputBack = mDesktop->getOutputSurface();
    EXPECT_EQ(outputBack.get(), output.get());
    Return<sp<Surface>> empty = mDesktop->getSurface(static_cast<V2_0::ClientType>(4));
    EXPECT_TRUE(empty.isOk());
    EXPECT_EQ(static_cast<sp<Surface>>(empty), nullptr);
}

TEST_F(DesktopInterfaceTest, ClientDeathEmptiesItsSlot) {
    PeerProcess client({"client", mInstance, "6"}, mRuntimeDir);
    ASSERT_EQ(client.readLine().rfind("ready", 0), 0u);
    EXPECT_EQ(sendTo(mDesktop, 6, "hi"), "client 6");

    // The peer reports each death notice to the callback it keeps.
    sp<ITestPeer> peer = ::android::hardware::details::getService<ITestPeer>(mInstance);
    sp<Callback> watcher = new Callback([](const std::string&) { return ""; });
    ASSERT_TRUE(peer->keepCallback(watcher).isOk());
    client.kill();
    ASSERT_TRUE(watcher->events.waitFor("died"));

    EXPECT_EQ(sendTo(mDesktop, 6, "hi"), "");
    hidl_vec<DeathRecord> deaths = peer->deaths();
    ASSERT_EQ(deaths.size(), 1u);
    EXPECT_EQ(deaths[0].cookie, 6u);
    EXPECT_EQ(deaths[0].tid, mServer->pid());  // on the peer's only pool thread, its main one
}

using LocalDesktopTest = TransportTest;

TEST_F(LocalDesktopTest, LookupInTheRegisteringProcessGivesTheObjectItself) {
    sp<TestBroker> broker = new TestBroker();
    const std::string instance = uniqueInstance();
    ASSERT_EQ(broker->registerAsService(instance), 0);

    sp<V2_0::ICameraDesktop> found = V2_0::ICameraDesktop::tryGetService(instance);
    sp<V1_0::ICameraDesktop> older = V1_0::ICameraDesktop::tryGetService(instance);
    EXPECT_EQ(found.get(), broker.get());
    EXPECT_EQ(older.get(), static_cast<V1_0::ICameraDesktop*>(broker.get()));
    EXPECT_FALSE(found->isRemote());
}

}  // namespace
}  // namespace uvctest
