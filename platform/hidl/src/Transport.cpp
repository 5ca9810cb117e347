// Carries calls between processes over sockets, with one I/O thread and a pool. The I/O thread
// accepts, reads and routes: replies go to the waiting caller, nested calls to the thread whose
// call caused them, some calls are served on the spot and the rest go to the pool. A caller sends
// on its own thread and then waits in the transaction table, so it must not be the I/O thread.
// Listeners, connections and services share mLock, and sockets are found by watch key. A closed
// socket or a routing error leads to endConnection(), which fails the waiting calls and posts the
// death notices.
#define LOG_TAG "HidlTransport"

#include "Transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <log/log.h>

#include "RuntimeDir.h"

namespace android {
namespace hardware {
namespace details {

namespace {

std::string serviceKey(const char* descriptor, const std::string& instance) {
    return std::string(descriptor) + '/' + instance;
}

// Serves as the key in mListening and mServiceConnections; the sockets themselves are reached
// through RuntimeDir. Another runtimeDir therefore gives other keys, and connections kept for the
// old one are not reused.
std::string socketPath(const TransportOptions& options, const std::string& socketName) {
    return options.runtimeDir + '/' + socketName;
}

// The whole payload of a kRelease message, copied byte for byte, so both ends must agree on its
// layout: two 64-bit fields, 16 bytes.
struct ReleasePayload {
    uint64_t node;
    uint64_t count;
};

// Whether the calling thread serves a call on receipt, and whether that call asked to be served
// again on the pool.
thread_local bool tOnReceipt = false;
// Means something only while a ReceiptScope lives; its constructor clears what the previous call
// left.
thread_local bool tDeferred = false;

// Marks the I/O thread as serving one call on receipt for as long as it lives.
class ReceiptScope {
public:
    ReceiptScope() {
        tOnReceipt = true;
        tDeferred = false;
    }
    ~ReceiptScope() { tOnReceipt = false; }
    ReceiptScope(const ReceiptScope&) = delete;
    ReceiptScope& operator=(const ReceiptScope&) = delete;

    bool deferred() const { return tDeferred; }
};

// A message of the connection's input as a message of its own, for another thread or for later.
Message ownMessage(const sp<Connection>& connection, Connection::Incoming& incoming) {
    Message message;
    message.header = incoming.header;
    message.payload = HwParcel(
            connection.get(),
            std::vector<uint8_t>(incoming.payload, incoming.payload + incoming.header.payloadSize),
            std::move(incoming.fds));
    // The descriptors belong to the new message now. The list must be empty afterwards, because
    // readFrom() closes whatever it still finds there.
    incoming.fds.clear();
    return message;
}

// How long accepting pauses when descriptors or memory run out, unless a connection ends first.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

}  // namespace

Transport& Transport::instance() {
    // Never destroyed: the I/O and pool threads use it until the process ends.
    static Transport* transport = new Transport();
    return *transport;
}

// The budget's limit is read once, here, whereas the connection limits are read again for each
// accept.
Transport::Transport()
    : mEpoll(epoll_create1(EPOLL_CLOEXEC)), mBudget(getTransportOptions().memoryBudget) {
    LOG_ALWAYS_FATAL_IF(!mEpoll.valid(), "epoll_create1: %s", strerror(errno));
    std::thread io([this] {
        pthread_setname_np(pthread_self(), "hidl_io");
        ioLoop();
    });
    mIoThreadId = io.get_id();
    io.detach();
}

// ---- services ------------------------------------------------------------------------------

status_t Transport::registerService(const sp<IBase>& service, const InterfaceInfo& info,
                                    const std::string& instance) {
    if (service == nullptr) return BAD_VALUE;
    TransportOptions options = getTransportOptions();
    status_t status;
    std::unique_ptr<RuntimeDir> dir =
            RuntimeDir::open(options, RuntimeDir::Purpose::Register, status);
    if (dir == nullptr) return status;

    // The service answers for its interface and for each one it extends. It is entered once
    // every socket listens, so that a failed registration serves nothing.
    std::vector<std::string> keys;
    // Walks from the service's own interface towards the root, which has no parent and gets no
    // socket. For C extending B extending the root, the keys are those of C and B.
    for (const InterfaceInfo* i = &info; i->parent != nullptr; i = i->parent) {
        keys.push_back(serviceKey(i->descriptor, instance));
        std::string socketName = serviceSocketName(i->descriptor, instance);
        std::string path = socketPath(options, socketName);
        {
            uvcbridge::MutexLocker guard(mLock);
            // This process already listens there, for another registration or an earlier attempt,
            // so only the key is needed. Lookups name the instance and interface themselves, so
            // one listener can answer for whatever is registered.
            if (mListening.count(path) != 0) continue;
        }
        UniqueFd listener = dir->listen(socketName, status);
        if (!listener.valid()) return status;
        uvcbridge::MutexLocker guard(mLock);
        // The key is watched and entered under one hold of mLock. The I/O thread needs that lock
        // to look a key up, so it cannot see an event for a listener that is not in the map yet.
        uint64_t key = mNextWatchKey++;
        if (!watch_l(listener.get(), key)) return UNKNOWN_ERROR;
        mListening.insert(path);
        mListeners[key] = std::move(listener);
    }
    uvcbridge::MutexLocker guard(mLock);
    // Each key gets the service's own info, not that of the ancestor it names, so a lookup by an
    // ancestor's name still learns the full interface. The info is kept by address and must
    // outlive the registration.
    for (const std::string& key : keys) mServices[key] = Registration{service, &info};
    return OK;
}

sp<IBase> Transport::getService(const InterfaceInfo& info, const std::string& instance) {
    {
        uvcbridge::MutexLocker guard(mLock);
        auto local = mServices.find(serviceKey(info.descriptor, instance));
        // A service of this process is returned as the object itself; calls on it need no socket.
        if (local != mServices.end()) return local->second.object;
    }
    TransportOptions options = getTransportOptions();
    std::string socketName = serviceSocketName(info.descriptor, instance);
    // A kept connection may belong to a process that has just gone: then try a new one.
    for (bool reuse : {true, false}) {
        sp<Connection> connection = connectTo(options, socketName, reuse);
        if (connection == nullptr) return nullptr;
        status_t status;
        sp<IBase> service = lookUp(connection, info, instance, status);
        // Only DEAD_OBJECT earns the second try. A refusal, a timeout or a malformed reply would
        // not be cured by reconnecting, and an OK status with a null service means the peer has no
        // such registration.
        if (status != DEAD_OBJECT) return service;
    }
    return nullptr;
}

sp<Connection> Transport::connectTo(const TransportOptions& options, const std::string& socketName,
                                    bool reuse) {
    std::string path = socketPath(options, socketName);
    if (reuse) {
        uvcbridge::MutexLocker guard(mLock);
        auto kept = mServiceConnections.find(path);
        // A connection can be dead before the I/O thread has ended it and removed it from the map,
        // hence the check.
        if (kept != mServiceConnections.end() && !kept->second->isDead()) return kept->second;
    }
    status_t status;
    std::unique_ptr<RuntimeDir> dir =
            RuntimeDir::open(options, RuntimeDir::Purpose::Lookup, status);
    if (dir == nullptr) return nullptr;
    UniqueFd socket = dir->connect(socketName);
    if (!socket.valid()) return nullptr;

    uvcbridge::MutexLocker guard(mLock);
    uint64_t key = mNextWatchKey++;
    // As for listeners, mLock is held from the watch until the connection is in the map, so its
    // first event finds it.
    if (!watch_l(socket.get(), key)) return nullptr;
    sp<Connection> connection =
            new Connection(std::move(socket), mEpoll.get(), key, mBudget, mDropLog);
    mConnections[key] = connection;
    // Replaces a dead entry for the same path. endConnection() compares connections and not paths,
    // so the end of the old one leaves this entry alone.
    mServiceConnections[path] = connection;
    return connection;
}

// A lookup is an ordinary call with code 0 to the reserved node kLookupNode, which the peer's I/O
// thread answers in answerLookup().
sp<IBase> Transport::lookUp(const sp<Connection>& connection, const InterfaceInfo& info,
                            const std::string& instance, status_t& status) {
    HwParcel request(connection.get());
    writeValue(request, hidl_string(info.descriptor));
    writeValue(request, hidl_string(instance));
    HwParcel reply(connection.get());
    status = transact(connection, kLookupNode, 0, request, reply);
    if (status != OK) return nullptr;
    sp<IBase> service;
    // Leftover bytes count as malformed too: the reply must hold the interface and nothing else.
    if (!reply.readInterface(info, service) || !reply.fullyRead()) {
        connection->drop("malformed lookup reply");
        status = BAD_VALUE;
        return nullptr;
    }
    return service;
}

// ---- calls ---------------------------------------------------------------------------------

status_t Transport::transact(const sp<Connection>& connection, uint64_t target, uint32_t code,
                             HwParcel& request, HwParcel& reply) {
    if (std::this_thread::get_id() == mIoThreadId) {
        // It would wait for a reply that only it can read.
        ALOGE("Remote call refused on the transport's I/O thread");
        // Objects written into the request were exported for the peer. As the request never
        // reaches it, the peer will not release them, so each path that does not send must take
        // them back.
        connection->withdraw(request.exportedNodes());
        return INVALID_OPERATION;
    }
    std::shared_ptr<TransactionTable::Pending> pending = mTransactions.begin(connection);
    if (pending == nullptr) {
        connection->withdraw(request.exportedNodes());
        return connection->endStatus();
    }
    MessageHeader header{};
    header.type = kCall;
    header.code = static_cast<int32_t>(code);
    header.transaction = pending->id;
    header.target = target;
    // Tells the peer which of its own calls this one is made for, so that it can hand this call to
    // the thread waiting there.
    header.parent = ServingScope::parentFor(*connection);
    status_t status = connection->send(header, request);
    if (status != OK) connection->withdraw(request.exportedNodes());
    // DEAD_OBJECT goes on to the wait below instead of returning; other failures leave the
    // connection usable, so the entry is removed here.
    if (status != OK && status != DEAD_OBJECT) {
        mTransactions.finish(*pending, reply);
        return status;  // not sent; the connection goes on
    }
    // A dead connection is about to end: the I/O thread first reads what the peer sent before it
    // closed, which may be a refusal, and then fails this call with the connection's end status.
    std::chrono::milliseconds timeout = callTimeout();
    // A timeout of 0 or less means no limit. The deadline is fixed once, so nested calls use up
    // the same time: with 5000 ms and a nested call of 2000 ms, 3000 ms remain for the reply.
    auto deadline = timeout.count() > 0 ? std::chrono::steady_clock::now() + timeout
                                        : std::chrono::steady_clock::time_point::max();
    while (std::optional<IncomingCall> call = mTransactions.wait(*pending, deadline)) {
        // The bound covers calls that wait, not calls being served, so the ticket goes back before
        // serving starts.
        call->queued.reset();
        serveCall(call->connection, call->message);
    }
    status = mTransactions.finish(*pending, reply);
    // A peer that does not answer in time is treated as gone: its death links fire.
    if (status == TIMED_OUT) connection->drop("call timed out");
    return status;
}

status_t Transport::sendOneway(const sp<Connection>& connection, uint64_t target, uint32_t code,
                               HwParcel& request) {
    // The transaction id stays 0 and no table entry is made, since no reply will come. Nothing
    // waits here, so this needs no check for the I/O thread.
    MessageHeader header{};
    header.type = kOneway;
    header.code = static_cast<int32_t>(code);
    header.target = target;
    header.parent = ServingScope::parentFor(*connection);
    status_t status = connection->send(header, request);
    if (status != OK) connection->withdraw(request.exportedNodes());
    return status;
}

void Transport::serveCall(const sp<Connection>& connection, Message& call) {
    // Two processes calling back into each other nest on the same threads, each level taking
    // stack. At the limit the connection is dropped, which also ends the waiting calls that built
    // up the nesting.
    if (ServingScope::depth() >= kMaxNestingDepth) {
        connection->drop("calls nested too deeply");
        return;
    }
    sp<IBase> object;
    const InterfaceInfo* info = nullptr;
    if (!connection->findExport(call.header.target, object, info)) {
        // A connection that ended while the call waited took its objects along: its peer has
        // gone, and there is nobody to answer or to blame.
        if (!connection->hasEnded()) connection->drop("call to an unknown object");
        return;
    }
    HwParcel results(connection.get());
    status_t callStatus = OK;
    DispatchResult dispatched;
    {
        // Covers the dispatch alone: calls the method makes carry this transaction as parent, and
        // the thread's former caller is back before the answer is sent.
        ServingScope serving(*connection, call.header.transaction, call.header.type == kOneway);
        dispatched = info->dispatch(*object, static_cast<uint32_t>(call.header.code), call.payload,
                                    results, callStatus);
    }
    // A dispatch error is the peer's breach of protocol and costs it the connection; a method's
    // own failure travels back in callStatus and leaves the connection up.
    if (const char* error = dispatchError(dispatched)) {
        connection->withdraw(results.exportedNodes());
        connection->drop(error);
        return;
    }
    answer(connection, call.header, callStatus, results);
}

const char* Transport::dispatchError(DispatchResult dispatched) {
    switch (dispatched) {
        case DispatchResult::Served:
            return nullptr;
        case DispatchResult::Malformed:
            return "malformed arguments";
        case DispatchResult::UnknownMethod:
            break;
    }
    return "unknown method";
}

void Transport::answer(const sp<Connection>& connection, const MessageHeader& call,
                       status_t callStatus, HwParcel& results) {
    if (call.type == kOneway || callStatus != OK) {
        // Nothing goes back of a one-way call, and a failed call's reply has no payload.
        connection->withdraw(results.exportedNodes());
        // Empties the parcel so that the error reply carries the status alone, even if the method
        // had written results before failing.
        results.reset(connection.get());
        if (call.type == kOneway) return;
    }
    MessageHeader header{};
    header.type = kReply;
    header.code = callStatus;
    header.transaction = call.transaction;
    if (connection->send(header, results) != OK) connection->withdraw(results.exportedNodes());
}

// The frame path: served here from the connection's input into parcels this thread keeps, with
// no hand-off and no allocation. A call that would wait goes to the pool after all.
const char* Transport::serveOnReceipt(const sp<Connection>& connection,
                                      Connection::Incoming& incoming, IBase& object,
                                      const InterfaceInfo& info) {
    // Returns null, or the reason for which readFrom() ends the connection. The two receipt
    // parcels are reused from call to call, which works because just the I/O thread serves here,
    // one call at a time.
    const MessageHeader& header = incoming.header;
    mReceiptArgs.resetForReading(connection.get(), incoming.payload, header.payloadSize);
    mReceiptResults.reset(connection.get());
    status_t callStatus = OK;
    DispatchResult dispatched;
    bool deferred;
    {
        ServingScope serving(*connection, header.transaction, header.type == kOneway);
        ReceiptScope receipt;
        dispatched = info.dispatch(object, static_cast<uint32_t>(header.code), mReceiptArgs,
                                   mReceiptResults, callStatus);
        // Has to be read while the scope lives; the next ReceiptScope clears the flag.
        deferred = receipt.deferred();
    }
    if (const char* error = dispatchError(dispatched)) {
        connection->withdraw(mReceiptResults.exportedNodes());
        return error;
    }
    if (!deferred) {
        answer(connection, header, callStatus, mReceiptResults);
        // The reply's descriptors are the peer's now: kept until the next call, a fence would
        // outlive its stream. The parcel keeps only its memory.
        mReceiptResults.reset(nullptr);
        return nullptr;
    }
    // This run's results are thrown away and the pool dispatches the call again from its start. A
    // method must therefore defer before it does anything that may not happen twice.
    connection->withdraw(mReceiptResults.exportedNodes());
    mReceiptResults.reset(nullptr);
    return postToPool(connection, ownMessage(connection, incoming));
}

const char* Transport::postToPool(const sp<Connection>& connection, Message&& message) {
    QueuedCall queued = QueuedCall::admit(connection, message);
    if (!queued.admitted()) return "too many calls waiting";
    post(IncomingCall{connection, std::move(message), std::move(queued)});
    return nullptr;
}

void Transport::post(IncomingCall&& call) {
    // Counted before the work is queued, so that route() sees the call when it looks at this
    // connection's next message.
    call.connection->poolCallPosted();
    // std::function needs a copyable callable, and the ticket makes IncomingCall move-only; the
    // shared pointer bridges the two.
    auto posted = std::make_shared<IncomingCall>(std::move(call));
    mPool.post([this, posted] {
        posted->queued.reset();
        serveCall(posted->connection, posted->message);
        // Comes after the answer, so until then later calls on this connection are not served on
        // receipt.
        posted->connection->poolCallServed();
    });
}

// ---- I/O thread ----------------------------------------------------------------------------

bool Transport::watch_l(int fd, uint64_t key) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    if (epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, fd, &event) == 0) return true;
    ALOGE("Cannot watch socket: %s", strerror(errno));
    return false;
}

void Transport::ioLoop() {
    while (true) {
        epoll_event events[16];
        int count = epoll_wait(mEpoll.get(), events, 16, acceptPauseLeft());
        if (count < 0) {
            LOG_ALWAYS_FATAL_IF(errno != EINTR, "epoll_wait: %s", strerror(errno));
            continue;
        }
        // Only a timed pause ends here. One for the connection limit has no resume time and is
        // lifted by endConnection().
        if (mAcceptPaused && std::chrono::steady_clock::now() >= mAcceptResume) {
            resumeAccepting();
        }
        for (int i = 0; i < count; ++i) {
            sp<Connection> connection;
            int listener = -1;
            // Listeners and connections draw keys from one counter that is not reused. An event
            // left in this batch for a connection ended a moment ago thus finds nothing and is
            // skipped, instead of hitting a newer socket.
            const uint64_t key = events[i].data.u64;
            {
                uvcbridge::MutexLocker guard(mLock);
                auto found = mConnections.find(key);
                if (found != mConnections.end()) {
                    // The reference taken here keeps the connection alive through this turn, even
                    // after endConnection() has erased it from the maps.
                    connection = found->second;
                } else if (mListeners.count(key) != 0) {
                    listener = mListeners[key].get();
                }
            }
            if (connection != nullptr) {
                if ((events[i].events & EPOLLOUT) != 0) connection->flush();
                // Covers EPOLLHUP and EPOLLERR as well, which epoll reports unasked; reading is
                // how a closed or failed socket gets noticed and ended.
                if ((events[i].events & ~EPOLLOUT) != 0) readFrom(connection);
            }
            if (listener >= 0 && !mAcceptPaused) {
                acceptFrom(listener);
            } else if (listener >= 0) {
                // Registered during a pause: it waits like the others.
                uvcbridge::MutexLocker guard(mLock);
                setListening_l(key, listener, false);
            }
        }
    }
}

void Transport::acceptFrom(int listener) {
    const TransportOptions options = getTransportOptions();
    {
        uvcbridge::MutexLocker guard(mLock);
        // Connections this process opened itself are in the same map and count toward the limit.
        // The waiting client is left in the backlog until a connection ends.
        if (mConnections.size() >= options.maxConnections) {
            pauseAccepting_l("connection limit reached",
                             std::chrono::steady_clock::time_point::max());
            return;
        }
    }
    UniqueFd socket(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket.valid()) {
        // Out of descriptors or memory the listener stays readable: wait instead of spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            uvcbridge::MutexLocker guard(mLock);
            pauseAccepting_l(strerror(errno), std::chrono::steady_clock::now() + kAcceptBackoff);
        }
        return;  // else the client gave up
    }
    const pid_t peer = Connection::peerPidOf(socket.get());
    char refusal[128];
    uvcbridge::MutexLocker guard(mLock);
    // An accept has succeeded, so the next trouble is logged again.
    mAcceptTroubled = false;
    if (refusalReason_l(peer, options, refusal, sizeof(refusal)) != nullptr) {
        // The socket is never watched nor entered in the map, so a refused client takes no place.
        refuse(std::move(socket), peer, refusal);
        return;
    }
    uint64_t key = mNextWatchKey++;
    if (!watch_l(socket.get(), key)) return;
    mConnections[key] = new Connection(std::move(socket), mEpoll.get(), key, mBudget, mDropLog);
}

const char* Transport::refusalReason_l(pid_t peer, const TransportOptions& options, char* text,
                                       size_t size) {
    size_t ofPeer = 0;
    for (const auto& [key, connection] : mConnections) {
        // Counts connections in both directions, those this process opened to that peer included.
        ofPeer += connection->peerPid() == peer ? 1 : 0;
    }
    // With a limit of 4, the peer's fifth connection is refused: the new one is not in the map
    // yet, so four are counted.
    if (ofPeer >= options.maxConnectionsPerProcess) {
        snprintf(text, size, "process %d has %zu connections open, the most one process may have",
                 static_cast<int>(peer), ofPeer);
        return text;
    }
    if (mBudget.exhausted()) {
        // Shifting by 20 turns bytes into MiB: 67108864 becomes 64.
        snprintf(text, size, "the memory all peers may use (%zu MiB) is used up",
                 mBudget.limit() >> 20);
        return text;
    }
    return nullptr;
}

// Accepted, told why, and closed: a client that waited in the backlog learns at once that it
// will not be served, instead of waiting for good.
void Transport::refuse(UniqueFd socket, pid_t peer, const char* reason) {
    ALOGE_LIMITED(mRefusalLog, "Refusing a connection of process %d: %s", static_cast<int>(peer),
                  reason);
    MessageHeader header{};
    header.type = kRefusal;
    header.payloadSize = static_cast<uint32_t>(strlen(reason));
    iovec parts[2] = {{&header, sizeof(header)}, {const_cast<char*>(reason), header.payloadSize}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    // A fresh socket's buffer takes this whole; if not, the client only misses the reason.
    (void)sendmsg(socket.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Transport::pauseAccepting_l(const char* reason, std::chrono::steady_clock::time_point until) {
    // Logged once per spell of trouble: pauses that follow each other without a successful accept
    // stay quiet.
    if (!mAcceptTroubled) {
        ALOGE("Not accepting connections for now (%zu open): %s", mConnections.size(), reason);
        mAcceptTroubled = true;
    }
    mAcceptPaused = true;
    mAcceptResume = until;
    for (auto& listener : mListeners) setListening_l(listener.first, listener.second.get(), false);
}

void Transport::resumeAccepting() {
    uvcbridge::MutexLocker guard(mLock);
    mAcceptPaused = false;
    for (auto& listener : mListeners) setListening_l(listener.first, listener.second.get(), true);
}

void Transport::setListening_l(uint64_t key, int fd, bool listening) {
    epoll_event event{};
    // With no events asked for, the listener stays in the epoll set but a waiting client no longer
    // wakes the loop. EPOLL_CTL_MOD replaces the data too, so the key has to be given again.
    event.events = listening ? EPOLLIN : 0u;
    event.data.u64 = key;
    epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, fd, &event);
}

int Transport::acceptPauseLeft() const {
    // Without a pause, or with one that has no end time, -1 lets epoll_wait wait as long as it
    // takes.
    if (!mAcceptPaused || mAcceptResume == std::chrono::steady_clock::time_point::max()) return -1;
    // Rounded up: with 0.4 ms left, rounding down would give 0 and make the loop spin until the
    // time comes. A moment already past is clamped to 0, since a negative value would mean no
    // limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(mAcceptResume -
                                                             std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// One recvmsg per turn, then every whole message it completed: a busy peer takes its turn like
// the others, and a message costs no read beyond its own.
void Transport::readFrom(const sp<Connection>& connection) {
    const char* error = nullptr;
    switch (connection->receive(&error)) {
        case Connection::ReadStatus::WouldBlock:
            return;
        case Connection::ReadStatus::Message:
            break;
        case Connection::ReadStatus::Malformed:
            connection->drop(error);
            // Closed needs no drop first; both cases finish in endConnection().
            [[fallthrough]];
        case Connection::ReadStatus::Closed:
            endConnection(connection);
            return;
    }
    Connection::Incoming message;
    while (true) {
        switch (connection->nextMessage(message, &error)) {
            case Connection::ReadStatus::WouldBlock:
            case Connection::ReadStatus::Closed:
                return;
            case Connection::ReadStatus::Message:
                error = route(connection, message);
                for (int fd : message.fds) ::close(fd);  // of a message nobody took
                // Continues the while loop with the next buffered message. An error instead falls
                // into the malformed case, so messages behind the bad one are not served.
                if (error == nullptr) continue;
                [[fallthrough]];
            case Connection::ReadStatus::Malformed:
                connection->drop(error);
                endConnection(connection);
                return;
        }
    }
}

// Decides who handles a message, on the I/O thread. Returns null when it is dealt with, or the
// reason for which readFrom() drops and ends the connection; nothing here may wait for the peer.
const char* Transport::route(const sp<Connection>& connection, Connection::Incoming& incoming) {
    const MessageHeader& header = incoming.header;
    switch (header.type) {
        case kReply:
            return mTransactions.complete(*connection, ownMessage(connection, incoming))
                           ? nullptr
                           : "reply to no call";
        case kRefusal: {
            constexpr uint32_t kShownBytes = 200;
            // The peer chooses this text and its length, so at most 200 bytes are kept: a payload
            // of 60 gives 60, one of 5000 gives 200.
            std::string reason(reinterpret_cast<const char*>(incoming.payload),
                               std::min(header.payloadSize, kShownBytes));
            connection->refused(reason);
            return nullptr;  // the connection ends at once, as the peer closes it
        }
        case kRelease: {
            ReleasePayload release;
            // The exact size is checked before the copy. memcpy is used because the payload is a
            // place in a byte buffer with no promise of alignment.
            if (header.payloadSize != sizeof(release) || !incoming.fds.empty()) {
                return "malformed release";
            }
            memcpy(&release, incoming.payload, sizeof(release));
            return connection->release(release.node, release.count) ? nullptr
                                                                    : "release of no reference";
        }
        default:
            break;
    }
    if (header.target == kLookupNode) {
        // A lookup is worth nothing without its reply, so a one-way lookup breaks the protocol.
        if (header.type == kOneway) return "malformed lookup";
        Message call = ownMessage(connection, incoming);
        return answerLookup(connection, call);
    }
    // Serving here skips the queue, so it must not overtake calls of this connection that the pool
    // still has. Calls with descriptors go the other way, as the receipt parcel is given only
    // bytes, and nested calls belong to their waiting thread.
    if (header.parent == 0 && incoming.fds.empty() && !connection->hasPoolCalls()) {
        sp<IBase> object;
        const InterfaceInfo* info = nullptr;
        if (!connection->findExport(header.target, object, info)) {
            return "call to an unknown object";
        }
        if (info->servedOnReceipt(static_cast<uint32_t>(header.code))) {
            return serveOnReceipt(connection, incoming, *object, *info);
        }
    }
    Message message = ownMessage(connection, incoming);
    if (header.parent == 0) return postToPool(connection, std::move(message));
    // A nested call counts toward the same bound while it waits, whether in the transaction or in
    // the pool.
    QueuedCall queued = QueuedCall::admit(connection, message);
    if (!queued.admitted()) return "too many calls waiting";
    IncomingCall call{connection, std::move(message), std::move(queued)};
    // Left as it was when no thread waits for it.
    if (!mTransactions.deliverNested(std::move(call))) post(std::move(call));
    return nullptr;
}

// Runs wholly on the I/O thread: it reads the service map and calls no method of the service. Bad
// input returns the reason to end the connection, while an unknown name is an ordinary answer.
const char* Transport::answerLookup(const sp<Connection>& connection, Message& call) {
    hidl_string descriptor;
    hidl_string instance;
    if (call.header.code != 0) return "unknown method";
    if (!readValue(call.payload, descriptor) || !readValue(call.payload, instance) ||
        !call.payload.fullyRead()) {
        return "malformed lookup";
    }
    // What is sent when nothing matches: a null object in a reply whose status is still OK.
    Registration registration{nullptr, &interfaceInfoOf<IBase>()};
    {
        uvcbridge::MutexLocker guard(mLock);
        auto found = mServices.find(serviceKey(descriptor.c_str(), instance));
        // Copied under the lock, so the object stays alive while the reply is written without it.
        if (found != mServices.end()) registration = found->second;
    }
    HwParcel results(connection.get());
    results.writeInterface(registration.object, *registration.info);
    MessageHeader header{};
    header.type = kReply;
    header.code = OK;
    header.transaction = call.header.transaction;
    if (connection->send(header, results) != OK) connection->withdraw(results.exportedNodes());
    return nullptr;
}

void Transport::endConnection(const sp<Connection>& connection) {
    {
        uvcbridge::MutexLocker guard(mLock);
        // Unwatched and erased under one hold of mLock, before the end is made known, so that a
        // new lookup does not pick this connection from the map.
        epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, connection->fd(), nullptr);
        mConnections.erase(connection->watchKey());
        for (auto kept = mServiceConnections.begin(); kept != mServiceConnections.end();) {
            kept = kept->second == connection ? mServiceConnections.erase(kept) : std::next(kept);
        }
    }
    std::vector<Connection::DeathLink> links;
    {
        // The peer's references go first, so objects only it held are gone before the notices.
        Connection::Remains remains = connection->end();
        links = std::move(remains.links);
    }
    // Follows end(), as TransactionTable::begin() relies on that order. The separate code lets a
    // caller tell being turned away from a peer that has gone.
    mTransactions.failAll(*connection, connection->wasRefused() ? -ECONNREFUSED : DEAD_OBJECT);
    // Its descriptor and place are free again.
    if (mAcceptPaused) resumeAccepting();
    if (links.empty()) return;
    // The notices run on the pool because a recipient may make remote calls, which the I/O thread
    // has to refuse.
    mPool.post([links = std::move(links)] {
        for (const Connection::DeathLink& link : links) {
            // The link holds its recipient weakly: one released in the meantime gets no notice.
            sp<hidl_death_recipient> recipient = link.recipient.promote();
            if (recipient != nullptr) recipient->serviceDied(link.cookie, link.who);
        }
    });
}

// ---- entry points --------------------------------------------------------------------------

}  // namespace details

bool isServingOnReceipt() {
    return details::tOnReceipt;
}

void deferToPool() {
    // Ignored off the I/O thread's receipt path, so when the pool runs the method again the same
    // request changes nothing and the call completes.
    if (details::tOnReceipt) details::tDeferred = true;
}

namespace details {

status_t registerService(const sp<IBase>& service, const InterfaceInfo& info,
                         const std::string& instance) {
    return Transport::instance().registerService(service, info, instance);
}

sp<IBase> getService(const InterfaceInfo& info, const std::string& instance) {
    return Transport::instance().getService(info, instance);
}

}  // namespace details
}  // namespace hardware
}  // namespace android
