// Compiled by the tests, never linked: a member guarded by a mutex, read with the mutex held
// and, with READ_WITHOUT_LOCK, without it, which clang's -Werror=thread-safety must refuse.

#include <base/Mutex.h>

class Counter {
public:
    int read() {
#ifdef READ_WITHOUT_LOCK
        return mCount;
#else
        uvcbridge::MutexLocker locker(mLock);
        return mCount;
#endif
    }

private:
    uvcbridge::Mutex mLock;
    int mCount GUARDED_BY(mLock) = 0;
};

int readCounter(Counter& counter) {
    return counter.read();
}
