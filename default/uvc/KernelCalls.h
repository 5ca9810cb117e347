#pragma once

// The system calls of the device layer. The daemon links the direct form (KernelCalls.cpp), which
// only forwards to the C library; the tests and the simulation build link an emulated kernel
// instead, which serves emulated device nodes and passes every other descriptor and path through.

#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace android {
namespace kernel {

int open(const char* path, int flags);
int close(int fd);
int ioctl(int fd, unsigned long request, void* arg);
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int munmap(void* addr, size_t length);
int select(int nfds, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds, struct timeval* timeout);
int stat(const char* path, struct stat* st);

}  // namespace kernel
}  // namespace android
