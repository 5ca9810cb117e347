#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include <base/Mutex.h>

namespace android {
namespace hardware {
namespace details {

class Connection;

// One bound on the memory that all peers together make this process hold for them: their input
// being read, their output not yet read and their calls waiting to be served. Each peer has
// bounds of its own (Wire.h), but many peers at their bounds would still add up to more than a
// small device has. When a change takes the total past the budget, the peer holding most is
// dropped and its memory is written off at once, so that one peer is dropped for it, not many.
class MemoryBudget {
public:
    explicit MemoryBudget(size_t limit) : mLimit(limit) {}

    void add(Connection& connection) EXCLUDES(mLock);
    // The connection's memory grew or shrank by delta bytes. Any thread; may drop a connection
    // (this one too).
    void change(Connection& connection, int64_t delta) EXCLUDES(mLock);
    // The connection ended: whatever it held is given back.
    void remove(Connection& connection) EXCLUDES(mLock);
    // Whether a new peer would find the budget used up.
    bool exhausted() const EXCLUDES(mLock);
    size_t limit() const { return mLimit; }

private:
    const size_t mLimit;
    mutable uvcbridge::Mutex mLock;
    std::map<Connection*, int64_t> mHeld GUARDED_BY(mLock);  // only peers not dropped for it
    int64_t mTotal GUARDED_BY(mLock) = 0;
};

}  // namespace details
}  // namespace hardware
}  // namespace android
