// Puts an emulated UVC node into the emulated kernel, serves its USB link, and carries out the
// control requests that lose, replace or accompany that node. create plugs the node in silently;
// later changes come through handleRequest. plug_l and unplug_l expect mLock to be held by their
// caller. Each uevent is broadcast after the change it announces, so a listener that looks at once
// finds the new state.
#define LOG_TAG "uvcbridged-sim"

#include "SimGadget.h"

#include <chrono>
#include <thread>

#include <log/log.h>

#include "UeventBus.h"

namespace uvcsim {

using uvcemu::EmulatedKernel;

SimGadget::SimGadget(std::string nodePath, std::string linkPath)
    : mNodePath(std::move(nodePath)), mLinkPath(std::move(linkPath)) {}

SimGadget::~SimGadget() {
    std::lock_guard<std::mutex> guard(mLock);
    unplug_l();
}

bool SimGadget::create(std::string* error) {
    std::lock_guard<std::mutex> guard(mLock);
    return plug_l(error);
}

// Expects no node to be plugged. On failure nothing stays behind: the node is taken out again if
// its link cannot be served.
bool SimGadget::plug_l(std::string* error) {
    std::shared_ptr<uvcemu::GadgetLink> link =
            EmulatedKernel::instance().addUvcGadgetNode(mNodePath);
    if (link == nullptr) {
        *error = "cannot create the emulated gadget node " + mNodePath;
        return false;
    }
    // Set before the link server starts, because unplug_l removes the node only when this is true.
    mPlugged = true;
    mLinkServer = uvcemu::LinkServer::start(link, mLinkPath, error);
    if (mLinkServer == nullptr) {
        unplug_l();
        return false;
    }
    ALOGI("emulated gadget node %s, USB link at %s", mNodePath.c_str(), mLinkPath.c_str());
    return true;
}

// Ends the link server before the node it serves goes. Without a node or a server it does nothing,
// so "replug-node" also works after "lose-node".
void SimGadget::unplug_l() {
    mLinkServer.reset();
    if (mPlugged) EmulatedKernel::instance().removeNode(mNodePath);
    mPlugged = false;
}

std::string SimGadget::handleRequest(const std::string& request) {
    // Answered without mLock, as the totals come from the emulated kernel and no guarded member is
    // read.
    if (request == "counters") return countersText();

    std::lock_guard<std::mutex> guard(mLock);
    if (request == "lose-node") {
        if (!mPlugged) return "error: no node";
        ALOGI("losing the node %s", mNodePath.c_str());
        unplug_l();
        return "ok";
    }
    if (request == "replug-node") {
        ALOGI("re-plugging the node %s", mNodePath.c_str());
        unplug_l();
        // Sent even when no node was there, for example after "lose-node".
        UeventBus::instance().broadcast(videoNodeUevent("remove", devName()));
        std::string error;
        // If plugging fails, no "add" goes out and the gadget stays unplugged.
        if (!plug_l(&error)) return "error: " + error;
        UeventBus::instance().broadcast(videoNodeUevent("add", devName()));
        return "ok";
    }
    // The other node gets the same directory: "dev/video0" without its last 6 characters is
    // "dev/", which gives "dev/video9".
    if (request == "other-node") {
        // A camera of another driver plugged in and out beside the gadget.
        const std::string other =
                mNodePath.substr(0, mNodePath.size() - devName().size()) + "video9";
        ALOGI("another node %s comes and goes", other.c_str());
        if (!EmulatedKernel::instance().addOtherNode(other, "vivid")) {
            return "error: cannot add " + other;
        }
        UeventBus::instance().broadcast(videoNodeUevent("add", "video9"));
        // It goes once the daemon has looked at it, as a real one lives long enough to be seen.
        const bool seen = waitForLook(other);
        // Removed even when the wait ran out, so a failed request leaves no extra node; `seen`
        // decides only the reply.
        EmulatedKernel::instance().removeNode(other);
        UeventBus::instance().broadcast(videoNodeUevent("remove", "video9"));
        return seen ? "ok" : "error: the daemon never opened " + other;
    }
    if (request == "usb-disconnected") {
        UeventBus::instance().broadcast(usbStateUevent("DISCONNECTED"));
        return "ok";
    }
    return "error: unknown request '" + request + "'";
}

// Counts closed descriptors, not open ones, so a look that begins and ends between two polls is
// still noticed.
bool SimGadget::waitForLook(const std::string& nodePath) {
    const auto deadline = std::chrono::steady_clock::now() + kLookGuard;
    while (EmulatedKernel::instance().counters(nodePath).closedDescriptors == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Scenarios.cpp compares the beginning of this text literally, so the names, their order and the
// single spaces must stay.
std::string SimGadget::countersText() const {
    const uvcemu::NodeCounters totals = EmulatedKernel::instance().totals();
    return "open=" + std::to_string(totals.openDescriptors) +
           " mappings=" + std::to_string(totals.liveMappings) +
           " queued=" + std::to_string(totals.buffersQueued) +
           " done=" + std::to_string(totals.buffersDone) +
           " stray=" + std::to_string(totals.strayResponses);
}

// "/dev/video0" gives "video0"; a path without a slash is returned whole.
std::string SimGadget::devName() const {
    const size_t slash = mNodePath.rfind('/');
    return slash == std::string::npos ? mNodePath : mNodePath.substr(slash + 1);
}

}  // namespace uvcsim
