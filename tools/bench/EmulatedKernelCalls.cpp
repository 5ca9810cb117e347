// The emulated kernel stands for the real one, which allocates nothing in the daemon's process:
// the per-frame calls into it (select on the poll thread, the V4L2 ioctls) are left out of the
// allocation count. The link wraps the daemon's references to them (see CMakeLists.txt); these
// are the wrappers, under the names the linker gives them; the names follow the signatures in
// KernelCalls.h.

#include <sys/select.h>

#include "AllocationCounter.h"

extern "C" {

int __real__ZN7android6kernel6selectEiP6fd_setS2_S2_P7timeval(int nfds, fd_set* readFds,
                                                                 fd_set* writeFds,
                                                                 fd_set* exceptFds,
                                                                 struct timeval* timeout);
int __real__ZN7android6kernel5ioctlEimPv(int fd, unsigned long request, void* arg);

// android::kernel::select
int __wrap__ZN7android6kernel6selectEiP6fd_setS2_S2_P7timeval(int nfds, fd_set* readFds,
                                                                 fd_set* writeFds,
                                                                 fd_set* exceptFds,
                                                                 struct timeval* timeout) {
    bench::ExcludedFromAllocationCount kernelSide;
    return __real__ZN7android6kernel6selectEiP6fd_setS2_S2_P7timeval(nfds, readFds, writeFds,
                                                                        exceptFds, timeout);
}

// android::kernel::ioctl
int __wrap__ZN7android6kernel5ioctlEimPv(int fd, unsigned long request, void* arg) {
    bench::ExcludedFromAllocationCount kernelSide;
    return __real__ZN7android6kernel5ioctlEimPv(fd, request, arg);
}

}  // extern "C"
