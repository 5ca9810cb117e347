#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <android/hidl/base/1.0/IBase.h>
#include <base/LogLimiter.h>
#include <hidl/HidlInterface.h>
#include <utils/RefBase.h>

#include "MemoryBudget.h"
#include "UniqueFd.h"
#include "Wire.h"

namespace android {
namespace hardware {
namespace details {

// One socket to a peer process and the object references that cross it: the objects of this
// process the peer holds (exports, by node id) and the peer's objects this process holds
// (imports, one proxy per node and interface), with the death links made on those proxies.
//
// Messages are read by the transport's I/O thread only; any thread may send. Sending never
// blocks: what the socket does not take at once waits in the connection's output, which the I/O
// thread writes as the peer reads, and a peer whose unread output passes its bound is dropped.
// The connection ends once, on the I/O thread, when the peer closes, dies or is dropped.
class Connection : public RefBase {
public:
    struct DeathLink {
        wp<hidl_death_recipient> recipient;
        uint64_t cookie;
        wp<IBase> who;
        uint64_t handle;
    };

    // What the connection held when it ended, released by whoever takes it.
    struct Remains {
        std::vector<sp<IBase>> exports;
        std::vector<DeathLink> links;
    };

    enum class ReadStatus { Message, WouldBlock, Closed, Malformed };

    // A message in the connection's input: the payload stays valid until the next receive().
    struct Incoming {
        MessageHeader header{};
        const uint8_t* payload = nullptr;
        std::vector<int> fds;  // owned by whoever takes the message
    };

    // The I/O thread watches socket in epoll under watchKey; the connection asks it for
    // writability while output waits. The memory it buffers counts toward budget, and the
    // lines that say why a peer was dropped go through dropLog; both outlive it.
    Connection(UniqueFd socket, int epoll, uint64_t watchKey, MemoryBudget& budget,
               uvcbridge::LogLimiter& dropLog);
    ~Connection() override;

    // The process on the other end of a Unix-domain socket, or 0.
    static pid_t peerPidOf(int fd);

    uint64_t watchKey() const { return mWatchKey; }
    int fd() const { return mFd; }
    pid_t peerPid() const { return mPeerPid; }
    // Dead: no more messages go out, and the connection is about to end, if it has not. Every
    // way a connection dies shuts its socket down, so the I/O thread always comes to end() it.
    bool isDead() const { return mDead; }
    bool hasEnded() const { return mEnded; }
    // How the calls on an ended connection fail.
    status_t endStatus() const { return mRefused ? -ECONNREFUSED : DEAD_OBJECT; }

    // Sends one message, or queues what the socket does not take. DEAD_OBJECT when the
    // connection is dead or dies of this message (the peer has closed, or is dropped for not
    // reading), -EMSGSIZE (logged) for a message beyond the limits, which leaves it alive.
    status_t send(const MessageHeader& header, const HwParcel& payload);
    // I/O thread, when the socket is writable: writes queued output.
    void flush();

    // Calls of the peer waiting to be served (on the pool or by a waiting thread) are bounded
    // in number, payload bytes and descriptors. False, and nothing counted, when one more call
    // would pass a bound; each counted call is given back once it is taken up (QueuedCall).
    bool queueCall(size_t bytes, size_t fds);
    void unqueueCall(size_t bytes, size_t fds);

    // Calls of the peer posted to the pool and not yet served: while there are any, its later
    // calls go there too, so that they are served in the order they came.
    void poolCallPosted() { ++mPoolCalls; }
    void poolCallServed() { --mPoolCalls; }
    bool hasPoolCalls() const { return mPoolCalls.load() > 0; }

    // I/O thread: one recvmsg, without blocking, of what has arrived into the input (which may
    // then hold several messages, or part of one). Message when bytes came.
    ReadStatus receive(const char** error);
    // I/O thread: the next whole message of the input; WouldBlock when its bytes are not all
    // here yet.
    ReadStatus nextMessage(Incoming& message, const char** error);

    // Objects of this process held by the peer. Each export counts one reference.
    uint64_t exportObject(const sp<IBase>& object, const InterfaceInfo& info);
    void withdraw(const std::vector<uint64_t>& nodes);  // exports of a message never sent
    bool release(uint64_t node, uint64_t count);        // false: the peer held no such references
    bool findExport(uint64_t node, sp<IBase>& object, const InterfaceInfo*& info) const;

    // Objects of the peer.
    sp<IBase> importObject(uint64_t handle, const InterfaceInfo& info);
    void proxyGone(ProxyBase& proxy);
    bool linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                     const wp<IBase>& who, uint64_t handle);
    bool unlinkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t handle);

    // Any thread: ends the connection because the peer misbehaved; logs the first reason only.
    void drop(const char* reason);
    // I/O thread: the peer refused this connection (a kRefusal message) with reason; its calls
    // fail with -ECONNREFUSED.
    void refused(const std::string& reason);
    bool wasRefused() const { return mRefused; }
    // I/O thread, once: closes the socket and hands over what the connection held.
    Remains end();

private:
    // Descriptors of a queued message, to go with the output byte at position.
    struct QueuedFds {
        size_t position;
        std::vector<UniqueFd> fds;
    };

    // Descriptors that came with one recvmsg, which read the input's bytes [begin, end). They
    // belong to the last message that starts among those bytes, since a sender's descriptors
    // go with its message's first byte and a read ends with the bytes they came with.
    struct ReceivedFds {
        size_t begin;
        size_t end;
        std::vector<int> fds;
    };

    // Makes room in the input for the message being read: moves it to the front and grows the
    // input with the bytes that have come, at most doubling, so that announcing costs nothing.
    void makeRoom();
    void closeReceivedFds();
    // mWriteLock held: writes queued output until the socket is full; the errno of a socket
    // error, else 0.
    int flush_l() REQUIRES(mWriteLock);
    void discardSent_l() REQUIRES(mWriteLock);
    void watchWritable_l(bool writable) REQUIRES(mWriteLock);
    static const char* checkHeader(const MessageHeader& header);
    void sendRelease(uint64_t handle, uint64_t count);

    // A send failed with errno error: the peer has closed, or the socket is broken (dropped).
    void socketFailed(int error);
    // The input's and the output's memory changed from before to after bytes.
    void charge(size_t before, size_t after);
    void shutdownSocket() EXCLUDES(mFdLock);

    const int mEpoll;
    const uint64_t mWatchKey;
    MemoryBudget& mBudget;
    uvcbridge::LogLimiter& mDropLog;
    std::atomic<bool> mRefused{false};
    pid_t mPeerPid = 0;
    std::atomic<bool> mDead{false};
    std::atomic<bool> mEnded{false};  // set by end(), before the calls on it are failed
    std::atomic<bool> mDropped{false};
    std::atomic<size_t> mPoolCalls{0};

    // The descriptor is shut down under mFdLock and closed under both locks; sends hold
    // mWriteLock, so a message goes out whole and never to a reused descriptor.
    int mFd;
    uvcbridge::Mutex mWriteLock;
    uvcbridge::Mutex mFdLock;

    // Output the socket has not taken yet, in order, mWriteLock held: the bytes from
    // mOutputSent on, and the descriptors of the messages among them.
    std::vector<uint8_t> mOutput GUARDED_BY(mWriteLock);
    size_t mOutputSent GUARDED_BY(mWriteLock) = 0;
    std::deque<QueuedFds> mOutputFds GUARDED_BY(mWriteLock);
    size_t mOutputFdCount GUARDED_BY(mWriteLock) = 0;

    // Read state, I/O thread only: the received bytes not yet taken are [mInBegin, mInEnd) of
    // mIn, which keeps its memory for the next messages.
    std::vector<uint8_t> mIn;
    size_t mInBegin = 0;
    size_t mInEnd = 0;
    std::vector<ReceivedFds> mReceivedFds;  // owned until their message is taken
    size_t mReceivedFdCount = 0;

    struct Export {
        sp<IBase> object;
        const InterfaceInfo* info;
        uint64_t references;
    };
    struct Import {
        ProxyBase* proxy;
        wp<IBase> reference;
    };

    mutable uvcbridge::Mutex mLock;  // guards everything below
    uint64_t mNextNode GUARDED_BY(mLock) = 1;
    std::map<uint64_t, Export> mExports GUARDED_BY(mLock);
    std::map<std::pair<IBase*, const InterfaceInfo*>, uint64_t> mExportNodes GUARDED_BY(mLock);
    std::map<std::pair<uint64_t, const InterfaceInfo*>, Import> mImports GUARDED_BY(mLock);
    std::vector<DeathLink> mLinks GUARDED_BY(mLock);
    size_t mQueuedCalls GUARDED_BY(mLock) = 0;
    size_t mQueuedBytes GUARDED_BY(mLock) = 0;
    size_t mQueuedFds GUARDED_BY(mLock) = 0;
};

}  // namespace details
}  // namespace hardware
}  // namespace android
