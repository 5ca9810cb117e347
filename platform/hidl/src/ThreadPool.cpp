#include "ThreadPool.h"

#include <thread>

#include <pthread.h>

namespace android {
namespace hardware {
namespace details {

void ThreadPool::configure(size_t maxThreads, bool callerWillJoin) {
    size_t background;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mConfigured) return;
        mConfigured = true;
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
    configure(1, true);
    serve();
}

void ThreadPool::post(std::function<void()> work) {
    std::lock_guard<std::mutex> guard(mLock);
    mWork.push_back(std::move(work));
    mWorkPosted.notify_one();
}

void ThreadPool::serve() {
    while (true) {
        std::function<void()> work;
        {
            std::unique_lock<std::mutex> lock(mLock);
            mWorkPosted.wait(lock, [this] { return !mWork.empty(); });
            work = std::move(mWork.front());
            mWork.pop_front();
        }
        work();
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android
