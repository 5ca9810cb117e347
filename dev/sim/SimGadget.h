#pragma once

// The device side of the simulation daemon: the emulated UVC gadget node at <dev-dir>/video0, its
// USB link served on a Unix socket for a host in another process, and the answers of the control
// socket (see SimControl.h).

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <uvcemu/EmulatedKernel.h>
#include <uvcemu/LinkSocket.h>

namespace uvcsim {

class SimGadget {
public:
    SimGadget(std::string nodePath, std::string linkPath);
    ~SimGadget();

    SimGadget(const SimGadget&) = delete;
    SimGadget& operator=(const SimGadget&) = delete;

    // Creates the node and serves its link, without a uevent: the node is there before the
    // daemon scans. False with `error` set on failure.
    bool create(std::string* error);

    // A control request and its reply.
    std::string handleRequest(const std::string& request);

private:
    static constexpr std::chrono::seconds kLookGuard{10};

    bool plug_l(std::string* error);
    void unplug_l();
    // Waits until the daemon's hot-plug check has opened and closed the node at `nodePath`;
    // false after kLookGuard.
    static bool waitForLook(const std::string& nodePath);
    std::string countersText() const;
    std::string devName() const;

    const std::string mNodePath;
    const std::string mLinkPath;

    std::mutex mLock;  // guards the node and its link server; taken by the control thread
    bool mPlugged = false;
    std::unique_ptr<uvcemu::LinkServer> mLinkServer;
};

}  // namespace uvcsim
