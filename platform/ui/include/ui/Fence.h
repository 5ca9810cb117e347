#pragma once

// A fence is the file descriptor of a synchronisation point (a Linux
// sync_file); the Fence owns it and closes it when the last reference goes.
// Nothing in this system waits on a fence: fences are only carried and merged.

#include <utils/LightRefBase.h>
#include <utils/String8.h>
#include <utils/StrongPointer.h>

namespace android {

class Fence : public LightRefBase<Fence> {
public:
    // A fence with no descriptor: already signalled.
    static const sp<Fence> NO_FENCE;

    Fence() = default;
    // Takes ownership of fenceFd (-1 for none).
    explicit Fence(int fenceFd);
    ~Fence();

    Fence(const Fence&) = delete;
    Fence& operator=(const Fence&) = delete;

    bool isValid() const { return mFenceFd >= 0; }
    int get() const { return mFenceFd; }
    int getFd() const { return mFenceFd; }

    // A new duplicate of the descriptor, owned by the caller; -1 without one.
    int dup() const;

    // A fence that signals when both have. Two sync_files are merged by the
    // kernel (SYNC_IOC_MERGE). With one invalid fence the result holds a
    // duplicate of the other, with two invalid ones it is NO_FENCE. Two valid
    // descriptors that are not both sync_files (pipes, eventfds) cannot be
    // merged; the result then keeps a duplicate of the first and the failure is
    // logged, which is sound here because no one waits on fences.
    static sp<Fence> merge(const char* name, const sp<Fence>& f1, const sp<Fence>& f2);
    static sp<Fence> merge(const String8& name, const sp<Fence>& f1, const sp<Fence>& f2);

private:
    int mFenceFd = -1;
};

}  // namespace android
