#include <cutils/uevent.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : mFd(fd) {}
    ~UniqueFd() {
        if (mFd >= 0) close(mFd);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

const char kMessage[] = "add@/devices/fake\0ACTION=add\0SUBSYSTEM=video4linux\0DEVNAME=video0";

bool readable(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, timeoutMs) == 1;
}

TEST(UeventSocketTest, MessageFromAUserSpaceNetlinkSenderIsDropped) {
    UniqueFd receiver(uevent_open_socket(65536, true));
    ASSERT_GE(receiver.get(), 0) << strerror(errno);
    sockaddr_nl own{};
    socklen_t ownLength = sizeof(own);
    ASSERT_EQ(getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&own), &ownLength), 0);

    UniqueFd sender(socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    ASSERT_GE(sender.get(), 0);
    sockaddr_nl destination{};
    destination.nl_family = AF_NETLINK;
    destination.nl_pid = own.nl_pid;  // unicast: no other listener sees it
    ASSERT_EQ(sendto(sender.get(), kMessage, sizeof(kMessage), 0,
                     reinterpret_cast<sockaddr*>(&destination), sizeof(destination)),
              static_cast<ssize_t>(sizeof(kMessage)));
    ASSERT_TRUE(readable(receiver.get(), 5000));

    char buffer[256];
    memset(buffer, 0x5A, sizeof(buffer));
    errno = 0;
    EXPECT_EQ(uevent_kernel_multicast_recv(receiver.get(), buffer, sizeof(buffer)), 0);
    EXPECT_EQ(errno, EIO);
    // Dropped means consumed: nothing is left to read.
    EXPECT_FALSE(readable(receiver.get(), 0));
}

TEST(UeventSocketTest, MessageWithRootCredentialsOverAUnixSocketIsDropped) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd receiver(pair[0]);
    UniqueFd sender(pair[1]);
    const int on = 1;
    ASSERT_EQ(setsockopt(receiver.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);

    // Credentials claiming uid 0, as a root sender may legitimately send them.
    iovec data{const_cast<char*>(kMessage), sizeof(kMessage)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    cmsghdr* credentials = CMSG_FIRSTHDR(&header);
    credentials->cmsg_level = SOL_SOCKET;
    credentials->cmsg_type = SCM_CREDENTIALS;
    credentials->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred root{getpid(), 0, 0};
    memcpy(CMSG_DATA(credentials), &root, sizeof(root));
    const ssize_t sent = sendmsg(sender.get(), &header, 0);
    if (sent < 0 && errno == EPERM) GTEST_SKIP() << "cannot send uid 0 credentials";
    ASSERT_EQ(sent, static_cast<ssize_t>(sizeof(kMessage)));

    char buffer[256];
    errno = 0;
    EXPECT_EQ(uevent_kernel_multicast_recv(receiver.get(), buffer, sizeof(buffer)), 0);
    EXPECT_EQ(errno, EIO);
}

TEST(UeventSocketTest, EmptySocketReportsTheReceiveError) {
    UniqueFd receiver(uevent_open_socket(65536, true));
    ASSERT_GE(receiver.get(), 0);
    ASSERT_EQ(fcntl(receiver.get(), F_SETFL, O_NONBLOCK), 0);
    char buffer[64];
    EXPECT_EQ(uevent_kernel_multicast_recv(receiver.get(), buffer, sizeof(buffer)), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// A synthetic "change" event of a device that every Linux system has, tagged with a UUID so that
// this test recognises its own among whatever else the kernel announces meanwhile.
class KernelUevent {
public:
    static constexpr const char* kUeventFile = "/sys/devices/virtual/mem/null/uevent";

    KernelUevent() {
        std::random_device random;
        char uuid[37];
        snprintf(uuid, sizeof(uuid), "%08x-%04x-4%03x-8%03x-%04x%08x", random(), random() & 0xFFFF,
                 random() & 0xFFF, random() & 0xFFF, random() & 0xFFFF, random());
        mUuid = uuid;
    }

    // False when this process may not trigger uevents.
    bool trigger() const {
        const int fd = open(kUeventFile, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const std::string request = "change " + mUuid;
        const bool written =
                write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
        close(fd);
        return written;
    }

    bool isOurs(const char* message, size_t length) const {
        return std::string(message, length).find("SYNTH_UUID=" + mUuid) != std::string::npos;
    }

private:
    std::string mUuid;
};

TEST(UeventSocketTest, RealKernelUeventIsAccepted) {
    UniqueFd receiver(uevent_open_socket(65536, true));
    ASSERT_GE(receiver.get(), 0);
    KernelUevent event;
    if (!event.trigger()) GTEST_SKIP() << "cannot write " << KernelUevent::kUeventFile;

    char buffer[2048];
    bool found = false;
    while (!found && readable(receiver.get(), 5000)) {
        const ssize_t length = uevent_kernel_multicast_recv(receiver.get(), buffer, sizeof(buffer));
        ASSERT_GT(length, 0) << "a kernel message was dropped, errno " << errno;
        found = event.isOurs(buffer, static_cast<size_t>(length));
    }
    if (!found) GTEST_SKIP() << "uevents do not reach this network namespace";
    EXPECT_TRUE(found);
}

TEST(UeventSocketTest, TruncatedKernelMessageReportsItsFullLength) {
    UniqueFd receiver(uevent_open_socket(65536, true));
    ASSERT_GE(receiver.get(), 0);
    KernelUevent event;
    if (!event.trigger()) GTEST_SKIP() << "cannot write " << KernelUevent::kUeventFile;
    if (!readable(receiver.get(), 5000)) GTEST_SKIP() << "uevents do not reach this namespace";

    // Every kernel uevent is longer than "change@/devices/"; whichever comes first is cut.
    char buffer[24];
    memset(buffer, 0x5A, sizeof(buffer));
    const ssize_t length = uevent_kernel_multicast_recv(receiver.get(), buffer, 16);
    EXPECT_GT(length, 16);
    for (size_t i = 16; i < sizeof(buffer); ++i) EXPECT_EQ(buffer[i], 0x5A) << "byte " << i;
}

}  // namespace
