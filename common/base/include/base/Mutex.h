#pragma once

// A mutex, its scoped holder and a condition variable that clang's thread-safety analysis
// understands: members marked GUARDED_BY(mLock) may only be touched with mLock held, functions
// marked REQUIRES(mLock) only be called so (by custom, those whose names end in _l).
//
//     uvcbridge::Mutex mLock;
//     int mCount GUARDED_BY(mLock) = 0;
//
//     void bump() {
//         uvcbridge::MutexLocker locker(mLock);
//         ++mCount;
//         mChanged.notifyAll();
//     }
//     void waitForCount(int count) {
//         uvcbridge::MutexLocker locker(mLock);
//         mChanged.wait(locker, [&]() REQUIRES(mLock) { return mCount >= count; });
//     }

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <base/ThreadAnnotations.h>

namespace uvcbridge {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mMutex.lock(); }
    void unlock() RELEASE() { mMutex.unlock(); }
    bool tryLock() TRY_ACQUIRE(true) { return mMutex.try_lock(); }

private:
    friend class MutexLocker;
    std::mutex mMutex;
};

// Holds a Mutex from construction to destruction, and may let go of it and take it again
// between (unlock(), lock()).
class SCOPED_CAPABILITY MutexLocker {
public:
    explicit MutexLocker(Mutex& mutex) ACQUIRE(mutex) : mLock(mutex.mMutex) {}
    // Not held yet: lock() or tryLock() takes it.
    MutexLocker(Mutex& mutex, std::defer_lock_t) EXCLUDES(mutex)
        : mLock(mutex.mMutex, std::defer_lock) {}
    ~MutexLocker() RELEASE() = default;
    MutexLocker(const MutexLocker&) = delete;
    MutexLocker& operator=(const MutexLocker&) = delete;

    void lock() ACQUIRE() { mLock.lock(); }
    void unlock() RELEASE() { mLock.unlock(); }
    bool tryLock() TRY_ACQUIRE(true) { return mLock.try_lock(); }

private:
    friend class ConditionVariable;
    std::unique_lock<std::mutex> mLock;
};

// Waits with the locker's mutex released. The analysis cannot see that the mutex is held again
// when a predicate runs: a predicate that reads guarded members says so with REQUIRES.
class ConditionVariable {
public:
    void notifyOne() { mCondition.notify_one(); }
    void notifyAll() { mCondition.notify_all(); }

    void wait(MutexLocker& locker) NO_THREAD_SAFETY_ANALYSIS { mCondition.wait(locker.mLock); }
    template <typename Predicate>
    void wait(MutexLocker& locker, Predicate done) NO_THREAD_SAFETY_ANALYSIS {
        mCondition.wait(locker.mLock, done);
    }
    template <typename Clock, typename Duration>
    std::cv_status waitUntil(MutexLocker& locker,
                             const std::chrono::time_point<Clock, Duration>& deadline)
            NO_THREAD_SAFETY_ANALYSIS {
        return mCondition.wait_until(locker.mLock, deadline);
    }
    // False when the deadline passed with done() still false.
    template <typename Clock, typename Duration, typename Predicate>
    bool waitUntil(MutexLocker& locker, const std::chrono::time_point<Clock, Duration>& deadline,
                   Predicate done) NO_THREAD_SAFETY_ANALYSIS {
        return mCondition.wait_until(locker.mLock, deadline, done);
    }
    template <typename Rep, typename Period, typename Predicate>
    bool waitFor(MutexLocker& locker, const std::chrono::duration<Rep, Period>& timeout,
                 Predicate done) NO_THREAD_SAFETY_ANALYSIS {
        return mCondition.wait_for(locker.mLock, timeout, done);
    }

private:
    std::condition_variable mCondition;
};

}  // namespace uvcbridge
