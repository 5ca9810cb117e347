#pragma once

// The kernel's uevent broadcast as the simulation build of the daemon sees it. The simulation
// defines uevent_open_socket() and uevent_kernel_multicast_recv() (see <cutils/uevent.h>) on top
// of this bus, so that the emulated gadget can announce its node being removed and added the way
// the kernel does, and the daemon hears nothing from the machine's real devices.

#include <mutex>
#include <string>
#include <vector>

namespace uvcsim {

class UeventBus {
public:
    // One per process, like the kernel's multicast group.
    static UeventBus& instance();

    UeventBus(const UeventBus&) = delete;
    UeventBus& operator=(const UeventBus&) = delete;

    // A datagram socket that receives every later broadcast; -1 with errno set on failure.
    int openSocket();
    // Sends one message to every open socket; sockets whose reader has gone are dropped.
    void broadcast(const std::string& message);

private:
    UeventBus() = default;

    std::mutex mLock;  // guards mSenders
    std::vector<int> mSenders;
};

// The message the kernel sends when a video4linux node `devName` (e.g. "video0") is added or
// removed: "add@/devices/virtual/video4linux/video0", ACTION, DEVPATH, SUBSYSTEM, MAJOR, MINOR,
// DEVNAME, SEQNUM; NUL-separated.
std::string videoNodeUevent(const std::string& action, const std::string& devName);

// The message Android's USB gadget driver sends when the USB state changes (e.g. "DISCONNECTED").
std::string usbStateUevent(const std::string& state);

}  // namespace uvcsim
