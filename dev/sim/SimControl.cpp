/*
 * Carries short texts over a Unix stream socket, with the end of each direction as the only
 * framing. The client sends its request and shuts down its sending side; the server reads up to
 * that point, runs the handler, sends the reply and closes, which ends the reply. One server
 * thread takes connections in turn, and a pipe beside the listening socket wakes it when the
 * server is destroyed.
 */
#include "SimControl.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <uvcemu/LinkSocket.h>

namespace uvcsim {

using uvcemu::makeAddress;
using uvcemu::peerIsOwnUser;

namespace {

// Holds for requests and replies alike, as both pass through receiveText: 4096 bytes are accepted,
// 4097 are refused.
constexpr size_t kMaxMessage = 4096;
constexpr time_t kRequestTimeoutSeconds = 5;

// send may take only part of the text, so the loop goes on from `sent`. MSG_NOSIGNAL makes a peer
// that has gone an error return instead of a SIGPIPE that would end the process.
bool sendText(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t result = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) return false;
        sent += static_cast<size_t>(result);
    }
    return true;
}

// Reads until the peer shuts its side down; false on an error or a message that is too long.
bool receiveText(int fd, std::string* text) {
    text->clear();
    char chunk[512];
    for (;;) {
        ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
        if (got < 0 && errno == EINTR) continue;
        // On the server's connections a receive timeout also arrives here, as a recv error.
        if (got < 0) return false;
        if (got == 0) return true;
        text->append(chunk, static_cast<size_t>(got));
        if (text->size() > kMaxMessage) return false;
    }
}

}  // namespace

std::unique_ptr<ControlServer> ControlServer::start(const std::string& path, Handler handler,
                                                    std::string* error) {
    sockaddr_un address{};
    if (!makeAddress(path, &address, error)) return nullptr;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int stopPipe[2] = {-1, -1};
    // The calls stop at the first that fails, so errno belongs to that one. An existing file at
    // the path makes bind fail.
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 4) != 0 || pipe2(stopPipe, O_CLOEXEC) != 0) {
        *error = "cannot listen at " + path + ": " + strerror(errno);
        // Closed after the message is built, since close may change errno.
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    // From here the server owns the socket and both pipe ends; its destructor closes them.
    return std::unique_ptr<ControlServer>(
            new ControlServer(path, std::move(handler), fd, stopPipe));
}

ControlServer::ControlServer(std::string path, Handler handler, int listenFd, int stopPipe[2])
    : mPath(std::move(path)),
      mHandler(std::move(handler)),
      mListenFd(listenFd),
      mStopRead(stopPipe[0]),
      mStopWrite(stopPipe[1]) {
    // Started in the body, when the members that run() reads are already set.
    mThread = std::thread(&ControlServer::run, this);
    // Part of the emulated gadget: named emu-..., so that /proc tells it from the daemon's.
    pthread_setname_np(mThread.native_handle(), "emu-control");
}

ControlServer::~ControlServer() {
    const char stop = 1;
    if (write(mStopWrite, &stop, 1) != 1) {
        // The thread would then never wake; a full pipe cannot happen with one byte.
    }
    // The join must come before the closes: the thread may still be polling these descriptors or
    // answering a client.
    if (mThread.joinable()) mThread.join();
    ::close(mListenFd);
    ::close(mStopRead);
    ::close(mStopWrite);
    unlink(mPath.c_str());
}

void ControlServer::run() {
    for (;;) {
        pollfd fds[2] = {{mListenFd, POLLIN, 0}, {mStopRead, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listening socket, so a stop wins over a client that is waiting.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int connection = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // A client that never finishes its request must not hold up the next one for long.
        const timeval timeout = {kRequestTimeoutSeconds, 0};
        // The limit is per recv call, not for the request as a whole.
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        if (peerIsOwnUser(connection)) answer(connection);
        ::close(connection);
    }
}

void ControlServer::answer(int connection) {
    std::string request;
    if (!receiveText(connection, &request)) return;
    // The handler runs on the server's thread, so a slow request such as "other-node" delays the
    // next client.
    sendText(connection, mHandler(request));
}

bool askControl(const std::string& path, const std::string& request, std::string* reply,
                std::string* error) {
    sockaddr_un address{};
    if (!makeAddress(path, &address, error)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        *error = "cannot reach " + path + ": " + strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    // The shutdown has to stand between the two: the server's receiveText returns only at the end
    // of input, so without it both sides would wait for each other.
    bool ok = sendText(fd, request) && shutdown(fd, SHUT_WR) == 0 && receiveText(fd, reply);
    if (!ok) *error = "no answer from " + path;
    ::close(fd);
    return ok;
}

}  // namespace uvcsim
