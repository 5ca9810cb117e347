#pragma once

// Carries a GadgetLink between two processes over a Unix stream socket: the process that holds
// the emulated kernel serves its node's link, and a host in another process talks to it through a
// GadgetLink of its own. Both processes run on one machine, so values travel in native byte order.
// Only a peer of the server's own user is served.

#include <sys/un.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <uvcemu/GadgetLink.h>

namespace uvcemu {

class LinkServer {
public:
    // Listens at `path` (which must not exist) and serves one client at a time on its own thread.
    static std::unique_ptr<LinkServer> start(std::shared_ptr<GadgetLink> link,
                                             const std::string& path, std::string* error);
    // Stops serving and removes the socket file.
    ~LinkServer();

    LinkServer(const LinkServer&) = delete;
    LinkServer& operator=(const LinkServer&) = delete;

private:
    LinkServer(std::shared_ptr<GadgetLink> link, std::string path, int listenFd, int stopPipe[2]);
    void run();
    void serve(int connection);
    bool serveOne(int connection);

    const std::shared_ptr<GadgetLink> mLink;
    const std::string mPath;
    const int mListenFd;
    const int mStopRead;
    const int mStopWrite;
    std::atomic<int> mConnection{-1};  // the client being served, shut down to stop
    std::thread mThread;
};

// The host's side: a link whose calls travel to the server at `path`. Null, with `error` set,
// when it cannot connect. A link whose server has gone answers NoDevice.
std::shared_ptr<GadgetLink> connectLink(const std::string& path, std::string* error);

// The address of a Unix socket at `path`; false with `error` set when the path does not fit.
bool makeAddress(const std::string& path, sockaddr_un* address, std::string* error);
// True when the peer of a connected Unix socket runs as this process's user.
bool peerIsOwnUser(int connection);

}  // namespace uvcemu
