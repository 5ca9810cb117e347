#pragma once

// An emulated kernel for the device layer: it serves emulated V4L2 nodes (the UVC gadget
// function's output node and nodes of other drivers) at real paths, and passes every other path
// and descriptor through to the real kernel. Linking this library in place of the direct kernel
// calls gives android::kernel::{open, close, ioctl, mmap, munmap, select, stat} these semantics.
//
// An emulated descriptor is a real descriptor (an eventfd) so that it can share fd_sets with real
// ones; select() watches it through that descriptor and reports the emulated readiness:
// exceptional while a V4L2 event is pending, writable while a finished buffer can be dequeued,
// never readable. A removed node reports exceptional and writable, and its ioctls fail with ENODEV.

#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include <uvcemu/GadgetLink.h>

namespace uvcemu {

struct UvcNodeOptions {
    std::string card = "dummy_udc";  // VIDIOC_QUERYCAP card: the UDC's name
    std::string busInfo = "gadget.0";
    LinkDescription usb;  // interface numbers and speed the host sees
};

struct NodeCounters {
    int openDescriptors = 0;    // open emulated descriptors of the node(s)
    int closedDescriptors = 0;  // descriptors of the node(s) opened and closed again
    int liveMappings = 0;       // buffer mappings made through mmap and not yet unmapped
    int buffersQueued = 0;      // buffers queued with QBUF that the host has not taken yet
    int buffersDone = 0;        // buffers the host took (or that failed) waiting for DQBUF
    int strayResponses = 0;     // UVCIOC_SEND_RESPONSE calls with no control request awaiting one
    int writableSelects = 0;    // select() results that reported a descriptor of the node writable
};

class EmulatedNode;

class EmulatedKernel {
public:
    // One per process, like the kernel.
    static EmulatedKernel& instance();

    EmulatedKernel(const EmulatedKernel&) = delete;
    EmulatedKernel& operator=(const EmulatedKernel&) = delete;

    // Creates a regular file at `path` and serves the UVC gadget driver there. Returns the node's
    // USB side, or null when the file cannot be created or a node is registered there already.
    std::shared_ptr<GadgetLink> addUvcGadgetNode(const std::string& path,
                                                 const UvcNodeOptions& options = {});
    // A V4L2 capture node of another driver (e.g. "vivid"): it answers VIDIOC_QUERYCAP only.
    bool addOtherNode(const std::string& path, const std::string& driverName);
    // Removes the file; the USB side goes away, open descriptors stay open but every ioctl on them
    // fails with ENODEV. False when no node is registered at `path`.
    bool removeNode(const std::string& path);
    // A bus fault on the gadget node at `path`: the UDC completes the streaming endpoint's
    // requests as cancelled (-ESHUTDOWN), so the buffers with the driver come back as errors and
    // the queue refuses buffers (ENODEV) until VIDIOC_STREAMOFF, and no event tells the program.
    // False when no gadget node streams there.
    bool cancelVideoRequests(const std::string& path);

    bool isEmulated(int fd) const;
    // Counters of the node registered at `path` (a removed node's counters are no longer found).
    NodeCounters counters(const std::string& path) const;
    // Counters summed over every node, removed ones included.
    NodeCounters totals() const;

    // The system calls.
    int open(const char* path, int flags);
    int close(int fd);
    int ioctl(int fd, unsigned long request, void* arg);
    void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    int munmap(void* addr, size_t length);
    int select(int nfds, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds,
               struct timeval* timeout);
    int stat(const char* path, struct stat* st);

private:
    EmulatedKernel();
    ~EmulatedKernel();

    bool addNode(const std::string& path, const std::shared_ptr<EmulatedNode>& node);

    class Tables;  // nodes by file, descriptors, mappings; with their own lock
    std::unique_ptr<Tables> mTables;
};

}  // namespace uvcemu
