/*
 * Matches replies and nested calls to the threads waiting for them, and records for each thread
 * which calls it is serving. A sender calls begin(), then wait() until it yields nothing, then
 * finish(); meanwhile complete(), deliverNested() and failAll() fill its entry under the table's
 * lock. The per-thread stack of served calls supplies the parent id by which a nested call finds
 * its waiting thread. The calling pid is kept apart from that stack, so it can be masked for a
 * while without losing the nesting.
 */
#include "Transactions.h"

#include <vector>

#include <unistd.h>

#include <hidl/HidlTransportSupport.h>

namespace android {
namespace hardware {
namespace details {

namespace {

// Same process on the other end: a nested call may come back on another connection to it.
bool samePeer(const Connection& a, const Connection& b) {
    // A pid of 0 or less matches nothing but the same connection, so two peers of unknown pid are
    // not taken for one.
    return &a == &b || (a.peerPid() > 0 && a.peerPid() == b.peerPid());
}

struct Serving {
    const Connection* connection;
    uint64_t transaction;
    bool oneway;
};

thread_local std::vector<Serving> tServing;
thread_local pid_t tCallingPid = 0;  // 0: the thread acts for this process

}  // namespace

QueuedCall QueuedCall::admit(const sp<Connection>& connection, const Message& call) {
    QueuedCall ticket;
    size_t bytes = call.payload.data().size();
    size_t fds = call.payload.fds().size();
    if (!connection->queueCall(bytes, fds)) return ticket;
    ticket.mConnection = connection;
    ticket.mBytes = bytes;
    ticket.mFds = fds;
    return ticket;
}

QueuedCall::QueuedCall(QueuedCall&& other) noexcept
    : mConnection(std::move(other.mConnection)), mBytes(other.mBytes), mFds(other.mFds) {
    // Without a connection the moved-from ticket's reset() does nothing, so a call is given back
    // once, not twice.
    other.mConnection.clear();
}

QueuedCall& QueuedCall::operator=(QueuedCall&& other) noexcept {
    if (this != &other) {
        reset();
        mConnection = std::move(other.mConnection);
        other.mConnection.clear();
        mBytes = other.mBytes;
        mFds = other.mFds;
    }
    return *this;
}

void QueuedCall::reset() {
    if (mConnection == nullptr) return;
    mConnection->unqueueCall(mBytes, mFds);
    mConnection.clear();
}

std::shared_ptr<TransactionTable::Pending> TransactionTable::begin(
        const sp<Connection>& connection) {
    // Connection::end() marks the connection ended before failAll() takes this lock: seen not
    // ended here, the transaction is in the table by the time failAll() looks.
    uvcbridge::MutexLocker guard(mLock);
    if (connection->hasEnded()) return nullptr;
    auto pending = std::make_shared<Pending>();
    pending->id = mNextId++;
    pending->connection = connection;
    mPending[pending->id] = pending;
    return pending;
}

std::optional<IncomingCall> TransactionTable::wait(Pending& pending,
                                                   std::chrono::steady_clock::time_point deadline) {
    uvcbridge::MutexLocker lock(mLock);
    bool woken = pending.wake.waitUntil(lock, deadline,
                                        [&] { return pending.done || !pending.nested.empty(); });
    // The deadline passed with neither a reply nor a nested call. Marking the entry done under the
    // same lock makes complete() turn away a reply that comes later.
    if (!woken) {
        pending.status = TIMED_OUT;
        pending.done = true;
    }
    // Done wins over nested calls still queued; finish() discards those.
    if (pending.done) return std::nullopt;
    IncomingCall call = std::move(pending.nested.front());
    pending.nested.pop_front();
    return call;
}

status_t TransactionTable::finish(Pending& pending, HwParcel& reply) {
    // Declared ahead of the guard and so destroyed after it: connections and tickets are let go
    // without mLock held.
    std::deque<IncomingCall> unserved;  // calls of a peer that is gone; dropped after the lock
    uvcbridge::MutexLocker guard(mLock);
    mPending.erase(pending.id);
    unserved.swap(pending.nested);
    if (pending.status == OK) reply = std::move(pending.reply.payload);
    return pending.status;
}

bool TransactionTable::complete(const Connection& connection, Message&& reply) {
    uvcbridge::MutexLocker guard(mLock);
    auto entry = mPending.find(reply.header.transaction);
    if (entry == mPending.end()) return false;
    Pending& pending = *entry->second;
    // The id alone is not enough: a reply counts only on the connection its call was sent on, and
    // only once.
    if (pending.connection.get() != &connection || pending.done) return false;
    pending.status = reply.header.code;
    pending.reply = std::move(reply);
    pending.done = true;
    pending.wake.notifyOne();
    return true;
}

bool TransactionTable::deliverNested(IncomingCall&& call) {
    uvcbridge::MutexLocker guard(mLock);
    auto entry = mPending.find(call.message.header.parent);
    if (entry == mPending.end()) return false;
    Pending& pending = *entry->second;
    // Unlike a reply, a nested call may arrive on another connection of the same process. When
    // refused it has not been moved from, so the caller can still post it.
    if (pending.done || !samePeer(*pending.connection, *call.connection)) return false;
    pending.nested.push_back(std::move(call));
    pending.wake.notifyOne();
    return true;
}

void TransactionTable::failAll(const Connection& connection, status_t status) {
    uvcbridge::MutexLocker guard(mLock);
    for (auto& entry : mPending) {
        Pending& pending = *entry.second;
        // Entries already done keep their status, so a reply that came before the end still
        // reaches its caller.
        if (pending.connection.get() != &connection || pending.done) continue;
        pending.status = status;
        pending.done = true;
        pending.wake.notifyOne();
    }
}

ServingScope::ServingScope(const Connection& connection, uint64_t transaction, bool oneway)
    : mOuterCaller(tCallingPid) {
    tServing.push_back(Serving{&connection, transaction, oneway});
    tCallingPid = connection.peerPid();
}

ServingScope::~ServingScope() {
    tServing.pop_back();
    tCallingPid = mOuterCaller;
}

size_t ServingScope::depth() {
    return tServing.size();
}

// Searches from the innermost call outwards: while serving 7 from A and inside it 9 from B, a call
// to A carries 7 and one to a third process carries 0. Ids start at 1, which leaves 0 free for
// "none".
uint64_t ServingScope::parentFor(const Connection& connection) {
    for (auto serving = tServing.rbegin(); serving != tServing.rend(); ++serving) {
        if (samePeer(*serving->connection, connection)) return serving->transaction;
    }
    return 0;
}

}  // namespace details
}  // namespace hardware
}  // namespace android

namespace android {
namespace hardware {

pid_t getCallingPid() {
    return details::tCallingPid != 0 ? details::tCallingPid : getpid();
}

pid_t getServedPid() {
    // Reads the stack and not tCallingPid, so a CallingIdentityScope does not change the answer.
    if (details::tServing.empty()) return getpid();
    const pid_t peer = details::tServing.back().connection->peerPid();
    return peer != 0 ? peer : getpid();
}

bool isServingOnewayCall() {
    return !details::tServing.empty() && details::tServing.back().oneway;
}

CallingIdentityScope::CallingIdentityScope() : mOuterCaller(details::tCallingPid) {
    details::tCallingPid = 0;
}

CallingIdentityScope::~CallingIdentityScope() {
    details::tCallingPid = mOuterCaller;
}

}  // namespace hardware
}  // namespace android
