// Runs one socket connection: it frames and queues outgoing messages, reassembles incoming ones
// with their descriptors, and counts the references to exported and imported objects. send()
// writes directly and leaves what does not fit to flush(); receive() fills the input buffer, from
// which nextMessage() cuts whole messages. drop(), socketFailed() and refused() mark the
// connection dead and shut the socket down, while end() frees its state. mLock guards object
// tables, death links and call counts, mWriteLock the output, mFdLock the closing of the socket.
// Input has no lock, so its methods must not run concurrently.
#define LOG_TAG "HidlTransport"

#include "Connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <log/log.h>

namespace android {
namespace hardware {
namespace details {

namespace {

struct ReleasePayload {
    uint64_t node;
    uint64_t count;
};

// Writes what the socket takes now of a header (if any), then data, with fds on the first byte.
// The bytes written (0 when the socket is full), or -errno on a socket error.
ssize_t sendParts(int socket, const MessageHeader* header, const void* data, size_t size,
                  const int* fds, size_t fdCount) {
    iovec parts[2];
    int count = 0;
    if (header != nullptr) parts[count++] = {const_cast<MessageHeader*>(header), sizeof(*header)};
    if (size > 0) parts[count++] = {const_cast<void*>(data), size};
    // Room for kMaxFds descriptors; a larger fdCount would write past the end, which is why send()
    // checks the count first.
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxFds * sizeof(int))];
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    if (fdCount > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(fdCount * sizeof(int));
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        // The length leaves out the trailing padding that CMSG_SPACE includes: on 64-bit Linux one
        // descriptor gives 20 here and 24 in msg_controllen.
        rights->cmsg_len = CMSG_LEN(fdCount * sizeof(int));
        memcpy(CMSG_DATA(rights), fds, fdCount * sizeof(int));
    }
    while (true) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE, and MSG_DONTWAIT keeps
        // a slow peer from blocking the caller, which holds mWriteLock.
        ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return sent;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
    }
}

}  // namespace

// The kernel recorded these credentials when the connection was made. 0 means they could not be
// read.
pid_t Connection::peerPidOf(int fd) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return 0;
    return credentials.pid;
}

Connection::Connection(UniqueFd socket, int epoll, uint64_t watchKey, MemoryBudget& budget,
                       uvcbridge::LogLimiter& dropLog)
    : mEpoll(epoll),
      mWatchKey(watchKey),
      mBudget(budget),
      mDropLog(dropLog),
      mFd(socket.release()) {
    mPeerPid = peerPidOf(mFd);
    mBudget.add(*this);
}

// After end() the socket is -1 and no received descriptors are left, so nothing is closed twice.
Connection::~Connection() {
    mBudget.remove(*this);
    closeReceivedFds();
    if (mFd >= 0) ::close(mFd);
}

void Connection::charge(size_t before, size_t after) {
    // Both sizes are cast before subtracting, because a shrinking buffer must give a negative
    // change: 8192 to 4096 is -4096, not a huge unsigned number.
    if (before != after)
        mBudget.change(*this, static_cast<int64_t>(after) - static_cast<int64_t>(before));
}

// OK means written or queued, not that the peer has read it. -EMSGSIZE leaves the connection
// usable with nothing sent; DEAD_OBJECT means it is over. Runs under mWriteLock, so messages of
// several threads do not mix.
status_t Connection::send(const MessageHeader& header, const HwParcel& payload) {
    const std::vector<uint8_t>& data = payload.data();
    const std::vector<int>& fds = payload.fds();
    if (data.size() > kMaxPayload || fds.size() > kMaxFds) {
        ALOGE("Message of %zu bytes and %zu descriptors exceeds the limit of %u and %u",
              data.size(), fds.size(), kMaxPayload, kMaxFds);
        return -EMSGSIZE;
    }
    MessageHeader head = header;
    head.payloadSize = static_cast<uint32_t>(data.size());
    head.fdCount = static_cast<uint32_t>(fds.size());
    const size_t total = sizeof(head) + data.size();

    uvcbridge::MutexLocker guard(mWriteLock);
    if (mDead) return DEAD_OBJECT;
    const size_t heldBefore = mOutput.capacity();
    size_t written = 0;
    // While older bytes wait, a direct write would land in the middle of an earlier message, so
    // this one has to queue behind them.
    if (mOutputSent == mOutput.size()) {
        // The usual case: the socket takes the whole message at once.
        ssize_t sent = sendParts(mFd, &head, data.data(), data.size(), fds.data(), fds.size());
        if (sent < 0) {
            socketFailed(static_cast<int>(-sent));
            return DEAD_OBJECT;
        }
        written = static_cast<size_t>(sent);
        if (written == total) return OK;
    }

    // The rest waits, after whatever waits already.
    if (written == 0 && !fds.empty()) {
        // Once a byte has been written the descriptors have gone with it, and queueing them would
        // send them twice. The position is where the header's first byte will be put. Duplicates
        // are kept because the parcel closes its own when it goes.
        QueuedFds queued{mOutput.size(), {}};
        for (int fd : fds) {
            UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
            if (!copy.valid()) {
                drop("cannot keep descriptors for it");
                return DEAD_OBJECT;
            }
            queued.fds.push_back(std::move(copy));
        }
        mOutputFdCount += queued.fds.size();
        mOutputFds.push_back(std::move(queued));
    }
    const uint8_t* headBytes = reinterpret_cast<const uint8_t*>(&head);
    if (written < sizeof(head)) {
        mOutput.insert(mOutput.end(), headBytes + written, headBytes + sizeof(head));
    }
    // If the socket took the header and 100 bytes more, the first 100 data bytes are skipped; if
    // it took only part of the header, this is 0 and all the data is queued.
    size_t dataWritten = written > sizeof(head) ? written - sizeof(head) : 0;
    mOutput.insert(mOutput.end(), data.begin() + static_cast<ptrdiff_t>(dataWritten), data.end());
    // Capacity is charged rather than size, as the vector may allocate more than it holds.
    charge(heldBefore, mOutput.capacity());
    if (mDead) return DEAD_OBJECT;  // dropped to keep within the memory budget
    if (mOutput.size() - mOutputSent > kMaxOutputBytes || mOutputFdCount > kMaxOutputFds) {
        drop("not reading its messages");
        return DEAD_OBJECT;
    }
    watchWritable_l(true);
    return OK;
}

void Connection::flush() {
    uvcbridge::MutexLocker guard(mWriteLock);
    if (mDead) return;
    const int error = flush_l();
    // Runs on failure too, so that the positions and the memory charge match what was sent before
    // the error.
    discardSent_l();
    if (error != 0) {
        socketFailed(error);
        return;
    }
    if (mOutputSent == mOutput.size()) watchWritable_l(false);
}

// Each write ends where the next queued descriptors begin, so that they go with their byte.
int Connection::flush_l() {
    while (mOutputSent < mOutput.size()) {
        // With 300 bytes queued and descriptors at position 100, the first write covers bytes 0 to
        // 99 without descriptors, and the second starts at 100 and carries them. Positions
        // strictly increase, since each message queues at least one header byte, so a write is not
        // empty and a result of 0 can only mean a full socket.
        size_t end = mOutput.size();
        const QueuedFds* attached = nullptr;
        auto next = mOutputFds.begin();
        if (next != mOutputFds.end() && next->position == mOutputSent) attached = &*next++;
        if (next != mOutputFds.end()) end = next->position;

        int fds[kMaxFds];
        size_t fdCount = 0;
        if (attached != nullptr) {
            for (const UniqueFd& fd : attached->fds) fds[fdCount++] = fd.get();
        }
        size_t wanted = end - mOutputSent;
        ssize_t sent = sendParts(mFd, nullptr, mOutput.data() + mOutputSent, wanted, fds, fdCount);
        if (sent < 0) return static_cast<int>(-sent);
        if (sent == 0) return 0;  // full
        // Descriptors travel with the first byte, so even a partial write has delivered them;
        // keeping the entry would stop the next pass from finding its position.
        if (attached != nullptr) {
            mOutputFdCount -= fdCount;
            mOutputFds.pop_front();  // the peer has its own copies now
        }
        mOutputSent += static_cast<size_t>(sent);
        if (static_cast<size_t>(sent) < wanted) return 0;
    }
    return 0;
}

// Gives back the memory of what has gone out once it is most of the buffer.
void Connection::discardSent_l() {
    constexpr size_t kKeptCapacity = 64 * 1024;
    const size_t heldBefore = mOutput.capacity();
    if (mOutputSent == mOutput.size()) {
        mOutput.clear();
        mOutputSent = 0;
        if (mOutput.capacity() > kKeptCapacity) std::vector<uint8_t>().swap(mOutput);
        charge(heldBefore, mOutput.capacity());
        return;
    }
    // Moving waits until at least 64 KiB and half the buffer have gone, so no more bytes are moved
    // than were sent. Of 200000 bytes, 70000 sent changes nothing, while 120000 sent moves the
    // other 80000 to the front, and descriptors queued at 150000 are then at 30000.
    if (mOutputSent < kKeptCapacity || mOutputSent < mOutput.size() / 2) return;
    mOutput.erase(mOutput.begin(), mOutput.begin() + static_cast<ptrdiff_t>(mOutputSent));
    mOutput.shrink_to_fit();
    charge(heldBefore, mOutput.capacity());
    for (QueuedFds& queued : mOutputFds) queued.position -= mOutputSent;
    mOutputSent = 0;
}

void Connection::watchWritable_l(bool writable) {
    epoll_event event{};
    // The watch is level-triggered: EPOLLOUT left on with nothing to send would wake the poller
    // again and again. EPOLL_CTL_MOD replaces the whole event, so the key has to be given again.
    event.events = writable ? EPOLLIN | EPOLLOUT : EPOLLIN;
    event.data.u64 = mWatchKey;
    epoll_ctl(mEpoll, EPOLL_CTL_MOD, mFd, &event);
}

// Makes a single read and records which byte range its descriptors came with. Message only means
// that bytes arrived; nextMessage() decides whether they complete a message.
Connection::ReadStatus Connection::receive(const char** error) {
    *error = nullptr;
    // Leaves at least one free byte. A read into an empty range would return 0 and look like a
    // closed peer.
    makeRoom();
    iovec part = {mIn.data() + mInEnd, mIn.size() - mInEnd};
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxFds * sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);

    ssize_t received;
    do {
        received = recvmsg(mFd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received == 0) return ReadStatus::Closed;
    if (received < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadStatus::WouldBlock
                                                       : ReadStatus::Closed;
    }

    ReceivedFds came{mInEnd, mInEnd + static_cast<size_t>(received), {}};
    mInEnd = came.end;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The inverse of the computation in sendParts(): a length of 20 with a 16-byte header is
        // one descriptor.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char* data = CMSG_DATA(c);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, data + i * sizeof(int), sizeof(int));
            came.fds.push_back(fd);
        }
    }
    if (!came.fds.empty()) {
        // Stored before the limit is checked, so that closeReceivedFds() finds and closes them
        // when the read is refused.
        mReceivedFdCount += came.fds.size();
        mReceivedFds.push_back(std::move(came));
    }
    if ((message.msg_flags & MSG_CTRUNC) != 0 || mReceivedFdCount > kMaxFds) {
        *error = "too many descriptors";
        return ReadStatus::Malformed;
    }
    return ReadStatus::Message;
}

const char* Connection::checkHeader(const MessageHeader& header) {
    if (header.type != kCall && header.type != kReply && header.type != kRelease &&
        header.type != kOneway && header.type != kRefusal) {
        return "unknown message type";
    }
    if (header.payloadSize > kMaxPayload) return "message too large";
    if (header.fdCount > kMaxFds) return "too many descriptors";
    return nullptr;
}

// Call it until it returns WouldBlock, as one read may hold several messages. The payload points
// into the input buffer and is valid only until the next receive() or end(); the descriptors in
// message.fds pass to the caller.
Connection::ReadStatus Connection::nextMessage(Incoming& message, const char** error) {
    *error = nullptr;
    const size_t begin = mInBegin;
    if (mInEnd - begin < sizeof(MessageHeader)) return ReadStatus::WouldBlock;
    memcpy(&message.header, mIn.data() + begin, sizeof(MessageHeader));
    // Checked before the payload size is used, so an oversized message is refused by its header
    // instead of being collected first.
    if ((*error = checkHeader(message.header)) != nullptr) return ReadStatus::Malformed;
    const size_t end = begin + sizeof(MessageHeader) + message.header.payloadSize;
    if (mInEnd < end) return ReadStatus::WouldBlock;

    // Descriptors that came among this message's bytes belong to it when it started in their
    // read and is the last message to start there; those that came mid-message belong to none.
    message.fds.clear();
    bool unexpected = false;
    for (auto came = mReceivedFds.begin(); came != mReceivedFds.end();) {
        // Take messages at bytes 0 to 39 and 40 to 79. Descriptors from a read of 0 to 59 are left
        // alone by the first, since the read ends beyond it, and go to the second. Descriptors
        // from a read of 50 to 69 began inside the second message and are closed as unexpected.
        if (came->begin <= begin && begin < came->end && came->end <= end) {
            message.fds.insert(message.fds.end(), came->fds.begin(), came->fds.end());
        } else if (begin < came->begin && came->end <= end) {
            unexpected = true;
            for (int fd : came->fds) ::close(fd);
        } else {
            ++came;  // a later message's
            continue;
        }
        mReceivedFdCount -= came->fds.size();
        came = mReceivedFds.erase(came);
    }
    message.payload = mIn.data() + begin + sizeof(MessageHeader);
    mInBegin = end;
    if (unexpected || message.fds.size() > message.header.fdCount) {
        *error = "unexpected descriptor";
    } else if (message.fds.size() < message.header.fdCount) {
        *error = "descriptor missing";
    }
    if (*error != nullptr) {
        for (int fd : message.fds) ::close(fd);
        message.fds.clear();
        return ReadStatus::Malformed;
    }
    return ReadStatus::Message;
}

void Connection::makeRoom() {
    constexpr size_t kFirstChunk = 4096;
    constexpr size_t kKeptInput = 64 * 1024;  // what an idle connection keeps of a large message
    const size_t heldBefore = mIn.size();
    if (mInBegin == mInEnd && mIn.size() > kKeptInput) {
        std::vector<uint8_t>().swap(mIn);
        mInBegin = mInEnd = 0;
        charge(heldBefore, 0);
    }
    if (mInBegin > 0) {
        // Moving the unread bytes to the front shifts the recorded reads too. A read of 0 to 59
        // whose first 40 bytes are consumed becomes 0 to 19, its start held at 0. Its end cannot
        // go below zero, because reads that end within a consumed message have been removed
        // already.
        memmove(mIn.data(), mIn.data() + mInBegin, mInEnd - mInBegin);
        for (ReceivedFds& came : mReceivedFds) {
            came.begin -= std::min(came.begin, mInBegin);
            came.end -= mInBegin;
        }
        mInEnd -= mInBegin;
        mInBegin = 0;
    }
    if (mInEnd < mIn.size()) return;
    size_t needed = sizeof(MessageHeader);
    if (mInEnd >= sizeof(MessageHeader)) {
        MessageHeader header;
        memcpy(&header, mIn.data(), sizeof(header));
        needed += std::min(header.payloadSize, kMaxPayload);
    }
    const size_t grownFrom = mIn.size();
    // Growth at most doubles, so memory follows the bytes that really arrived and not the size a
    // header claims: a full 4096-byte buffer goes to 8192 even when 100000 are needed. The lower
    // bound covers the empty buffer, where doubling gives 0.
    mIn.resize(std::max(kFirstChunk, std::min(std::max(needed, mInEnd + 1), 2 * mIn.size())));
    charge(grownFrom, mIn.size());
}

void Connection::closeReceivedFds() {
    for (const ReceivedFds& came : mReceivedFds) {
        for (int fd : came.fds) ::close(fd);
    }
    mReceivedFds.clear();
    mReceivedFdCount = 0;
}

// The three limits are tested together and nothing is counted on refusal. Each success needs one
// unqueueCall() with the same numbers, or the counts and the budget drift.
bool Connection::queueCall(size_t bytes, size_t fds) {
    {
        uvcbridge::MutexLocker guard(mLock);
        if (mQueuedCalls + 1 > kMaxQueuedCalls || mQueuedBytes + bytes > kMaxQueuedCallBytes ||
            mQueuedFds + fds > kMaxQueuedCallFds) {
            return false;
        }
        ++mQueuedCalls;
        mQueuedBytes += bytes;
        mQueuedFds += fds;
    }
    charge(0, bytes);
    return true;
}

void Connection::unqueueCall(size_t bytes, size_t fds) {
    {
        uvcbridge::MutexLocker guard(mLock);
        --mQueuedCalls;
        mQueuedBytes -= bytes;
        mQueuedFds -= fds;
    }
    charge(bytes, 0);
}

// Each export of an object under the same interface adds a reference to one node, so sending it
// three times gives one id with three references. The table holds the object strongly until
// release() has taken them all back. Returns 0 on a dead connection.
uint64_t Connection::exportObject(const sp<IBase>& object, const InterfaceInfo& info) {
    uvcbridge::MutexLocker guard(mLock);
    if (mDead) return 0;
    auto key = std::make_pair(object.get(), &info);
    auto known = mExportNodes.find(key);
    if (known != mExportNodes.end()) {
        ++mExports[known->second].references;
        return known->second;
    }
    uint64_t node = mNextNode++;
    mExports[node] = Export{object, &info, 1};
    mExportNodes[key] = node;
    return node;
}

void Connection::withdraw(const std::vector<uint64_t>& nodes) {
    for (uint64_t node : nodes) release(node, 1);
}

// With three references, a release of 2 leaves one and a further 1 removes the node. A release of
// 4, of 0, or of an unknown node returns false and changes nothing.
bool Connection::release(uint64_t node, uint64_t count) {
    sp<IBase> dropped;  // released after the lock: its destructor may reach the transport
    uvcbridge::MutexLocker guard(mLock);
    auto entry = mExports.find(node);
    if (entry == mExports.end() || count == 0 || count > entry->second.references) return false;
    entry->second.references -= count;
    if (entry->second.references == 0) {
        dropped = std::move(entry->second.object);
        mExportNodes.erase(std::make_pair(dropped.get(), entry->second.info));
        mExports.erase(entry);
    }
    return true;
}

bool Connection::findExport(uint64_t node, sp<IBase>& object, const InterfaceInfo*& info) const {
    uvcbridge::MutexLocker guard(mLock);
    auto entry = mExports.find(node);
    if (entry == mExports.end()) return false;
    object = entry->second.object;
    info = entry->second.info;
    return true;
}

// Gives one live proxy per handle and interface and counts each further arrival on it, so that its
// end can return all the references at once.
sp<IBase> Connection::importObject(uint64_t handle, const InterfaceInfo& info) {
    uvcbridge::MutexLocker guard(mLock);
    auto key = std::make_pair(handle, &info);
    auto entry = mImports.find(key);
    if (entry != mImports.end()) {
        // A proxy on its way out (promotion fails) is replaced; it releases its own count.
        sp<IBase> existing = entry->second.reference.promote();
        if (existing != nullptr) {
            ++entry->second.proxy->mReceived;
            return existing;
        }
    }
    sp<IBase> proxy = info.makeProxy(sp<Connection>(this), handle);
    ProxyBase* base = dynamic_cast<ProxyBase*>(proxy.get());
    base->mInfo = &info;
    // A dead connection still gives a proxy, but does not record it, so the tables emptied by
    // end() stay empty.
    if (!mDead) mImports[key] = Import{base, proxy};
    return proxy;
}

// The entry may already belong to a replacement proxy, hence the comparison before erasing. The
// count is read under the lock that importObject() holds when it raises it, and the lock is
// released before sending.
void Connection::proxyGone(ProxyBase& proxy) {
    uint64_t count;
    {
        uvcbridge::MutexLocker guard(mLock);
        auto entry = mImports.find(std::make_pair(proxy.mHandle, proxy.mInfo));
        if (entry != mImports.end() && entry->second.proxy == &proxy) mImports.erase(entry);
        count = proxy.mReceived;
    }
    if (!mDead) sendRelease(proxy.mHandle, count);
}

void Connection::sendRelease(uint64_t handle, uint64_t count) {
    HwParcel payload(this);
    payload.writeRaw(ReleasePayload{handle, count});
    MessageHeader header{};
    header.type = kRelease;
    send(header, payload);
}

bool Connection::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                             const wp<IBase>& who, uint64_t handle) {
    if (recipient == nullptr) return false;
    uvcbridge::MutexLocker guard(mLock);
    // end() takes the links under the same lock after setting mDead, so a link is either refused
    // here or handed over there.
    if (mDead) return false;
    mLinks.push_back(DeathLink{recipient, cookie, who, handle});
    return true;
}

bool Connection::unlinkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t handle) {
    uvcbridge::MutexLocker guard(mLock);
    size_t before = mLinks.size();
    for (auto link = mLinks.begin(); link != mLinks.end();) {
        // Compares addresses without promoting the recipient, so one that is already being
        // destroyed can still be unlinked. All links with this recipient and handle go, whatever
        // their cookie.
        bool same = link->handle == handle && link->recipient.unsafe_get() == recipient.get();
        link = same ? mLinks.erase(link) : link + 1;
    }
    return mLinks.size() != before;
}

void Connection::shutdownSocket() {
    // Keeps end() from closing the socket in between, after which the number could belong to
    // another file.
    uvcbridge::MutexLocker guard(mFdLock);
    if (mFd >= 0) ::shutdown(mFd, SHUT_RDWR);
}

// May be called with mWriteLock held, as send() does, so it must not take that lock. It logs at
// the first call only and leaves freeing to end().
void Connection::drop(const char* reason) {
    if (!mDropped.exchange(true)) ALOGE_LIMITED(mDropLog, "Dropping peer %d: %s", mPeerPid, reason);
    mDead = true;
    shutdownSocket();
}

// A peer that closed (or stopped reading) is no misbehaviour: nothing is logged, and what it sent
// before, a refusal perhaps, is still read. Shutting the socket down here makes the I/O thread
// see its end even when the peer keeps its own end half open.
void Connection::socketFailed(int error) {
    if (error != EPIPE && error != ECONNRESET) {
        drop("socket error");
        return;
    }
    mDead = true;
    shutdownSocket();
}

void Connection::refused(const std::string& reason) {
    mRefused = true;
    // Shares the flag with drop(), so one connection logs either a drop or a refusal, not both.
    if (!mDropped.exchange(true)) {
        ALOGE_LIMITED(mDropLog, "Refused by process %d: %s", mPeerPid, reason.c_str());
    }
    mDead = true;
    shutdownSocket();
}

// The exported objects and death links are handed to the caller instead of being released here,
// because their destructors or callbacks may call back into the connection and would wait for
// mLock.
Connection::Remains Connection::end() {
    Remains remains;
    {
        uvcbridge::MutexLocker guard(mLock);
        mDead = true;
        mEnded = true;
        for (auto& entry : mExports) remains.exports.push_back(std::move(entry.second.object));
        mExports.clear();
        mExportNodes.clear();
        mImports.clear();
        remains.links = std::move(mLinks);
        mLinks.clear();
    }
    closeReceivedFds();
    shutdownSocket();
    mBudget.remove(*this);
    std::vector<uint8_t>().swap(mIn);
    mInBegin = mInEnd = 0;
    // Taken in the same order as in send(), which can reach shutdownSocket() while holding
    // mWriteLock; the reverse order could deadlock. With both held, no write or shutdown is using
    // the socket when it is closed.
    uvcbridge::MutexLocker writeGuard(mWriteLock);
    uvcbridge::MutexLocker fdGuard(mFdLock);
    std::vector<uint8_t>().swap(mOutput);
    mOutputSent = 0;
    mOutputFds.clear();
    mOutputFdCount = 0;
    ::close(mFd);
    mFd = -1;
    return remains;
}

}  // namespace details
}  // namespace hardware
}  // namespace android
