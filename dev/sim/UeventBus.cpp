/*
 * Emulates the kernel's uevent multicast with one datagram socket pair per listener.
 * uevent_open_socket() hands out the reading end while the bus keeps the sending end; broadcast()
 * sends into each pair, and uevent_kernel_multicast_recv() reads from it. The two message builders
 * only produce text, which reaches listeners once passed to broadcast().
 */
#include "UeventBus.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>

#include <cutils/uevent.h>

namespace uvcsim {

UeventBus& UeventBus::instance() {
    static UeventBus bus;
    return bus;
}

int UeventBus::openSocket() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
    shutdown(ends[0], SHUT_WR);
    std::lock_guard<std::mutex> guard(mLock);
    // The bus owns this end and closes it in broadcast(); the caller owns the returned one.
    mSenders.push_back(ends[1]);
    return ends[0];
}

void UeventBus::broadcast(const std::string& message) {
    std::lock_guard<std::mutex> guard(mLock);
    for (auto sender = mSenders.begin(); sender != mSenders.end();) {
        // A full queue fails with EAGAIN instead of blocking under the lock: that listener loses
        // the message but stays registered.
        if (send(*sender, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            (errno == ECONNREFUSED || errno == EPIPE)) {
            ::close(*sender);
            sender = mSenders.erase(sender);
        } else {
            ++sender;
        }
    }
}

namespace {

std::atomic<unsigned> sequenceNumber{1};

// Ends every field with NUL, the last included: {"a", "b"} as the first message gives
// "a\0b\0SEQNUM=1\0".
std::string message(std::initializer_list<std::string> fields) {
    std::string text;
    for (const std::string& field : fields) {
        text += field;
        text += '\0';
    }
    return text + "SEQNUM=" + std::to_string(sequenceNumber++) + '\0';
}

}  // namespace

std::string usbStateUevent(const std::string& state) {
    const std::string devPath = "/devices/virtual/android_usb/android0";
    return message({"change@" + devPath, "ACTION=change", "DEVPATH=" + devPath,
                    "SUBSYSTEM=android_usb", "USB_STATE=" + state});
}

std::string videoNodeUevent(const std::string& action, const std::string& devName) {
    const std::string devPath = "/devices/virtual/video4linux/" + devName;
    return message({action + "@" + devPath, "ACTION=" + action, "DEVPATH=" + devPath,
                    "SUBSYSTEM=video4linux", "MAJOR=81", "MINOR=0", "DEVNAME=" + devName});
}

}  // namespace uvcsim

// The simulation's stand-ins for the uevent socket of libcutils.

extern "C" int uevent_open_socket(int /*buf_sz*/, bool /*passcred*/) {
    return uvcsim::UeventBus::instance().openSocket();
}

// A result greater than `length` tells the caller that the message's tail was cut off.
extern "C" ssize_t uevent_kernel_multicast_recv(int socket, void* buffer, size_t length) {
    // MSG_TRUNC makes the result the message's full length, as the real receive does.
    return recv(socket, buffer, length, MSG_TRUNC);
}
