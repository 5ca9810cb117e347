#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlInterface.h>
#include <hidl/TransportOptions.h>

#include "Connection.h"
#include "MemoryBudget.h"
#include "ThreadPool.h"
#include "Transactions.h"
#include "UniqueFd.h"

namespace android {
namespace hardware {
namespace details {

// The call time-out of the transport options (<hidl/TransportOptions.h>).
std::chrono::milliseconds callTimeout();

// The transport of this process: its registered services and their listening sockets, its
// connections, the I/O thread that reads all of them, the calls in flight and the thread pool.
//
// The I/O thread reads and routes: a reply wakes its caller, a nested call goes to the thread
// waiting on the call it serves, a top-level call and death notices go to the thread pool. It
// answers service lookups and reference releases itself, so these never wait for a busy pool.
// Calls of the methods an interface serves on receipt (the frame path) it serves itself, straight
// from the connection's input into parcels it keeps, so that they cost no hand-off and no
// allocation; such a method must not wait, and one that would defers to the pool. Objects whose
// last reference a peer drops are destroyed on it.
class Transport {
public:
    static Transport& instance();

    status_t registerService(const sp<IBase>& service, const InterfaceInfo& info,
                             const std::string& instance);
    sp<IBase> getService(const InterfaceInfo& info, const std::string& instance);

    // Sends a call to node target of connection and waits for its reply, serving the calls
    // the peer makes back into this thread meanwhile.
    status_t transact(const sp<Connection>& connection, uint64_t target, uint32_t code,
                      HwParcel& request, HwParcel& reply);
    // Sends a one-way call to node target of connection; nothing answers it.
    status_t sendOneway(const sp<Connection>& connection, uint64_t target, uint32_t code,
                        HwParcel& request);

    ThreadPool& threadPool() { return mPool; }

private:
    struct Registration {
        sp<IBase> object;
        const InterfaceInfo* info;
    };

    Transport();

    sp<Connection> connectTo(const TransportOptions& options, const std::string& socketName,
                             bool reuse);
    sp<IBase> lookUp(const sp<Connection>& connection, const InterfaceInfo& info,
                     const std::string& instance, status_t& status);

    // I/O thread.
    void ioLoop();
    bool watch_l(int fd, uint64_t key) REQUIRES(mLock);
    void acceptFrom(int listener);
    // Why a new connection of process peer must be refused, or null.
    const char* refusalReason_l(pid_t peer, const TransportOptions& options, char* text,
                                size_t size) REQUIRES(mLock);
    void refuse(UniqueFd socket, pid_t peer, const char* reason);
    // Accepting stops until `until` or until a connection ends, whichever comes first.
    void pauseAccepting_l(const char* reason, std::chrono::steady_clock::time_point until)
            REQUIRES(mLock);
    void resumeAccepting();
    void setListening_l(uint64_t key, int fd, bool listening) REQUIRES(mLock);
    int acceptPauseLeft() const;  // epoll_wait's time-out: ms until accepting resumes, or -1
    void readFrom(const sp<Connection>& connection);
    const char* route(const sp<Connection>& connection, Connection::Incoming& incoming);
    const char* serveOnReceipt(const sp<Connection>& connection, Connection::Incoming& incoming,
                               IBase& object, const InterfaceInfo& info);
    const char* postToPool(const sp<Connection>& connection, Message&& message);
    void post(IncomingCall&& call);
    const char* answerLookup(const sp<Connection>& connection, Message& call);
    void endConnection(const sp<Connection>& connection);

    // Pool or waiting thread.
    void serveCall(const sp<Connection>& connection, Message& call);

    // Any serving thread: the reply to a call (none to a one-way call).
    void answer(const sp<Connection>& connection, const MessageHeader& call, status_t callStatus,
                HwParcel& results);
    static const char* dispatchError(DispatchResult dispatched);

    uvcbridge::Mutex mLock;                                             // guards the maps
    std::map<std::string, Registration> mServices GUARDED_BY(mLock);    // by "interface/instance"
    std::set<std::string> mListening GUARDED_BY(mLock);                 // socket paths listened on
    std::map<uint64_t, UniqueFd> mListeners GUARDED_BY(mLock);          // by watch key
    std::map<uint64_t, sp<Connection>> mConnections GUARDED_BY(mLock);  // by watch key
    std::map<std::string, sp<Connection>> mServiceConnections GUARDED_BY(mLock);  // by socket path
    uint64_t mNextWatchKey GUARDED_BY(mLock) = 1;

    UniqueFd mEpoll;
    std::thread::id mIoThreadId;
    MemoryBudget mBudget;
    uvcbridge::LogLimiter mDropLog;     // "Dropping peer PID: reason"
    uvcbridge::LogLimiter mRefusalLog;  // "Refusing a connection of process PID: reason"

    // Accepting, I/O thread only (changed under mLock). Troubled: paused since the last
    // connection accepted, which logs once.
    bool mAcceptPaused = false;
    bool mAcceptTroubled = false;
    std::chrono::steady_clock::time_point mAcceptResume;

    // The arguments and results of calls served on receipt, I/O thread only.
    HwParcel mReceiptArgs;
    HwParcel mReceiptResults;

    TransactionTable mTransactions;
    ThreadPool mPool;
};

}  // namespace details
}  // namespace hardware
}  // namespace android
