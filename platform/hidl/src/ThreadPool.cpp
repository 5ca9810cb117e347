/*
 * Runs posted work on detached threads that share one locked queue. A thread takes the front item
 * under the lock but runs it after releasing it, so work may itself post more.
 */
#include "ThreadPool.h"

#include <thread>

#include <pthread.h>

namespace android {
namespace hardware {
namespace details {

void ThreadPool::configure(size_t maxThreads, bool callerWillJoin) {
    size_t background;
    {
        uvcbridge::MutexLocker guard(mLock);
        if (mConfigured) return;
        mConfigured = true;
        // With maxThreads 4 a caller that will join leaves 3 to start; 0 stays 0 instead of
        // wrapping around.
        background = callerWillJoin && maxThreads > 0 ? maxThreads - 1 : maxThreads;
    }
    for (size_t i = 0; i < background; ++i) {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "hidl_pool");
            serve();
        }).detach();
    }
}

void ThreadPool::join() {
    // Has no effect on a pool already configured.
    configure(1, true);
    serve();
}

void ThreadPool::post(std::function<void()> work) {
    uvcbridge::MutexLocker guard(mLock);
    mWork.push_back(std::move(work));
    mWorkPosted.notifyOne();
}

void ThreadPool::serve() {
    while (true) {
        std::function<void()> work;
        {
            uvcbridge::MutexLocker lock(mLock);
            mWorkPosted.wait(lock, [this]() REQUIRES(mLock) { return !mWork.empty(); });
            work = std::move(mWork.front());
            mWork.pop_front();
        }
        work();
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android
