// Holds fence descriptors and combines two fences into one. Each Fence closes the descriptor it
// was built with, so merge() builds its results from new descriptors, made by the kernel or by
// dup(), and not from those f1 and f2 still own.
#define LOG_TAG "Fence"

#include <ui/Fence.h>

#include <fcntl.h>
#include <linux/sync_file.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <log/log.h>

namespace android {

const sp<Fence> Fence::NO_FENCE = sp<Fence>(new Fence());

namespace {

int dupFd(int fd) {
    return fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
}

// The kernel's merge of two sync_files; -errno when either is not one.
int syncMerge(const char* name, int fd1, int fd2) {
    struct sync_merge_data data = {};
    // Copying at most one byte less than the field holds leaves the last zero of the initializer
    // as terminator, however long the name is.
    strncpy(data.name, name, sizeof(data.name) - 1);
    data.fd2 = fd2;
    if (ioctl(fd1, SYNC_IOC_MERGE, &data) < 0) {
        return -errno;
    }
    return data.fence;
}

}  // namespace

Fence::Fence(int fenceFd) : mFenceFd(fenceFd) {}

Fence::~Fence() {
    if (mFenceFd >= 0) {
        close(mFenceFd);
    }
}

int Fence::dup() const {
    return dupFd(mFenceFd);
}

sp<Fence> Fence::merge(const char* name, const sp<Fence>& f1, const sp<Fence>& f2) {
    const bool valid1 = f1 != nullptr && f1->isValid();
    const bool valid2 = f2 != nullptr && f2->isValid();
    if (!valid1 && !valid2) {
        return NO_FENCE;
    }
    // Exactly one fence is valid at this point, so testing valid1 alone is enough to pick it.
    if (!valid1 || !valid2) {
        return sp<Fence>(new Fence(valid1 ? f1->dup() : f2->dup()));
    }
    const int merged = syncMerge(name != nullptr ? name : "", f1->get(), f2->get());
    if (merged >= 0) {
        return sp<Fence>(new Fence(merged));
    }
    ALOGW("merge: %s: fds %d and %d are not both sync_files (%s); keeping the first", name,
          f1->get(), f2->get(), strerror(-merged));
    return sp<Fence>(new Fence(f1->dup()));
}

sp<Fence> Fence::merge(const String8& name, const sp<Fence>& f1, const sp<Fence>& f2) {
    return merge(name.c_str(), f1, f2);
}

}  // namespace android
