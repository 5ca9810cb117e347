#include <cutils/uevent.h>

#include <errno.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The multicast group the kernel sends its uevents to.
constexpr unsigned kKernelUeventGroup = 1;

bool sentByKernel(const msghdr& header, const sockaddr_nl& sender) {
    if (header.msg_namelen != sizeof(sender) || sender.nl_family != AF_NETLINK) return false;
    if (sender.nl_pid != 0) return false;  // port 0 is the kernel; user space has others
    cmsghdr* control = CMSG_FIRSTHDR(&header);
    if (control == nullptr || control->cmsg_level != SOL_SOCKET ||
        control->cmsg_type != SCM_CREDENTIALS || control->cmsg_len < CMSG_LEN(sizeof(ucred))) {
        return false;
    }
    ucred credentials;
    memcpy(&credentials, CMSG_DATA(control), sizeof(credentials));
    return credentials.uid == 0;
}

}  // namespace

extern "C" int uevent_open_socket(int buf_sz, bool passcred) {
    int fd = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;

    // Forcing the size past the system limit needs CAP_NET_ADMIN; without it take what is allowed.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf_sz, sizeof(buf_sz)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf_sz, sizeof(buf_sz));
    }
    int on = passcred ? 1 : 0;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));

    sockaddr_nl address;
    memset(&address, 0, sizeof(address));
    address.nl_family = AF_NETLINK;
    address.nl_pid = 0;  // let the kernel choose the port
    address.nl_groups = kKernelUeventGroup;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

extern "C" ssize_t uevent_kernel_multicast_recv(int socket, void* buffer, size_t length) {
    iovec data = {buffer, length};
    sockaddr_nl sender;
    memset(&sender, 0, sizeof(sender));
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr header;
    memset(&header, 0, sizeof(header));
    header.msg_name = &sender;
    header.msg_namelen = sizeof(sender);
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);

    // MSG_TRUNC makes the result the message's full length, so a caller sees a cut message.
    ssize_t received = recvmsg(socket, &header, MSG_TRUNC);
    if (received <= 0) return received;
    if (!sentByKernel(header, sender)) {
        // Only the kernel's own messages are trusted: any local process can send to this port.
        errno = EIO;
        return 0;
    }
    return received;
}
