#pragma once

// The simulation daemon's control socket: one text request per connection, one text reply. The
// main job uses it to read the emulated node's counters and to lose or re-plug the node, as the
// device's USB stack would.
//
// Requests:
//   "counters"     "open=N mappings=N queued=N done=N stray=N", summed over every node the
//                  process had (see uvcemu::NodeCounters)
//   "lose-node"    the node disappears without a uevent, as when the gadget function is torn
//                  down under a running stream; "ok"
//   "replug-node"  the node (if any) is removed with a "remove" uevent, a new one is created and
//                  announced with "add", and its USB link is served again at the same path; "ok"
//   "other-node"   a node of another driver ("video9") is added and removed, each with its
//                  uevent; "ok"
//   "usb-disconnected"  the USB gadget's "android_usb" uevent with USB_STATE=DISCONNECTED; "ok"
// Anything else, or a failure, is answered "error: TEXT".

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace uvcsim {

class ControlServer {
public:
    using Handler = std::function<std::string(const std::string& request)>;

    // Listens at `path` (which must not exist) and answers on its own thread, one client at a
    // time, only to peers of the server's own user.
    static std::unique_ptr<ControlServer> start(const std::string& path, Handler handler,
                                                std::string* error);
    // Stops answering and removes the socket file.
    ~ControlServer();

    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

private:
    ControlServer(std::string path, Handler handler, int listenFd, int stopPipe[2]);
    void run();
    void answer(int connection);

    const std::string mPath;
    const Handler mHandler;
    const int mListenFd;
    const int mStopRead;
    const int mStopWrite;
    std::thread mThread;
};

// Sends one request; false with `error` set when the server cannot be reached or hung up.
bool askControl(const std::string& path, const std::string& request, std::string* reply,
                std::string* error);

}  // namespace uvcsim
