// A peer that breaks the protocol is dropped with one error line; other peers go on.

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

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

constexpr int32_t kEchoText = 1;
constexpr int32_t kWhoServes = 2;
constexpr int32_t kPassHandle = 3;
constexpr int32_t kKeepCallback = 5;

struct BadMessage {
    const char* reason;  // as the error line names it
    std::function<void(WireClient& raw, uint64_t node, int fd)> send;
};

class MalformedPeerTest : public TransportTest, public ::testing::WithParamInterface<BadMessage> {};

TEST_P(MalformedPeerTest, DroppedWithOneErrorLineWhileOthersGoOn) {
    const std::string instance = uniqueInstance();
    auto server = startServer(instance);
    sp<ITestPeer> good = getService<ITestPeer>(instance);
    ASSERT_NE(good, nullptr);
    ASSERT_TRUE(good->takeErrorLog().isOk());

    WireClient raw(mRuntimeDir, serviceSocketName(ITestPeer::descriptor, instance));
    ASSERT_TRUE(raw.connected());
    uint64_t node = raw.lookUp(ITestPeer::descriptor, instance);
    ASSERT_NE(node, 0u);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    GetParam().send(raw, node, pipeFds[0]);
    EXPECT_TRUE(raw.closedByPeer());

    hidl_vec<hidl_string> errors = good->takeErrorLog();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].str().find("Dropping peer"), std::string::npos) << errors[0].str();
    EXPECT_NE(errors[0].str().find(GetParam().reason), std::string::npos) << errors[0].str();
    EXPECT_EQ(static_cast<hidl_string>(good->echoText("fine")).str(), "fine");
    close(pipeFds[0]);
    close(pipeFds[1]);
}

INSTANTIATE_TEST_SUITE_P(
        Messages, MalformedPeerTest,
        ::testing::Values(
                BadMessage{"message too large",
                           [](WireClient& raw, uint64_t node, int) {
                               MessageHeader header = callHeader(node, kWhoServes);
                               header.payloadSize = kMaxPayload + 1;
                               raw.send(header, "");
                           }},
                BadMessage{"unknown message type",
                           [](WireClient& raw, uint64_t node, int) {
                               MessageHeader header = callHeader(node, kWhoServes);
                               header.type = 9;
                               raw.send(header, "");
                           }},
                BadMessage{"call to an unknown object",
                           [](WireClient& raw, uint64_t node, int) {
                               raw.send(callHeader(node + 1000, kWhoServes), "");
                           }},
                BadMessage{"unknown method", [](WireClient& raw, uint64_t node,
                                                int) { raw.send(callHeader(node, 99), ""); }},
                BadMessage{"malformed arguments",  // a string longer than its message
                           [](WireClient& raw, uint64_t node, int) {
                               raw.send(callHeader(node, kEchoText),
                                        wireValue<uint32_t>(100) + "abc");
                           }},
                BadMessage{"malformed arguments",  // bytes beyond the arguments
                           [](WireClient& raw, uint64_t node, int) {
                               raw.send(callHeader(node, kWhoServes), "x");
                           }},
                BadMessage{"malformed arguments",  // no such kind of interface reference
                           [](WireClient& raw, uint64_t node, int) {
                               raw.send(callHeader(node, kKeepCallback), std::string(1, '\7'));
                           }},
                BadMessage{"malformed arguments",  // a declared descriptor where none belongs
                           [](WireClient& raw, uint64_t node, int fd) {
                               MessageHeader header = callHeader(node, kWhoServes);
                               header.fdCount = 1;
                               raw.send(header, "", {fd});
                           }},
                BadMessage{"malformed arguments",  // a handle whose descriptor never came
                           [](WireClient& raw, uint64_t node, int) {
                               raw.send(callHeader(node, kPassHandle),
                                        wireValue<uint32_t>(1) + wireValue<uint32_t>(0));
                           }},
                BadMessage{"unexpected descriptor",
                           [](WireClient& raw, uint64_t node, int fd) {
                               raw.send(callHeader(node, kWhoServes), "", {fd});
                           }},
                BadMessage{"descriptor missing",
                           [](WireClient& raw, uint64_t node, int) {
                               MessageHeader header = callHeader(node, kWhoServes);
                               header.fdCount = 1;
                               raw.send(header, "");
                           }},
                BadMessage{"reply to no call",
                           [](WireClient& raw, uint64_t, int) {
                               MessageHeader header{};
                               header.type = kReply;
                               header.transaction = 12345;
                               raw.send(header, "");
                           }},
                BadMessage{"release of no reference",
                           [](WireClient& raw, uint64_t node, int) {
                               MessageHeader header{};
                               header.type = kRelease;
                               uint64_t release[2] = {node, 2};  // it holds one
                               raw.send(header, std::string(reinterpret_cast<char*>(release),
                                                            sizeof(release)));
                           }},
                BadMessage{"malformed lookup", [](WireClient& raw, uint64_t, int) {
                               raw.send(callHeader(kLookupNode, 0), wireValue<uint32_t>(50));
                           }}));

TEST_F(TransportTest, StalledPeerHoldsUpNobody) {
    const std::string instance = uniqueInstance();
    auto server = startServer(instance);
    sp<ITestPeer> good = getService<ITestPeer>(instance);
    ASSERT_NE(good, nullptr);
    ASSERT_TRUE(good->takeErrorLog().isOk());
    {
        WireClient raw(mRuntimeDir, serviceSocketName(ITestPeer::descriptor, instance));
        ASSERT_TRUE(raw.connected());
        MessageHeader header = callHeader(1, kEchoText);
        raw.sendRawBytes(std::string(reinterpret_cast<char*>(&header), 10));  // and no more

        EXPECT_EQ(static_cast<hidl_string>(good->echoText("not blocked")).str(), "not blocked");
    }
    // Hanging up in the middle of a message is no error.
    EXPECT_EQ(good->whoServes().withDefault(0), server->pid());
    EXPECT_EQ(good->takeErrorLog().withDefault({}).size(), 0u);
}

}  // namespace
}  // namespace uvctest
