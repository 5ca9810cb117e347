#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include <base/Mutex.h>

#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include "Connection.h"
#include "Wire.h"

namespace android {
namespace hardware {
namespace details {

// Counts one call toward its peer's bound of queued calls until it is taken up or dropped.
class QueuedCall {
public:
    QueuedCall() = default;
    // Counts call; an empty ticket when the peer has too many calls waiting already.
    static QueuedCall admit(const sp<Connection>& connection, const Message& call);
    ~QueuedCall() { reset(); }
    QueuedCall(QueuedCall&& other) noexcept;
    QueuedCall& operator=(QueuedCall&& other) noexcept;
    QueuedCall(const QueuedCall&) = delete;
    QueuedCall& operator=(const QueuedCall&) = delete;

    bool admitted() const { return mConnection != nullptr; }
    void reset();

private:
    sp<Connection> mConnection;
    size_t mBytes = 0;
    size_t mFds = 0;
};

// A call that came in from a peer, with the connection it came on.
struct IncomingCall {
    sp<Connection> connection;
    Message message;
    QueuedCall queued;
};

// The calls this process has sent and waits on. While a thread waits, the calls the callee makes
// back into this process on behalf of that call are handed to the waiting thread, which serves
// them; replies are matched to their call by transaction id.
class TransactionTable {
public:
    // Its fields other than id and connection are the table's, guarded by its mLock (which the
    // analysis cannot name from here).
    struct Pending {
        uint64_t id;
        sp<Connection> connection;
        bool done = false;
        status_t status = OK;
        Message reply;
        std::deque<IncomingCall> nested;
        uvcbridge::ConditionVariable wake;
    };

    // A new transaction on connection; null once the connection has ended. A transaction
    // begun ends with its reply or with the connection (failAll), which every dead connection
    // comes to: so it is begun even on a dead connection that has not ended yet.
    std::shared_ptr<Pending> begin(const sp<Connection>& connection);
    // Waits for the reply or for a nested call; gives the nested call, or nothing once done.
    // Past deadline the transaction is done with TIMED_OUT.
    std::optional<IncomingCall> wait(Pending& pending,
                                     std::chrono::steady_clock::time_point deadline);
    // Removes the transaction; gives its status and, on success, the reply payload.
    status_t finish(Pending& pending, HwParcel& reply);

    // I/O thread. False when no call waits for this reply or call.
    bool complete(const Connection& connection, Message&& reply);
    bool deliverNested(IncomingCall&& call);
    // Fails every call waiting on connection with status (DEAD_OBJECT, or -ECONNREFUSED when
    // the peer refused the connection).
    void failAll(const Connection& connection, status_t status);

private:
    uvcbridge::Mutex mLock;
    uint64_t mNextId GUARDED_BY(mLock) = 1;
    std::map<uint64_t, std::shared_ptr<Pending>> mPending GUARDED_BY(mLock);
};

// Marks the calling thread as serving one incoming call for as long as it lives. A call the
// thread makes meanwhile to the same peer is sent on behalf of the innermost such call, and the
// peer is the thread's calling process (getCallingPid()).
class ServingScope {
public:
    // oneway: the call is one-way, nobody receives its results.
    ServingScope(const Connection& connection, uint64_t transaction, bool oneway);
    ~ServingScope();

    ServingScope(const ServingScope&) = delete;
    ServingScope& operator=(const ServingScope&) = delete;

    // The peer's transaction on whose behalf a call on connection is made, or 0.
    static uint64_t parentFor(const Connection& connection);
    // How many calls the calling thread is serving, one inside the other.
    static size_t depth();

private:
    pid_t mOuterCaller;
};

}  // namespace details
}  // namespace hardware
}  // namespace android
