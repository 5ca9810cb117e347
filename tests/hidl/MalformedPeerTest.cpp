// A peer that breaks the protocol is dropped with one error line; other peers go on.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <hidl/HidlInterface.h>
#include <hidl/TransportOptions.h>

#include "TestServices.h"
#include "TestSupport.h"
#include "Wire.h"

namespace uvctest {
namespace {

using namespace ::android::hardware::details;
using ::android::hardware::serviceSocketName;

constexpr int32_t kEchoText = 1;
constexpr int32_t kWhoServes = 2;
constexpr int32_t kPassHandle = 3;
constexpr int32_t kKeepCallback = 5;

std::string bytesOf(uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

std::string encoded(const std::string& text) {
    return bytesOf(static_cast<uint32_t>(text.size())) + text;
}

// Speaks the wire format by hand.
class RawPeer {
public:
    RawPeer(const std::string& runtimeDir, const std::string& socketName) {
        int dir = open(runtimeDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d/%s", dir,
                 socketName.c_str());
        mSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        mConnected = connect(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        close(dir);
    }
    ~RawPeer() { close(mSocket); }

    bool connected() const { return mConnected; }

    // Sends header and payload; payloadSize is filled in unless set, fd goes along if given.
    void send(MessageHeader header, const std::string& payload, int fd = -1) {
        if (header.payloadSize == 0) header.payloadSize = static_cast<uint32_t>(payload.size());
        std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
        bytes += payload;
        iovec part = {bytes.data(), bytes.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        if (fd >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            cmsghdr* rights = CMSG_FIRSTHDR(&message);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(rights), &fd, sizeof(int));
        }
        ASSERT_EQ(sendmsg(mSocket, &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    void sendRawBytes(const std::string& bytes) {
        ASSERT_EQ(::send(mSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The node id of the service, through a lookup as a proxy would make it.
    uint64_t lookUp(const std::string& descriptor, const std::string& instance) {
        MessageHeader header{};
        header.type = kCall;
        header.transaction = 1;
        header.target = kLookupNode;
        send(header, encoded(descriptor) + encoded(instance));
        MessageHeader reply{};
        if (!readAll(&reply, sizeof(reply)) || reply.type != kReply || reply.code != 0) return 0;
        std::string payload(reply.payloadSize, '\0');
        uint64_t node = 0;
        if (!readAll(payload.data(), payload.size()) || payload.size() != 9 || payload[0] != 1) {
            return 0;
        }
        memcpy(&node, payload.data() + 1, sizeof(node));
        return node;
    }

    // True when the other end closes the connection.
    bool closedByPeer() {
        char buffer[256];
        while (true) {
            ssize_t got = recv(mSocket, buffer, sizeof(buffer), 0);
            if (got == 0) return true;
            if (got < 0) return errno == ECONNRESET;
        }
    }

private:
    bool readAll(void* data, size_t size) {
        auto* bytes = static_cast<char*>(data);
        while (size > 0) {
            ssize_t got = recv(mSocket, bytes, size, 0);
            if (got <= 0) return false;
            bytes += got;
            size -= static_cast<size_t>(got);
        }
        return true;
    }

    int mSocket = -1;
    bool mConnected = false;
};

MessageHeader callHeader(uint64_t node, int32_t code) {
    MessageHeader header{};
    header.type = kCall;
    header.code = code;
    header.transaction = 7;
    header.target = node;
    return header;
}

struct BadMessage {
    const char* reason;  // as the error line names it
    std::function<void(RawPeer& raw, uint64_t node, int fd)> send;
};

class MalformedPeerTest : public TransportTest, public ::testing::WithParamInterface<BadMessage> {};

TEST_P(MalformedPeerTest, DroppedWithOneErrorLineWhileOthersGoOn) {
    const std::string instance = uniqueInstance();
    auto server = startServer(instance);
    sp<ITestPeer> good = getService<ITestPeer>(instance);
    ASSERT_NE(good, nullptr);
    ASSERT_TRUE(good->takeErrorLog().isOk());

    RawPeer raw(mRuntimeDir, serviceSocketName(ITestPeer::descriptor, instance));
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
                           [](RawPeer& raw, uint64_t node, int) {
                               MessageHeader header = callHeader(node, kWhoServes);
                               header.payloadSize = kMaxPayload + 1;
                               raw.send(header, "");
                           }},
                BadMessage{"unknown message type",
                           [](RawPeer& raw, uint64_t node, int) {
                               MessageHeader header = callHeader(node, kWhoServes);
                               header.type = 9;
                               raw.send(header, "");
                           }},
                BadMessage{"call to an unknown object",
                           [](RawPeer& raw, uint64_t node, int) {
                               raw.send(callHeader(node + 1000, kWhoServes), "");
                           }},
                BadMessage{"unknown method",
                           [](RawPeer& raw, uint64_t node, int) {
                               raw.send(callHeader(node, 99), "");
                           }},
                BadMessage{"malformed arguments",  // a string longer than its message
                           [](RawPeer& raw, uint64_t node, int) {
                               raw.send(callHeader(node, kEchoText), bytesOf(100) + "abc");
                           }},
                BadMessage{"malformed arguments",  // bytes beyond the arguments
                           [](RawPeer& raw, uint64_t node, int) {
                               raw.send(callHeader(node, kWhoServes), "x");
                           }},
                BadMessage{"malformed arguments",  // no such kind of interface reference
                           [](RawPeer& raw, uint64_t node, int) {
                               raw.send(callHeader(node, kKeepCallback), std::string(1, '\7'));
                           }},
                BadMessage{"malformed arguments",  // a declared descriptor where none belongs
                           [](RawPeer& raw, uint64_t node, int fd) {
                               MessageHeader header = callHeader(node, kWhoServes);
                               header.fdCount = 1;
                               raw.send(header, "", fd);
                           }},
                BadMessage{"malformed arguments",  // a handle whose descriptor never came
                           [](RawPeer& raw, uint64_t node, int) {
                               raw.send(callHeader(node, kPassHandle), bytesOf(1) + bytesOf(0));
                           }},
                BadMessage{"unexpected descriptor",
                           [](RawPeer& raw, uint64_t node, int fd) {
                               raw.send(callHeader(node, kWhoServes), "", fd);
                           }},
                BadMessage{"descriptor missing",
                           [](RawPeer& raw, uint64_t node, int) {
                               MessageHeader header = callHeader(node, kWhoServes);
                               header.fdCount = 1;
                               raw.send(header, "");
                           }},
                BadMessage{"reply to no call",
                           [](RawPeer& raw, uint64_t, int) {
                               MessageHeader header{};
                               header.type = kReply;
                               header.transaction = 12345;
                               raw.send(header, "");
                           }},
                BadMessage{"release of no reference",
                           [](RawPeer& raw, uint64_t node, int) {
                               MessageHeader header{};
                               header.type = kRelease;
                               uint64_t release[2] = {node, 2};  // it holds one
                               raw.send(header, std::string(reinterpret_cast<char*>(release),
                                                            sizeof(release)));
                           }},
                BadMessage{"malformed lookup", [](RawPeer& raw, uint64_t, int) {
                               raw.send(callHeader(kLookupNode, 0), bytesOf(50));
                           }}));

TEST_F(TransportTest, StalledPeerHoldsUpNobody) {
    const std::string instance = uniqueInstance();
    auto server = startServer(instance);
    sp<ITestPeer> good = getService<ITestPeer>(instance);
    ASSERT_NE(good, nullptr);
    ASSERT_TRUE(good->takeErrorLog().isOk());
    {
        RawPeer raw(mRuntimeDir, serviceSocketName(ITestPeer::descriptor, instance));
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
