/*
 * Carries GadgetLink calls between two processes over a Unix stream socket. On the host's side
 * connectLink returns a SocketLink, which sends each call as a header with a payload and waits for
 * the reply. On the other side a LinkServer thread takes one client at a time, decodes each
 * request and makes the same call on the real link. The structs travel as raw memory, so both ends
 * must be built with the same layout. A stream offers no way to find the next message after a
 * broken one, so either end gives up the connection then.
 */
#include <uvcemu/LinkSocket.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace uvcemu {

namespace {

// These numbers go over the wire, so inserting or reordering entries breaks a peer built with the
// old ones. Counting starts at 1, which leaves a zeroed header without a valid operation.
enum class Op : uint32_t { Describe = 1, Connect, Disconnect, Control, SetInterface, TakeFrame };

// The length counts the payload bytes that follow the header. The time-out is applied by the
// server's link, not by the socket.
struct RequestHeader {
    uint32_t op;
    uint32_t timeoutMs;
    uint32_t length;
};

// The status is a LinkStatus as a number; SocketLink refuses one beyond the last enumerator before
// casting it back.
struct ReplyHeader {
    uint32_t status;
    uint32_t length;
};

// Sent whole, padding included, and describe accepts a reply only of exactly this size.
struct WireDescription {
    uint8_t controlInterface;
    uint8_t streamingInterface;
    uint8_t streamingAltSettings;
    uint32_t speed;
};

struct WireFrameHeader {
    uint32_t sequence;
    int64_t seconds;
    int64_t microseconds;
};

// The largest request is a Control: the 8-byte setup packet plus 65535 bytes, the most that the
// 16-bit wLength can announce.
constexpr uint32_t kMaxRequestPayload = sizeof(usb_ctrlrequest) + 0xffff;
// Bounds the allocation that a reply header can cause, at 512 MiB.
constexpr uint32_t kMaxReplyPayload = 512u << 20;

// send may take only part of the data, so the loop goes on until all is handed over. Nothing to
// send counts as success, which suits requests without a payload.
bool writeAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and by default
        // end the process.
        const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Returns true only when all size bytes have arrived. A recv of 0 means that the peer closed the
// connection and counts as failure, even in the middle of a message.
bool readAll(int fd, void* data, size_t size) {
    auto* bytes = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t got = recv(fd, bytes, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

std::chrono::milliseconds toTimeout(uint32_t milliseconds) {
    return std::chrono::milliseconds(milliseconds);
}

// Clamps rather than wraps: -5 ms becomes 0, and anything above UINT32_MAX becomes UINT32_MAX.
uint32_t fromTimeout(std::chrono::milliseconds timeout) {
    return static_cast<uint32_t>(
            std::max<int64_t>(0, std::min<int64_t>(timeout.count(), UINT32_MAX)));
}

// The host's end of the socket. Calls are serialised: the link is a single control pipe.
class SocketLink : public GadgetLink {
public:
    // Takes over the descriptor; the destructor closes it, which ends the server's serve loop for
    // this client.
    explicit SocketLink(int fd) : mFd(fd) {}
    ~SocketLink() override { ::close(mFd); }

    LinkDescription describe() const override {
        std::vector<uint8_t> reply;
        LinkDescription description;
        WireDescription wire{};
        // On any failure the caller gets a default LinkDescription, as this method has no status
        // to return.
        if (call(Op::Describe, 0, {}, &reply) == LinkStatus::Ok && reply.size() == sizeof(wire)) {
            memcpy(&wire, reply.data(), sizeof(wire));
            description.controlInterface = wire.controlInterface;
            description.streamingInterface = wire.streamingInterface;
            description.streamingAltSettings = wire.streamingAltSettings;
            description.speed = static_cast<usb_device_speed>(wire.speed);
        }
        return description;
    }

    // Connects the gadget to its bus, not the socket, which is already connected. The reply buffer
    // is unused here but call needs it to read the stream up to the next message.
    LinkStatus connect(std::chrono::milliseconds timeout) override {
        std::vector<uint8_t> reply;
        return call(Op::Connect, fromTimeout(timeout), {}, &reply);
    }

    void disconnect() override {
        std::vector<uint8_t> reply;
        call(Op::Disconnect, 0, {}, &reply);
    }

    ControlReply controlRequest(const usb_ctrlrequest& setup, const std::vector<uint8_t>& data,
                                std::chrono::milliseconds timeout) override {
        std::vector<uint8_t> payload(sizeof(setup));
        memcpy(payload.data(), &setup, sizeof(setup));
        // Cuts the data to 65535 bytes, so that the server does not refuse the request as too
        // long.
        payload.insert(
                payload.end(), data.begin(),
                data.begin() + std::min<size_t>(data.size(), kMaxRequestPayload - sizeof(setup)));
        ControlReply reply;
        reply.status = call(Op::Control, fromTimeout(timeout), payload, &reply.data);
        return reply;
    }

    LinkStatus setInterface(uint8_t interface, uint8_t altSetting,
                            std::chrono::milliseconds timeout) override {
        std::vector<uint8_t> reply;
        return call(Op::SetInterface, fromTimeout(timeout), {interface, altSetting}, &reply);
    }

    LinkFrame takeFrame(std::chrono::milliseconds timeout) override {
        std::vector<uint8_t> reply;
        LinkFrame frame;
        frame.status = call(Op::TakeFrame, fromTimeout(timeout), {}, &reply);
        WireFrameHeader header{};
        if (frame.status != LinkStatus::Ok) return frame;
        // An Ok reply too short for its header is reported as a lost device. The link itself stays
        // usable, because the reply was read to its end.
        if (reply.size() < sizeof(header)) {
            frame.status = LinkStatus::NoDevice;
            return frame;
        }
        memcpy(&header, reply.data(), sizeof(header));
        frame.sequence = header.sequence;
        frame.timestamp.tv_sec = static_cast<time_t>(header.seconds);
        frame.timestamp.tv_usec = static_cast<suseconds_t>(header.microseconds);
        frame.bytes.assign(reply.begin() + sizeof(header), reply.end());
        return frame;
    }

private:
    // One request and its whole reply under the lock, so two threads cannot take each other's
    // answers. The wait has no limit of its own: it lasts until the server replies or the
    // connection ends.
    LinkStatus call(Op op, uint32_t timeoutMs, const std::vector<uint8_t>& payload,
                    std::vector<uint8_t>* reply) const {
        std::lock_guard<std::mutex> guard(mLock);
        if (mBroken) return LinkStatus::NoDevice;
        const RequestHeader request{static_cast<uint32_t>(op), timeoutMs,
                                    static_cast<uint32_t>(payload.size())};
        ReplyHeader header{};
        // The order matters: the length and status are checked before the buffer is resized and
        // the status cast.
        if (writeAll(mFd, &request, sizeof(request)) &&
            writeAll(mFd, payload.data(), payload.size()) &&
            readAll(mFd, &header, sizeof(header)) && header.length <= kMaxReplyPayload &&
            header.status <= static_cast<uint32_t>(LinkStatus::NotStreaming)) {
            reply->resize(header.length);
            if (readAll(mFd, reply->data(), reply->size()))
                return static_cast<LinkStatus>(header.status);
        }
        // Lasting, because after a partial exchange the leftover bytes would be read as the next
        // reply's header. Every later call returns NoDevice at once.
        mBroken = true;
        reply->clear();
        return LinkStatus::NoDevice;
    }

    const int mFd;
    mutable std::mutex mLock;  // guards the socket's request/reply order and mBroken
    mutable bool mBroken = false;
};

}  // namespace

// The path must leave room for its terminating zero: with Linux's 108-byte sun_path the longest is
// 107 characters.
bool makeAddress(const std::string& path, sockaddr_un* address, std::string* error) {
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(address->sun_path)) {
        *error = "socket path too long: " + path;
        return false;
    }
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The kernel supplies these credentials, recorded when the connection was made; a failed query
// counts as another user.
bool peerIsOwnUser(int connection) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
           credentials.uid == getuid();
}

std::unique_ptr<LinkServer> LinkServer::start(std::shared_ptr<GadgetLink> link,
                                              const std::string& path, std::string* error) {
    sockaddr_un address{};
    if (!makeAddress(path, &address, error)) return nullptr;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int stopPipe[2] = {-1, -1};
    // Each step runs only if the one before succeeded, so errno belongs to the step that failed.
    // The message is built before close, which could change errno.
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 1) != 0 || pipe2(stopPipe, O_CLOEXEC) != 0) {
        *error = "cannot listen at " + path + ": " + strerror(errno);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<LinkServer>(new LinkServer(std::move(link), path, fd, stopPipe));
}

// The thread starts inside the initialiser list, so mThread has to be declared after the members
// that run reads.
LinkServer::LinkServer(std::shared_ptr<GadgetLink> link, std::string path, int listenFd,
                       int stopPipe[2])
    : mLink(std::move(link)),
      mPath(std::move(path)),
      mListenFd(listenFd),
      mStopRead(stopPipe[0]),
      mStopWrite(stopPipe[1]),
      mThread([this] { run(); }) {
    // The emulator's threads are named emu-..., so that /proc tells them from the daemon's; named
    // here, it has its name before the server is handed out.
    pthread_setname_np(mThread.native_handle(), "emu-usb-link");
}

// Wakes the thread in whichever place it waits, joins it, and only then closes the descriptors it
// was using.
LinkServer::~LinkServer() {
    // The byte is never read, so the pipe stays readable and both poll loops, in serve and then in
    // run, see the stop.
    const char stop = 1;
    (void)!write(mStopWrite, &stop, 1);
    const int connection = mConnection.load();
    // Ends a recv or send that serveOne is blocked in, where it would not notice the pipe.
    if (connection >= 0) shutdown(connection, SHUT_RDWR);
    mThread.join();
    ::close(mListenFd);
    ::close(mStopRead);
    ::close(mStopWrite);
    ::unlink(mPath.c_str());
}

// The server's thread: accepts one client at a time and serves it until it leaves or the server
// stops. A call into the link blocks this thread for at most the call's own time-out.
void LinkServer::run() {
    for (;;) {
        // Rebuilt on each round with zero revents, so a poll interrupted by a signal simply leads
        // to another round.
        pollfd fds[] = {{mStopRead, POLLIN, 0}, {mListenFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        if (!(fds[1].revents & POLLIN)) continue;
        const int connection = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // Published so that the destructor can shut the connection down, and withdrawn before the
        // descriptor is closed.
        mConnection = connection;
        // A client of another user is disconnected without a reply.
        if (peerIsOwnUser(connection)) serve(connection);
        mConnection = -1;
        ::close(connection);
    }
}

void LinkServer::serve(int connection) {
    for (;;) {
        pollfd fds[] = {{mStopRead, POLLIN, 0}, {connection, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        // A hang-up also lands here: serveOne's read then fails and ends the loop.
        if (fds[1].revents && !serveOne(connection)) return;
    }
}

// One request and its reply; false when the client left or sent something malformed.
bool LinkServer::serveOne(int connection) {
    RequestHeader request{};
    if (!readAll(connection, &request, sizeof(request)) || request.length > kMaxRequestPayload)
        return false;
    // Allocated only after the length has passed its limit above.
    std::vector<uint8_t> payload(request.length);
    if (!readAll(connection, payload.data(), payload.size())) return false;
    const auto timeout = toTimeout(request.timeoutMs);

    LinkStatus status = LinkStatus::Ok;
    std::vector<uint8_t> reply;
    switch (static_cast<Op>(request.op)) {
        case Op::Describe: {
            const LinkDescription description = mLink->describe();
            const WireDescription wire{description.controlInterface, description.streamingInterface,
                                       description.streamingAltSettings,
                                       static_cast<uint32_t>(description.speed)};
            reply.resize(sizeof(wire));
            memcpy(reply.data(), &wire, sizeof(wire));
            break;
        }
        case Op::Connect:
            status = mLink->connect(timeout);
            break;
        case Op::Disconnect:
            mLink->disconnect();
            break;
        case Op::Control: {
            // Malformed requests get no reply. The closed connection makes the client's call fail
            // and marks its link broken.
            if (payload.size() < sizeof(usb_ctrlrequest)) return false;
            usb_ctrlrequest setup{};
            memcpy(&setup, payload.data(), sizeof(setup));
            ControlReply answer = mLink->controlRequest(
                    setup, std::vector<uint8_t>(payload.begin() + sizeof(setup), payload.end()),
                    timeout);
            status = answer.status;
            reply = std::move(answer.data);
            break;
        }
        case Op::SetInterface:
            if (payload.size() != 2) return false;
            status = mLink->setInterface(payload[0], payload[1], timeout);
            break;
        case Op::TakeFrame: {
            LinkFrame frame = mLink->takeFrame(timeout);
            status = frame.status;
            // Without a frame the reply is the status alone; SocketLink checks the status before
            // it looks for a frame header.
            if (status != LinkStatus::Ok) break;
            const WireFrameHeader header{frame.sequence, frame.timestamp.tv_sec,
                                         frame.timestamp.tv_usec};
            reply.resize(sizeof(header));
            memcpy(reply.data(), &header, sizeof(header));
            reply.insert(reply.end(), frame.bytes.begin(), frame.bytes.end());
            break;
        }
        default:
            return false;
    }
    const ReplyHeader header{static_cast<uint32_t>(status), static_cast<uint32_t>(reply.size())};
    return writeAll(connection, &header, sizeof(header)) &&
           writeAll(connection, reply.data(), reply.size());
}

// Success means only that the connection is queued at the server. While another client is being
// served, the first call on the new link waits for its turn.
std::shared_ptr<GadgetLink> connectLink(const std::string& path, std::string* error) {
    sockaddr_un address{};
    if (!makeAddress(path, &address, error)) return nullptr;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        *error = "cannot connect to " + path + ": " + strerror(errno);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    return std::make_shared<SocketLink>(fd);
}

}  // namespace uvcemu
