/*
 * Stands between a program and the real system calls: files registered as device nodes act like
 * V4L2 video devices, while other paths and descriptors go to the real call. Opening such a file
 * yields an eventfd, and the tables tie its number to the node until close, so that ioctl, mmap
 * and select can be routed there. One lock guards the tables; it is released before a node's own
 * methods run. Shared pointers copied under that lock keep a node alive through a call even when
 * another thread removes or closes it meanwhile.
 */
#include <uvcemu/EmulatedKernel.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "EmulatedNode.h"
#include "UvcGadgetNode.h"

namespace uvcemu {

namespace {

constexpr unsigned kVideoMajor = 81;

// Device and inode together identify a file; an inode number alone can repeat on another file
// system.
struct FileKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileKey& other) const { return dev == other.dev && ino == other.ino; }
};

struct FileKeyHash {
    size_t operator()(const FileKey& key) const {
        // Collisions cost only time, since operator== decides: inode 10 on device 3 and inode 9 on
        // device 34 both give 313.
        return std::hash<uint64_t>()(static_cast<uint64_t>(key.ino) * 31 + key.dev);
    }
};

struct Registration {
    std::shared_ptr<EmulatedNode> node;
    unsigned minor;
    timespec created;  // tells the node's file from a later file that reuses its inode
};

struct Mapping {
    // A reference of its own, so the node outlives the close of the descriptor it was mapped
    // through.
    std::shared_ptr<EmulatedNode> node;
    size_t length;
};

using Clock = std::chrono::steady_clock;

timeval toTimeval(Clock::duration duration) {
    // Truncates to whole microseconds: 2.5 s becomes 2 s and 500000 us. A duration already past
    // gives zero, because select() rejects a negative timeval.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    timeval tv{};
    if (micros > 0) {
        tv.tv_sec = micros / 1000000;
        tv.tv_usec = micros % 1000000;
    }
    return tv;
}

int countBits(int nfds, const fd_set* set) {
    if (!set) return 0;
    int count = 0;
    for (int fd = 0; fd < nfds; ++fd) count += FD_ISSET(fd, set) ? 1 : 0;
    return count;
}

}  // namespace

// Registered nodes by the identity of their file (so any spelling of the path finds them), open
// emulated descriptors and the mappings made through them.
class EmulatedKernel::Tables {
public:
    // Takes the lock itself, so it must not be called with the lock held. The returned copy keeps
    // the node alive if another thread closes `fd` meanwhile.
    std::shared_ptr<EmulatedNode> nodeOfFd(int fd) const {
        std::lock_guard<std::mutex> guard(lock);
        auto it = descriptors.find(fd);
        return it == descriptors.end() ? nullptr : it->second;
    }

    // The caller must hold the lock, and may use the pointer only while it does, since
    // removeNode() erases entries.
    const Registration* registrationAt(const struct stat& st) const {
        auto it = nodes.find(FileKey{st.st_dev, st.st_ino});
        if (it == nodes.end()) return nullptr;
        const timespec& created = it->second.created;
        if (created.tv_sec != st.st_ctim.tv_sec || created.tv_nsec != st.st_ctim.tv_nsec)
            return nullptr;
        return &it->second;
    }

    mutable std::mutex lock;  // guards everything below
    std::unordered_map<FileKey, Registration, FileKeyHash> nodes;
    // Keyed by the exact string passed to addNode(); unlike a lookup in `nodes`, another spelling
    // of the path is not found here.
    std::unordered_map<std::string, FileKey> paths;
    std::unordered_map<int, std::shared_ptr<EmulatedNode>> descriptors;
    std::unordered_map<void*, Mapping> mappings;
    // Weak, so that counting does not keep a removed node alive. totals() still includes such a
    // node while a descriptor, a mapping or a caller holds it.
    std::vector<std::weak_ptr<EmulatedNode>> everyNode;
    // Only goes up, so a removed node's minor is not handed to the next one.
    unsigned nextMinor = 0;
};

EmulatedKernel& EmulatedKernel::instance() {
    // Never destroyed, so that no thread still in a system call outlives it at exit.
    static EmulatedKernel* kernel = new EmulatedKernel();
    return *kernel;
}

EmulatedKernel::EmulatedKernel() : mTables(std::make_unique<Tables>()) {}

// Defined here because unique_ptr needs the complete Tables type to delete it.
EmulatedKernel::~EmulatedKernel() = default;

namespace {

bool createNodeFile(const std::string& path, struct stat* st) {
    // O_EXCL turns an existing file into a failure instead of taking it over, so the file that
    // removeNode() unlinks is one created here.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0660);
    if (fd < 0) return false;
    const bool ok = fstat(fd, st) == 0;
    ::close(fd);
    if (!ok) ::unlink(path.c_str());
    return ok;
}

}  // namespace

std::shared_ptr<GadgetLink> EmulatedKernel::addUvcGadgetNode(const std::string& path,
                                                             const UvcNodeOptions& options) {
    auto node = std::make_shared<UvcGadgetNode>(path, options);
    if (!addNode(path, node)) return nullptr;
    // The caller shares ownership with the tables, so the object survives removeNode() for as long
    // as the link is kept.
    return node;
}

bool EmulatedKernel::addOtherNode(const std::string& path, const std::string& driverName) {
    return addNode(path, std::make_shared<OtherDriverNode>(path, driverName));
}

bool EmulatedKernel::addNode(const std::string& path, const std::shared_ptr<EmulatedNode>& node) {
    // Held from the duplicate check to the last entry: a concurrent open() that already sees the
    // new file waits for the lock and then finds it registered.
    std::lock_guard<std::mutex> guard(mTables->lock);
    if (mTables->paths.count(path)) return false;
    struct stat st {};
    if (!createNodeFile(path, &st)) return false;
    const FileKey key{st.st_dev, st.st_ino};
    mTables->nodes[key] = Registration{node, mTables->nextMinor++, st.st_ctim};
    mTables->paths[path] = key;
    mTables->everyNode.push_back(node);
    return true;
}

bool EmulatedKernel::removeNode(const std::string& path) {
    std::shared_ptr<EmulatedNode> node;
    {
        std::lock_guard<std::mutex> guard(mTables->lock);
        auto it = mTables->paths.find(path);
        if (it == mTables->paths.end()) return false;
        node = mTables->nodes[it->second].node;
        mTables->nodes.erase(it->second);
        mTables->paths.erase(it);
        ::unlink(path.c_str());
    }
    // Descriptors still open keep their table entries, so calls on them go on reaching the node,
    // which now answers as a removed device.
    node->remove();
    return true;
}

// False covers both an unknown path and a node that has no requests to cancel.
bool EmulatedKernel::cancelVideoRequests(const std::string& path) {
    std::shared_ptr<EmulatedNode> node;
    {
        std::lock_guard<std::mutex> guard(mTables->lock);
        auto it = mTables->paths.find(path);
        if (it == mTables->paths.end()) return false;
        node = mTables->nodes[it->second].node;
    }
    return node->cancelVideoRequests();
}

bool EmulatedKernel::isEmulated(int fd) const {
    return mTables->nodeOfFd(fd) != nullptr;
}

NodeCounters EmulatedKernel::counters(const std::string& path) const {
    std::shared_ptr<EmulatedNode> node;
    {
        std::lock_guard<std::mutex> guard(mTables->lock);
        auto it = mTables->paths.find(path);
        // A removed path gives default counters here, even while totals() still includes its node.
        if (it == mTables->paths.end()) return {};
        node = mTables->nodes[it->second].node;
    }
    return node->counters();
}

NodeCounters EmulatedKernel::totals() const {
    std::vector<std::shared_ptr<EmulatedNode>> nodes;
    {
        std::lock_guard<std::mutex> guard(mTables->lock);
        auto& every = mTables->everyNode;
        every.erase(
                std::remove_if(every.begin(), every.end(),
                               [](const std::weak_ptr<EmulatedNode>& n) { return n.expired(); }),
                every.end());
        for (const auto& weak : every)
            if (auto node = weak.lock()) nodes.push_back(node);
    }
    // The nodes are asked one after another without the tables' lock, so the sum is not a snapshot
    // of a single instant.
    NodeCounters sum;
    for (const auto& node : nodes) {
        const NodeCounters one = node->counters();
        sum.openDescriptors += one.openDescriptors;
        sum.closedDescriptors += one.closedDescriptors;
        sum.liveMappings += one.liveMappings;
        sum.buffersQueued += one.buffersQueued;
        sum.buffersDone += one.buffersDone;
        sum.strayResponses += one.strayResponses;
        sum.writableSelects += one.writableSelects;
    }
    return sum;
}

int EmulatedKernel::open(const char* path, int flags) {
    struct stat st {};
    std::shared_ptr<EmulatedNode> node;
    // ::stat() follows symbolic links, so a link to a node's file opens the node too.
    if (::stat(path, &st) == 0) {
        std::lock_guard<std::mutex> guard(mTables->lock);
        if (const Registration* registration = mTables->registrationAt(st))
            node = registration->node;
    }
    if (!node) return ::open(path, flags | O_CLOEXEC);

    // The eventfd gives the program a real descriptor number that ::select() can wait on. It
    // starts at 0, not readable, until the node writes it. Being non-blocking, it cannot hang the
    // drain in select() when another thread has emptied it first.
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return -1;
    // The node learns of the descriptor before the table does, because once the entry exists other
    // calls can be routed to the node with this number.
    node->opened(fd, flags);
    std::lock_guard<std::mutex> guard(mTables->lock);
    mTables->descriptors[fd] = node;
    return fd;
}

int EmulatedKernel::close(int fd) {
    std::shared_ptr<EmulatedNode> node;
    {
        std::lock_guard<std::mutex> guard(mTables->lock);
        auto it = mTables->descriptors.find(fd);
        if (it != mTables->descriptors.end()) {
            node = it->second;
            // Erased first, so that new calls on this number no longer find the node while it is
            // closing.
            mTables->descriptors.erase(it);
        }
    }
    // The node forgets the descriptor before its number can be reused.
    if (node) node->closed(fd);
    return ::close(fd);
}

int EmulatedKernel::ioctl(int fd, unsigned long request, void* arg) {
    if (auto node = mTables->nodeOfFd(fd)) return node->ioctl(fd, request, arg);
    return ::ioctl(fd, request, arg);
}

void* EmulatedKernel::mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    auto node = mTables->nodeOfFd(fd);
    if (!node) return ::mmap(addr, length, prot, flags, fd, offset);
    void* mapped = node->mmap(fd, addr, length, prot, flags, offset);
    if (mapped != MAP_FAILED) {
        std::lock_guard<std::mutex> guard(mTables->lock);
        // Keyed by the start address, so munmap() recognises the mapping only by that address and
        // not by one inside it.
        mTables->mappings[mapped] = Mapping{node, length};
    }
    return mapped;
}

int EmulatedKernel::munmap(void* addr, size_t length) {
    std::shared_ptr<EmulatedNode> node;
    {
        std::lock_guard<std::mutex> guard(mTables->lock);
        auto it = mTables->mappings.find(addr);
        if (it != mTables->mappings.end()) {
            node = it->second.node;
            // Erased before ::munmap(): once the range is free, another thread's mmap() may get
            // the same address, and its new entry must not be the one erased.
            mTables->mappings.erase(it);
        }
    }
    const int result = ::munmap(addr, length);
    if (node) node->unmapped(addr);
    return result;
}

int EmulatedKernel::stat(const char* path, struct stat* st) {
    const int result = ::stat(path, st);
    if (result != 0) return result;
    std::lock_guard<std::mutex> guard(mTables->lock);
    if (const Registration* registration = mTables->registrationAt(*st)) {
        // Swaps the file type and keeps the permission bits: a regular file with mode 0640 is
        // shown as a character device with mode 0640.
        st->st_mode = S_IFCHR | (st->st_mode & 07777);
        st->st_rdev = makedev(kVideoMajor, registration->minor);
    }
    return result;
}

// Emulated descriptors are watched for reading through their eventfd, which their node writes when
// it becomes ready for what this select() waits for; their bits in the result are the node's own
// readiness.
int EmulatedKernel::select(int nfds, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds,
                           struct timeval* timeout) {
    struct Watched {
        int fd;
        std::shared_ptr<EmulatedNode> node;
        bool read, write, except;
    };
    // An fd_set holds FD_SETSIZE bits, so with a larger nfds the FD_ISSET calls below would read
    // past the sets.
    if (nfds < 0 || nfds > FD_SETSIZE) return ::select(nfds, readFds, writeFds, exceptFds, timeout);
    std::vector<Watched> watched;
    auto requested = [](const fd_set* set, int fd) { return set && FD_ISSET(fd, set); };
    for (int fd = 0; fd < nfds; ++fd) {
        const bool r = requested(readFds, fd), w = requested(writeFds, fd),
                   e = requested(exceptFds, fd);
        if (!r && !w && !e) continue;
        if (auto node = mTables->nodeOfFd(fd)) watched.push_back({fd, node, r, w, e});
    }
    if (watched.empty()) return ::select(nfds, readFds, writeFds, exceptFds, timeout);

    fd_set noneSet;
    FD_ZERO(&noneSet);
    // ::select() overwrites its sets, so the wanted bits are kept here to rebuild them on each
    // pass. A null set counts as empty.
    const fd_set wantRead = readFds ? *readFds : noneSet;
    const fd_set wantWrite = writeFds ? *writeFds : noneSet;
    const fd_set wantExcept = exceptFds ? *exceptFds : noneSet;
    const bool forever = timeout == nullptr;
    // A fixed deadline, so wake-ups that bring nothing the caller wants do not lengthen the whole
    // wait.
    const Clock::time_point deadline =
            forever ? Clock::time_point::max()
                    : Clock::now() + std::chrono::seconds(timeout->tv_sec) +
                              std::chrono::microseconds(timeout->tv_usec);

    for (const Watched& w : watched) w.node->watch(w.fd, w.write, w.except);

    // The eventfd is drained only after select() saw it, and the readiness read after that: a
    // change that comes later is still in the eventfd for the next select(). So a wait costs
    // one select() and, when the node woke it, one read(), as the kernel's own poll costs one
    // call.
    for (;;) {
        fd_set outRead = wantRead, outWrite = wantWrite, outExcept = wantExcept;
        bool emulatedReady = false;
        for (const Watched& w : watched) {
            // An eventfd is itself writable nearly all the time, so left in outWrite it would end
            // the wait at once. It is watched for reading instead, whatever the caller asked for.
            FD_CLR(w.fd, &outWrite);
            FD_CLR(w.fd, &outExcept);
            FD_SET(w.fd, &outRead);
            // Asked before waiting because an earlier select() may have drained the eventfd while
            // the node stayed ready; relying on the eventfd alone would then sleep.
            const Readiness ready = w.node->readiness(w.fd);
            emulatedReady =
                    emulatedReady || (w.write && ready.writable) || (w.except && ready.exceptional);
        }

        timeval wait{};
        // When an emulated descriptor is ready, `wait` stays zero: ::select() then only polls the
        // ordinary descriptors, and both kinds are reported together.
        if (!emulatedReady && !forever) wait = toTimeval(deadline - Clock::now());
        const int result = ::select(nfds, &outRead, &outWrite, &outExcept,
                                    emulatedReady || !forever ? &wait : nullptr);
        // The caller's sets and timeout are still untouched at this point.
        if (result < 0) return result;

        for (const Watched& w : watched) {
            if (FD_ISSET(w.fd, &outRead)) {
                eventfd_t drained;
                (void)eventfd_read(w.fd, &drained);
            }
            const Readiness ready = w.node->readiness(w.fd);
            // The read bit was only the wake-up signal, so it is not passed on, even to a caller
            // that asked to read.
            FD_CLR(w.fd, &outRead);
            if (w.write && ready.writable) {
                FD_SET(w.fd, &outWrite);
                w.node->reportedWritable(w.fd);
            }
            if (w.except && ready.exceptional) FD_SET(w.fd, &outExcept);
        }
        // A descriptor ready in two sets counts twice, as select() counts it.
        const int total = countBits(nfds, &outRead) + countBits(nfds, &outWrite) +
                          countBits(nfds, &outExcept);
        // A zero timeout still gets one full pass before it expires. With nothing ready and time
        // left, the loop waits again.
        const bool expired = !forever && Clock::now() >= deadline;
        if (total > 0 || expired) {
            if (readFds) *readFds = outRead;
            if (writeFds) *writeFds = outWrite;
            if (exceptFds) *exceptFds = outExcept;
            // Leaves the time not slept, as Linux's select() does: a 2 s timeout that ends after
            // 0.5 s leaves about 1.5 s.
            if (timeout) *timeout = expired ? timeval{} : toTimeval(deadline - Clock::now());
            return total;
        }
    }
}

}  // namespace uvcemu
