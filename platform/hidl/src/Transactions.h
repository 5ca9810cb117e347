#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include "Connection.h"
#include "Wire.h"

namespace android {
namespace hardware {
namespace details {

// A call that came in from a peer, with the connection it came on.
struct IncomingCall {
    sp<Connection> connection;
    Message message;
};

// The calls this process has sent and waits on. While a thread waits, the calls the callee makes
// back into this process on behalf of that call are handed to the waiting thread, which serves
// them; replies are matched to their call by transaction id.
class TransactionTable {
public:
    struct Pending {
        uint64_t id;
        sp<Connection> connection;
        bool done = false;
        status_t status = OK;
        Message reply;
        std::deque<IncomingCall> nested;
        std::condition_variable wake;
    };

    // A new transaction on connection; null once the connection has ended.
    std::shared_ptr<Pending> begin(const sp<Connection>& connection);
    // Waits for the reply or for a nested call; gives the nested call, or nothing once done.
    std::optional<IncomingCall> wait(Pending& pending);
    // Removes the transaction; gives its status and, on success, the reply payload.
    status_t finish(Pending& pending, HwParcel& reply);

    // I/O thread. False when no call waits for this reply or call.
    bool complete(const Connection& connection, Message&& reply);
    bool deliverNested(const sp<Connection>& connection, Message&& call);
    // Fails every call waiting on connection with DEAD_OBJECT.
    void failAll(const Connection& connection);

private:
    std::mutex mLock;
    uint64_t mNextId = 1;
    std::map<uint64_t, std::shared_ptr<Pending>> mPending;
};

// Marks the calling thread as serving one incoming call for as long as it lives. A call the
// thread makes meanwhile to the same peer is sent on behalf of the innermost such call.
class ServingScope {
public:
    ServingScope(const Connection& connection, uint64_t transaction);
    ~ServingScope();

    ServingScope(const ServingScope&) = delete;
    ServingScope& operator=(const ServingScope&) = delete;

    // The peer's transaction on whose behalf a call on connection is made, or 0.
    static uint64_t parentFor(const Connection& connection);
};

}  // namespace details
}  // namespace hardware
}  // namespace android
