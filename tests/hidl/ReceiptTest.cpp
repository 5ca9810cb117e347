// One-way calls, calls served on receipt by the I/O thread, and the deferral of those that would
// wait; and messages that share one read of the socket.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hidl/HidlInterface.h>
#include <hidl/TransportOptions.h>

#include "TestServices.h"
#include "TestSupport.h"
#include "WireClient.h"

namespace uvctest {
namespace {

using namespace ::android::hardware::details;
using ::android::hardware::serviceSocketName;

constexpr int32_t kWhoServes = 2;
constexpr int32_t kPassHandle = 3;
constexpr int32_t kNote = 15;
constexpr int32_t kOpenGate = 18;

MessageHeader onewayHeader(uint64_t node, int32_t code) {
    MessageHeader header = callHeader(node, code, 0);
    header.type = kOneway;
    return header;
}

class ReceiptTest : public ServedPeerTest {
protected:
    std::unique_ptr<WireClient> rawClient() {
        auto raw = std::make_unique<WireClient>(
                mRuntimeDir, serviceSocketName(ITestPeer::descriptor, mInstance));
        mNode = raw->lookUp(ITestPeer::descriptor, mInstance);
        return raw;
    }

    uint64_t mNode = 0;
};

// The caller goes on at once; the calls are served where they arrive, in the order sent.
TEST_F(ReceiptTest, OnewayCallsAreServedOnReceiptInOrder) {
    constexpr int kCalls = 200;
    for (int32_t i = 0; i < kCalls; ++i) ASSERT_TRUE(mPeer->note(i).isOk());
    hidl_vec<int32_t> values;
    hidl_vec<bool> onReceipt;
    ASSERT_TRUE(mPeer->notes([&](const hidl_vec<int32_t>& v, const hidl_vec<bool>& r) {
                         values = v;
                         onReceipt = r;
                     }).isOk());
    ASSERT_EQ(values.size(), static_cast<size_t>(kCalls));
    for (int32_t i = 0; i < kCalls; ++i) {
        EXPECT_EQ(values[i], i);
        EXPECT_TRUE(onReceipt[i]) << "call " << i;
    }
}

// Nothing answers a one-way call: the first message back is the reply to the next call.
TEST_F(ReceiptTest, OnewayCallGetsNoReply) {
    std::unique_ptr<WireClient> raw = rawClient();
    ASSERT_NE(mNode, 0u);
    raw->send(onewayHeader(mNode, kNote), wireValue<int32_t>(5));
    raw->send(callHeader(mNode, kWhoServes, 42), "");
    MessageHeader header{};
    std::string payload;
    ASSERT_TRUE(raw->receive(&header, &payload));
    EXPECT_EQ(header.type, static_cast<uint32_t>(kReply));
    EXPECT_EQ(header.transaction, 42u);
    EXPECT_EQ(header.code, 0);
}

// A call that would wait on the I/O thread goes to the pool, and waits there while the I/O
// thread serves others: the gate is opened by a one-way call on another connection, which only
// the I/O thread can serve, since the one pool thread waits at the gate.
TEST_F(ReceiptTest, CallThatWouldWaitIsServedOnThePool) {
    bool opened = false;
    std::thread waiter([&] { opened = mPeer->waitForGate().withDefault(false); });
    std::unique_ptr<WireClient> raw = rawClient();
    ASSERT_NE(mNode, 0u);
    raw->send(onewayHeader(mNode, kOpenGate), "");
    waiter.join();
    EXPECT_TRUE(opened);
    // The connection of the deferred call goes on as before.
    EXPECT_EQ(mPeer->whoServes().withDefault(0), mServer->pid());
}

// Messages may share one read, and the descriptors of one come with its first byte: each is
// served with its own, whichever of two calls sent back to back carries them.
TEST_F(ReceiptTest, DescriptorsStayWithTheirMessageWhenMessagesShareARead) {
    std::unique_ptr<WireClient> raw = rawClient();
    ASSERT_NE(mNode, 0u);
    const std::string oneDescriptor = wireValue<uint32_t>(1) + wireValue<uint32_t>(0);
    MessageHeader withFd = callHeader(mNode, kPassHandle, 1);
    withFd.fdCount = 1;
    for (bool fdFirst : {true, false}) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        withFd.transaction = fdFirst ? 1 : 2;
        MessageHeader plain = callHeader(mNode, kWhoServes, fdFirst ? 3 : 4);
        if (fdFirst) raw->send(withFd, oneDescriptor, {fd});
        raw->send(plain, "");
        if (!fdFirst) raw->send(withFd, oneDescriptor, {fd});
        close(fd);
        for (int reply = 0; reply < 2; ++reply) {
            MessageHeader header{};
            std::string payload;
            ASSERT_TRUE(raw->receive(&header, &payload)) << "dropped";
            EXPECT_EQ(header.type, static_cast<uint32_t>(kReply));
            EXPECT_EQ(header.code, 0);
        }
    }
    EXPECT_EQ(mPeer->takeErrorLog().withDefault({}).size(), 0u);
}

}  // namespace
}  // namespace uvctest
