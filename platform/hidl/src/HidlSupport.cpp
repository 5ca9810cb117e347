// Owns the descriptors of a handle together with its ints: copying duplicates each descriptor,
// moving transfers them, and destruction closes what is left. Each path that gives descriptors
// away empties the source's list, so that no descriptor is closed by two owners.
#define LOG_TAG "HidlTransport"

#include <hidl/HidlSupport.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <log/log.h>

namespace android {
namespace hardware {

hidl_handle::hidl_handle(int fd) {
    if (fd >= 0) mFds.push_back(fd);
}

hidl_handle::hidl_handle(std::vector<int> fds, std::vector<int32_t> ints)
    : mFds(std::move(fds)), mInts(std::move(ints)) {
    // Negative entries are dropped and the rest close up, so {5, -1, 7} becomes {5, 7}.
    mFds.erase(std::remove_if(mFds.begin(), mFds.end(), [](int fd) { return fd < 0; }), mFds.end());
}

hidl_handle::hidl_handle(const hidl_handle& other) : mInts(other.mInts) {
    for (int fd : other.mFds) {
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            ALOGE("Cannot duplicate descriptor %d of a handle: %s", fd, strerror(errno));
            // The copy goes on without this descriptor and may hold fewer than the original.
            continue;
        }
        mFds.push_back(copy);
    }
}

hidl_handle::hidl_handle(hidl_handle&& other) noexcept
    : mFds(std::move(other.mFds)), mInts(std::move(other.mInts)) {
    other.mFds.clear();
}

hidl_handle& hidl_handle::operator=(const hidl_handle& other) {
    if (this != &other) *this = hidl_handle(other);
    return *this;
}

hidl_handle& hidl_handle::operator=(hidl_handle&& other) noexcept {
    if (this != &other) {
        // The old descriptors must be closed before their list is overwritten, or they would leak.
        closeAll();
        mFds = std::move(other.mFds);
        mInts = std::move(other.mInts);
        other.mFds.clear();
    }
    return *this;
}

hidl_handle::~hidl_handle() {
    closeAll();
}

std::vector<int> hidl_handle::releaseFds() {
    std::vector<int> fds = std::move(mFds);
    mFds.clear();
    return fds;
}

void hidl_handle::closeAll() {
    for (int fd : mFds) ::close(fd);
    mFds.clear();
}

}  // namespace hardware
}  // namespace android
