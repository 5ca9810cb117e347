/*
 * Keeps a byte count for each connection and their sum, and drops the largest holder when growth
 * takes the sum past the limit. A connection must be added before its changes count, and once its
 * entry is erased later changes are ignored.
 */
#include "MemoryBudget.h"

#include <algorithm>

#include "Connection.h"

namespace android {
namespace hardware {
namespace details {

void MemoryBudget::add(Connection& connection) {
    uvcbridge::MutexLocker locker(mLock);
    mHeld.emplace(&connection, 0);
}

void MemoryBudget::change(Connection& connection, int64_t delta) {
    uvcbridge::MutexLocker locker(mLock);
    auto entry = mHeld.find(&connection);
    if (entry == mHeld.end()) return;  // written off already
    entry->second += delta;
    mTotal += delta;
    // Only growth drops a peer. With a limit of 100 and peers at 60 and 30, growth of 20 in the
    // second makes 110: the first is dropped and 50 remain.
    while (delta > 0 && mTotal > static_cast<int64_t>(mLimit) && !mHeld.empty()) {
        auto largest =
                std::max_element(mHeld.begin(), mHeld.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
        mTotal -= largest->second;
        Connection* dropped = largest->first;
        mHeld.erase(largest);
        // A leaf lock only: safe under mLock whatever the caller holds of its own connection.
        dropped->drop("holding the most memory when all peers together passed the budget");
    }
}

void MemoryBudget::remove(Connection& connection) {
    uvcbridge::MutexLocker locker(mLock);
    auto entry = mHeld.find(&connection);
    if (entry == mHeld.end()) return;
    mTotal -= entry->second;
    mHeld.erase(entry);
}

bool MemoryBudget::exhausted() const {
    uvcbridge::MutexLocker locker(mLock);
    return mTotal >= static_cast<int64_t>(mLimit);
}

}  // namespace details
}  // namespace hardware
}  // namespace android
