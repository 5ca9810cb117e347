#pragma once

#include <cstddef>
#include <deque>
#include <functional>

#include <base/Mutex.h>

namespace android {
namespace hardware {
namespace details {

// The threads that serve incoming top-level calls and deliver death notices, in arrival order.
// Each pool thread takes one piece of work at a time; with one thread, work is served one at a
// time. Work posted while no pool thread exists waits for one.
class ThreadPool {
public:
    // The first call decides: maxThreads threads in all, the caller among them when
    // callerWillJoin (it becomes one by join()); the others start now, in the background.
    void configure(size_t maxThreads, bool callerWillJoin);
    // Serves on the calling thread; never returns.
    [[noreturn]] void join();
    void post(std::function<void()> work);

private:
    [[noreturn]] void serve();

    uvcbridge::Mutex mLock;
    uvcbridge::ConditionVariable mWorkPosted;
    std::deque<std::function<void()>> mWork GUARDED_BY(mLock);
    bool mConfigured GUARDED_BY(mLock) = false;
};

}  // namespace details
}  // namespace hardware
}  // namespace android
