// Peers dropped by the thousand, through every way a peer is dropped, leave the transport as it
// was: each dropped connection ends, so the connection cap never fills up with dead ones and a
// fresh client is answered.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <android/log.h>
#include <gtest/gtest.h>
#include <hidl/HidlInterface.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/TransportOptions.h>

#include "LogCapture.h"
#include "TestServices.h"
#include "TestSupport.h"
#include "Transport.h"
#include "WireClient.h"

namespace uvctest {
namespace {

using namespace ::android::hardware::details;
using ::android::hardware::serviceSocketName;

constexpr int32_t kEchoText = 1;
constexpr int32_t kKeepCallback = 5;
constexpr int32_t kCallCallback = 8;
constexpr int32_t kOpenGate = 18;
constexpr uint64_t kCallbackNode = 1;  // the wire client's own callback object
constexpr size_t kCap = 8;             // connections open at once

// Holds the transport's only pool thread until released, so that calls pile up.
class PoolBlocker {
public:
    PoolBlocker() : mState(std::make_shared<State>()) {
        Transport::instance().threadPool().post([state = mState] {
            std::unique_lock<std::mutex> lock(state->lock);
            state->blocking = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        });
        std::unique_lock<std::mutex> lock(mState->lock);
        mState->changed.wait(lock, [this] { return mState->blocking; });
    }
    ~PoolBlocker() {
        std::lock_guard<std::mutex> guard(mState->lock);
        mState->released = true;
        mState->changed.notify_all();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool blocking = false;
        bool released = false;
    };
    std::shared_ptr<State> mState;
};

struct DropPath {
    const char* name;
    int peers;
    std::chrono::milliseconds callTimeout;  // 0: none
    std::function<void(WireClient& raw, uint64_t node)> misbehave;
};

// Reads the service's calls and answers none; each one, while nested is set, with a call made on
// its behalf that asks for one more.
void nestWithoutAnswering(WireClient& raw, uint64_t node, bool nested) {
    raw.send(callHeader(node, kKeepCallback), wireObject(kCallbackNode));
    raw.send(callHeader(node, kCallCallback, 8), wireString("in"));
    MessageHeader incoming{};
    std::string payload;
    while (raw.receive(&incoming, &payload)) {
        if (!nested || incoming.type != kCall) continue;
        MessageHeader call = callHeader(node, kCallCallback, incoming.transaction + 1000);
        call.parent = incoming.transaction;
        raw.send(call, wireString("deeper"));
    }
}

class DroppedPeerTest : public TransportTest, public ::testing::WithParamInterface<DropPath> {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        mInstance = uniqueInstance();
        mService = new TestPeerService([] { return hidl_vec<hidl_string>(); });
        ASSERT_EQ(registerService<ITestPeer>(mService.get(), mInstance), 0);
    }

    void setCallTimeout(std::chrono::milliseconds timeout) {
        ::android::hardware::TransportOptions options;
        options.runtimeDir = mRuntimeDir;
        options.maxConnections = kCap;
        options.callTimeout = timeout;
        ::android::hardware::setTransportOptions(options);
    }

    std::unique_ptr<WireClient> connect() {
        return std::make_unique<WireClient>(mRuntimeDir,
                                            serviceSocketName(ITestPeer::descriptor, mInstance));
    }

    // The service's node, looked up on a fresh connection; 0 when no answer comes before the
    // limit, which only ends a hung test.
    uint64_t lookedUp(WireClient& client) {
        client.send(callHeader(kLookupNode, 0, 1),
                    wireString(ITestPeer::descriptor) + wireString(mInstance));
        pollfd ready = {client.fd(), POLLIN, 0};
        if (poll(&ready, 1, 20000) != 1) return 0;
        MessageHeader reply{};
        std::string payload;
        uint64_t node = 0;
        if (!client.receive(&reply, &payload) || reply.type != kReply || payload.size() != 9) {
            return 0;
        }
        memcpy(&node, payload.data() + 1, sizeof(node));
        return node;
    }

    std::string mInstance;
    sp<TestPeerService> mService;
};

TEST_P(DroppedPeerTest, EveryDroppedConnectionEnds) {
    const DropPath& path = GetParam();
    setCallTimeout(path.callTimeout);
    for (int i = 0; i < path.peers; ++i) {
        auto raw = connect();
        ASSERT_TRUE(raw->connected());
        uint64_t node = lookedUp(*raw);
        ASSERT_NE(node, 0u) << "peer " << i;
        path.misbehave(*raw, node);
        ASSERT_TRUE(raw->closedByPeer()) << "peer " << i;
    }
    // Had any dropped connection stayed, the cap would leave one of these waiting for good.
    std::vector<std::unique_ptr<WireClient>> clients;
    for (size_t i = 0; i < kCap; ++i) {
        clients.push_back(connect());
        ASSERT_NE(lookedUp(*clients.back()), 0u) << "client " << i << " of " << kCap;
    }
}

// A peer that hangs up while its call waits for the pool has done nothing wrong: the call goes
// with its connection, whose objects went when it ended, and nobody is blamed for it.
class LeavingPeerTest : public DroppedPeerTest {};

TEST_F(LeavingPeerTest, ACallThatOutlivesItsConnectionGoesQuietly) {
    setCallTimeout({});
    LogCapture log;
    {
        PoolBlocker blocker;
        auto raw = connect();
        const uint64_t node = lookedUp(*raw);
        ASSERT_NE(node, 0u);
        raw->send(callHeader(node, kEchoText), wireString("left behind"));
        shutdown(raw->fd(), SHUT_WR);
        // The transport closes its end once the connection has ended.
        ASSERT_TRUE(raw->closedByPeer());
    }
    // The pool serves the call that waited, then this.
    std::promise<void> served;
    Transport::instance().threadPool().post([&served] { served.set_value(); });
    served.get_future().wait();
    for (const LogLine& line : log.lines()) {
        EXPECT_LT(line.priority, ANDROID_LOG_ERROR) << line.tag << ": " << line.message;
    }
}

std::string wholeCall(uint64_t node, int32_t code, const std::string& payload) {
    MessageHeader header = callHeader(node, code);
    header.payloadSize = static_cast<uint32_t>(payload.size());
    return wireValue(header) + payload;
}

// One more descriptor than a message may carry, with bytes.
void sendWithTooManyFds(int socket, std::string bytes) {
    std::vector<int> fds(kMaxFds + 1, STDERR_FILENO);
    std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
    iovec part = {bytes.data(), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    memcpy(CMSG_DATA(rights), fds.data(), fds.size() * sizeof(int));
    ASSERT_EQ(sendmsg(socket, &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(
        Paths, DroppedPeerTest,
        ::testing::Values(DropPath{"MalformedHeader",
                                   2000,
                                   {},
                                   [](WireClient& raw, uint64_t node) {
                                       MessageHeader header = callHeader(node, kEchoText);
                                       header.type = 9;
                                       raw.send(header, "");
                                   }},
                          DropPath{"OversizedAnnounce",
                                   2000,
                                   {},
                                   [](WireClient& raw, uint64_t node) {
                                       MessageHeader header = callHeader(node, kEchoText);
                                       header.payloadSize = kMaxPayload + 1;
                                       raw.sendRawBytes(wireValue(header));
                                   }},
                          DropPath{"TooManyDescriptors",
                                   2000,
                                   {},
                                   [](WireClient& raw, uint64_t node) {
                                       sendWithTooManyFds(raw.fd(), wholeCall(node, kEchoText,
                                                                              wireString("x")));
                                   }},
                          DropPath{"DisconnectMidMessage",
                                   2000,
                                   {},
                                   [](WireClient& raw, uint64_t node) {
                                       MessageHeader header = callHeader(node, kEchoText);
                                       header.payloadSize = 100;
                                       raw.sendRawBytes(wireValue(header) + std::string(10, 'x'));
                                       shutdown(raw.fd(), SHUT_WR);
                                   }},
                          DropPath{"OutputBound",
                                   20,
                                   {},
                                   [](WireClient& raw, uint64_t node) {
                                       // Served on receipt, each answered by the I/O thread itself.
                                       std::string calls;
                                       for (int i = 0; i < 1024; ++i)
                                           calls += wholeCall(node, kOpenGate, "");
                                       while (::send(raw.fd(), calls.data(), calls.size(),
                                                     MSG_NOSIGNAL) > 0) {
                                       }
                                   }},
                          DropPath{"QueuedCallBound",
                                   1000,
                                   {},
                                   [](WireClient& raw, uint64_t node) {
                                       PoolBlocker blocker;
                                       std::string calls;
                                       for (size_t i = 0; i <= kMaxQueuedCalls; ++i) {
                                           calls += wholeCall(node, kEchoText, wireString("q"));
                                       }
                                       raw.sendRawBytes(calls);
                                       EXPECT_TRUE(raw.closedByPeer());
                                   }},
                          DropPath{"NestingBound",
                                   500,
                                   {},
                                   [](WireClient& raw, uint64_t node) {
                                       nestWithoutAnswering(raw, node, true);
                                   }},
                          DropPath{"CallTimeout", 300, std::chrono::milliseconds(5),
                                   [](WireClient& raw, uint64_t node) {
                                       nestWithoutAnswering(raw, node, false);
                                   }}),
        [](const ::testing::TestParamInfo<DropPath>& info) {
            return std::string(info.param.name);
        });

}  // namespace
}  // namespace uvctest
