/*
 * Supplies the default behaviour of a device node and a complete simple one that only identifies
 * itself. That node answers the capability query with its driver name and keeps its open
 * descriptors in a set. Removal sets a flag that fails later ioctls and shows up as readiness,
 * then wakes each descriptor so that a waiting select() notices.
 */
#include "EmulatedNode.h"

#include <errno.h>
#include <linux/version.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace uvcemu {

void* EmulatedNode::mmap(int, void*, size_t, int, int, off_t) {
    errno = ENODEV;
    return MAP_FAILED;
}

void EmulatedNode::unmapped(void*) {}

void EmulatedNode::watch(int, bool, bool) {}

void EmulatedNode::reportedWritable(int) {}

// EmulatedKernel::open() makes the eventfd non-blocking, so a write at the counter's limit fails
// instead of blocking the node.
void wakeDescriptor(int fd) {
    // The counter saturating is harmless: the descriptor is readable either way.
    (void)eventfd_write(fd, 1);
}

OtherDriverNode::OtherDriverNode(std::string path, std::string driverName)
    : EmulatedNode(std::move(path)), mDriverName(std::move(driverName)) {}

void OtherDriverNode::opened(int fd, int) {
    std::lock_guard<std::mutex> guard(mLock);
    mDescriptors.insert(fd);
}

void OtherDriverNode::closed(int fd) {
    std::lock_guard<std::mutex> guard(mLock);
    // Counts only descriptors that were in the set, so a repeated close does not raise the count.
    if (mDescriptors.erase(fd) != 0) ++mClosedDescriptors;
}

int OtherDriverNode::ioctl(int, unsigned long request, void* arg) {
    {
        std::lock_guard<std::mutex> guard(mLock);
        // Checked before the request, so a removed node answers ENODEV even to a request it would
        // otherwise refuse with ENOTTY.
        if (mRemoved) {
            errno = ENODEV;
            return -1;
        }
    }
    if (request != VIDIOC_QUERYCAP) {
        errno = ENOTTY;
        return -1;
    }
    auto* cap = static_cast<v4l2_capability*>(arg);
    memset(cap, 0, sizeof(*cap));
    // Copying one byte less than the field into zeroed memory keeps the terminator; the 16-byte
    // driver field holds at most 15 characters of the name.
    strncpy(reinterpret_cast<char*>(cap->driver), mDriverName.c_str(), sizeof(cap->driver) - 1);
    strncpy(reinterpret_cast<char*>(cap->card), mDriverName.c_str(), sizeof(cap->card) - 1);
    strncpy(reinterpret_cast<char*>(cap->bus_info), ("platform:" + mDriverName).c_str(),
            sizeof(cap->bus_info) - 1);
    cap->version = KERNEL_VERSION(6, 1, 0);
    cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
    return 0;
}

Readiness OtherDriverNode::readiness(int) const {
    std::lock_guard<std::mutex> guard(mLock);
    Readiness ready;
    // Both stay false until removal, so a select() on this node waits for its timeout or for
    // another descriptor.
    ready.exceptional = ready.writable = mRemoved;
    return ready;
}

void OtherDriverNode::remove() {
    std::lock_guard<std::mutex> guard(mLock);
    mRemoved = true;
    for (int fd : mDescriptors) wakeDescriptor(fd);
}

NodeCounters OtherDriverNode::counters() const {
    std::lock_guard<std::mutex> guard(mLock);
    NodeCounters counters;
    counters.openDescriptors = static_cast<int>(mDescriptors.size());
    counters.closedDescriptors = mClosedDescriptors;
    return counters;
}

}  // namespace uvcemu
