// The end of a peer: death notices, failing calls, released references.

#include <thread>

#include <gtest/gtest.h>
#include <hidl/HidlInterface.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>

#include "TestServices.h"
#include "TestSupport.h"

namespace uvctest {
namespace {

using ::android::wp;
using ::android::hardware::details::getService;
namespace V2_0 = ::quorvex::hardware::camera::desktop::V2_0;

class DeathTest : public ServedPeerTest {};

TEST_F(DeathTest, KilledPeerNotifiesEveryLinkOnceAndItsProxiesFail) {
    sp<V2_0::ICameraDesktop> desktop = V2_0::ICameraDesktop::tryGetService(mInstance);
    ASSERT_NE(desktop, nullptr);
    sp<Recipient> recipient = new Recipient();
    sp<Recipient> other = new Recipient();
    ASSERT_TRUE(mPeer->linkToDeath(recipient, 1).withDefault(false));
    ASSERT_TRUE(desktop->linkToDeath(recipient, 2).withDefault(false));
    ASSERT_TRUE(desktop->linkToDeath(other, 3).withDefault(false));
    sp<Recipient> unlinked = new Recipient();
    ASSERT_TRUE(mPeer->linkToDeath(unlinked, 4).withDefault(false));
    ASSERT_TRUE(mPeer->unlinkToDeath(unlinked).withDefault(false));

    // Our callback, held only by the peer, goes with the peer's connection.
    sp<Callback> callback = new Callback([](const std::string&) { return ""; });
    wp<Callback> weakCallback = callback;
    ASSERT_TRUE(mPeer->keepCallback(callback).isOk());
    callback.clear();

    mServer->kill();
    ASSERT_TRUE(recipient->events.waitFor("2"));
    ASSERT_TRUE(recipient->events.waitFor("1"));
    ASSERT_TRUE(other->events.waitFor("3"));
    EXPECT_EQ(recipient->events.all().size(), 2u);
    EXPECT_EQ(other->events.all().size(), 1u);
    EXPECT_TRUE(unlinked->events.all().empty());
    EXPECT_EQ(weakCallback.promote(), nullptr);

    Return<hidl_string> late = mPeer->echoText("anyone?");
    EXPECT_FALSE(late.isOk());
    EXPECT_TRUE(late.isDeadObject());
    EXPECT_FALSE(mPeer->linkToDeath(recipient, 5).withDefault(true));
    EXPECT_EQ(getService<ITestPeer>(mInstance), nullptr);
}

TEST_F(DeathTest, CallInFlightFailsWhenThePeerDies) {
    sp<Callback> callback = new Callback([](const std::string&) { return ""; });
    ASSERT_TRUE(mPeer->keepCallback(callback).isOk());

    Return<void> result;
    std::thread caller([&] { result = mPeer->hang(); });
    ASSERT_TRUE(callback->events.waitFor("hanging"));  // the call is in the peer now
    mServer->kill();
    caller.join();
    EXPECT_FALSE(result.isOk());
    EXPECT_TRUE(result.isDeadObject());
}

}  // namespace
}  // namespace uvctest
