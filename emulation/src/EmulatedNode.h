#pragma once

// The driver behind one emulated device node. The kernel tables route each system call on the
// node's descriptors here; every call is made without the tables' lock held.

#include <sys/types.h>

#include <mutex>
#include <set>
#include <string>

#include <uvcemu/EmulatedKernel.h>

namespace uvcemu {

struct Readiness {
    bool readable = false;
    bool writable = false;
    bool exceptional = false;
};

class EmulatedNode {
public:
    explicit EmulatedNode(std::string path) : mPath(std::move(path)) {}
    virtual ~EmulatedNode() = default;

    EmulatedNode(const EmulatedNode&) = delete;
    EmulatedNode& operator=(const EmulatedNode&) = delete;

    const std::string& path() const { return mPath; }

    // `fd` is the descriptor handed to the program; it is also the eventfd through which select()
    // is woken when the node's state changes.
    virtual void opened(int fd, int flags) = 0;
    virtual void closed(int fd) = 0;
    // Returns the ioctl result, or -1 with errno set.
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    // Maps a buffer; MAP_FAILED with errno set when refused.
    virtual void* mmap(int fd, void* addr, size_t length, int prot, int flags, off_t offset);
    virtual void unmapped(void* addr);
    virtual Readiness readiness(int fd) const = 0;
    // What the select() on `fd` waits for: the node then wakes the descriptor only when that is
    // ready (or the node goes), as the kernel's poll waits only on the queues of the events asked
    // for. Until a select() tells, any readiness wakes it.
    virtual void watch(int fd, bool writable, bool exceptional);
    // A select() reports `fd` writable; the node counts it.
    virtual void reportedWritable(int fd);
    // The node's file is gone: its USB side goes away and every later ioctl fails with ENODEV.
    virtual void remove() = 0;
    virtual NodeCounters counters() const = 0;
    // See EmulatedKernel::cancelVideoRequests; only a streaming gadget node has requests.
    virtual bool cancelVideoRequests() { return false; }

private:
    const std::string mPath;
};

// Wakes a select() watching `fd` (an eventfd).
void wakeDescriptor(int fd);

// A V4L2 capture node of another driver: it answers VIDIOC_QUERYCAP and nothing else.
class OtherDriverNode : public EmulatedNode {
public:
    OtherDriverNode(std::string path, std::string driverName);

    void opened(int fd, int flags) override;
    void closed(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    Readiness readiness(int fd) const override;
    void remove() override;
    NodeCounters counters() const override;

private:
    const std::string mDriverName;
    mutable std::mutex mLock;  // guards the three below
    std::set<int> mDescriptors;
    int mClosedDescriptors = 0;
    bool mRemoved = false;
};

}  // namespace uvcemu
