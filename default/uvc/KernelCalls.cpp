#include "KernelCalls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace android {
namespace kernel {

int open(const char* path, int flags) {
    return ::open(path, flags | O_CLOEXEC);
}

int close(int fd) {
    return ::close(fd);
}

int ioctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) {
    return ::munmap(addr, length);
}

int select(int nfds, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds,
           struct timeval* timeout) {
    return ::select(nfds, readFds, writeFds, exceptFds, timeout);
}

int stat(const char* path, struct stat* st) {
    return ::stat(path, st);
}

}  // namespace kernel
}  // namespace android
