/*
 * Encodes messages of the transport by hand and exchanges them over one blocking Unix stream
 * socket, so that a test decides exactly which bytes the other end sees. The encoders return
 * strings that callers join into a payload, framed puts the raw header in front, and the sending
 * methods pass the result to the socket. Receiving works the other way round: a header of fixed
 * size first, then as many bytes as it announces. The constructor connects, later calls share that
 * socket, and the destructor closes it.
 */
#include "WireClient.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

namespace uvctest {

using namespace ::android::hardware::details;

std::string wireBytes(const void* data, size_t size) {
    return std::string(static_cast<const char*>(data), size);
}

std::string wireString(const std::string& text) {
    // A 32-bit byte count comes first and no terminator follows: "abc" becomes 4 + 3 = 7 bytes.
    return wireValue(static_cast<uint32_t>(text.size())) + text;
}

std::string wireObject(uint64_t node) {
    if (node == 0) return wireValue<uint8_t>(0);
    // One kind byte and eight id bytes make nine in all, the size lookUp demands of its reply.
    return wireValue<uint8_t>(1) + wireValue(node);
}

MessageHeader callHeader(uint64_t node, int32_t code, uint64_t transaction) {
    MessageHeader header{};
    header.type = kCall;
    header.code = code;
    header.transaction = transaction;
    header.target = node;
    return header;
}

WireClient::WireClient(const std::string& runtimeDir, const std::string& socketName) {
    int dir = open(runtimeDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Naming the socket through the open directory keeps the path short, as sun_path has a small
    // fixed size and runtimeDir may be long.
    snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d/%s", dir,
             socketName.c_str());
    mSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    mConnected = connect(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(dir);
}

WireClient::~WireClient() {
    close(mSocket);
}

namespace {

// The result points into part, control and the caller's buffers, so these must outlive each
// sendmsg that uses it.
msghdr messageOf(iovec* part, char* control, size_t controlSize, const std::vector<int>& fds) {
    msghdr message{};
    message.msg_iov = part;
    message.msg_iovlen = 1;
    if (!fds.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        EXPECT_LE(message.msg_controllen, controlSize);
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        // cmsg_len leaves out the trailing padding that CMSG_SPACE counted into msg_controllen
        // above.
        rights->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        memcpy(CMSG_DATA(rights), fds.data(), fds.size() * sizeof(int));
    }
    return message;
}

std::string framed(MessageHeader header, const std::string& payload) {
    // A size the caller has set stays as it is, so a test can announce more or fewer bytes than it
    // sends.
    if (header.payloadSize == 0) header.payloadSize = static_cast<uint32_t>(payload.size());
    return wireValue(header) + payload;
}

}  // namespace

void WireClient::send(MessageHeader header, const std::string& payload,
                      const std::vector<int>& fds) {
    std::string bytes = framed(header, payload);
    iovec part = {bytes.data(), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxFds * sizeof(int))];
    msghdr message = messageOf(&part, control, sizeof(control), fds);
    ASSERT_EQ(sendmsg(mSocket, &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()))
            << strerror(errno);
}

bool WireClient::sendUntilGone(MessageHeader header, const std::string& payload,
                               const std::vector<int>& fds) {
    std::string bytes = framed(header, payload);
    iovec part = {bytes.data(), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxFds * sizeof(int))];
    msghdr message = messageOf(&part, control, sizeof(control), fds);
    while (part.iov_len > 0) {
        ssize_t sent = sendmsg(mSocket, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        message.msg_control = nullptr;  // the descriptors went with the first bytes
        message.msg_controllen = 0;
        // message still points at part, so moving its base and length makes the next sendmsg go on
        // where this one stopped.
        part.iov_base = static_cast<char*>(part.iov_base) + sent;
        part.iov_len -= static_cast<size_t>(sent);
    }
    return true;
}

bool WireClient::trySend(MessageHeader header, const std::string& payload) {
    std::string bytes = framed(header, payload);
    // A partly taken message also gives false, and its first bytes are then already in the stream.
    return ::send(mSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(bytes.size());
}

void WireClient::sendRawBytes(const std::string& bytes) {
    ASSERT_EQ(::send(mSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

uint64_t WireClient::lookUp(const std::string& descriptor, const std::string& instance) {
    MessageHeader header = callHeader(kLookupNode, 0, 1);
    send(header, wireString(descriptor) + wireString(instance));
    MessageHeader reply{};
    std::string payload;
    if (!receive(&reply, &payload) || reply.type != kReply || reply.code != 0) return 0;
    uint64_t node = 0;
    if (payload.size() != 9 || payload[0] != 1) return 0;
    memcpy(&node, payload.data() + 1, sizeof(node));
    return node;
}

bool WireClient::receive(MessageHeader* header, std::string* payload) {
    if (!readAll(header, sizeof(*header))) return false;
    payload->assign(header->payloadSize, '\0');
    return readAll(payload->data(), payload->size());
}

bool WireClient::closedByPeer() {
    char buffer[4096];
    while (true) {
        ssize_t got = recv(mSocket, buffer, sizeof(buffer), 0);
        if (got == 0) return true;
        // A reset counts as closed too; other errors give false.
        if (got < 0) return errno == ECONNRESET;
    }
}

bool WireClient::readAll(void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        // A stream may deliver a message in pieces, so reading goes on until size bytes are there.
        // A size of 0 succeeds without touching the socket.
        ssize_t got = recv(mSocket, bytes, size, 0);
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace uvctest
