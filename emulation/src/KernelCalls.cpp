// The device layer's system calls, served by the emulated kernel.

#include "KernelCalls.h"

#include <uvcemu/EmulatedKernel.h>

namespace android {
namespace kernel {

using uvcemu::EmulatedKernel;

// Unlike the POSIX call, this takes no mode argument. The namespace keeps these names apart from
// libc's, so only callers that go through it reach the emulated kernel.
int open(const char* path, int flags) {
    return EmulatedKernel::instance().open(path, flags);
}

int close(int fd) {
    return EmulatedKernel::instance().close(fd);
}

// The argument is a plain pointer where libc's ioctl is variadic.
int ioctl(int fd, unsigned long request, void* arg) {
    return EmulatedKernel::instance().ioctl(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return EmulatedKernel::instance().mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) {
    return EmulatedKernel::instance().munmap(addr, length);
}

// The sets and the time-out are handed on as they are, with nothing translated here.
int select(int nfds, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds,
           struct timeval* timeout) {
    return EmulatedKernel::instance().select(nfds, readFds, writeFds, exceptFds, timeout);
}

int stat(const char* path, struct stat* st) {
    return EmulatedKernel::instance().stat(path, st);
}

}  // namespace kernel
}  // namespace android
