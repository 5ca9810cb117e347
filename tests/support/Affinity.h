#pragma once

// CPU affinity as the kernel sees it. A thread's affinity is not a limit on what it may ask for:
// taskset narrows it, yet the thread may still pin itself to any CPU its cpuset holds.

#include <sched.h>
#include <sys/types.h>

#include <thread>

namespace uvctest {

// The affinity of thread `tid` (0: the calling one); empty when it cannot be read.
inline cpu_set_t affinityOf(pid_t tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(tid, sizeof(set), &set) != 0) CPU_ZERO(&set);
    return set;
}

// The CPUs a thread of this process may pin itself to: what the kernel keeps of a request for
// all of them, asked on a thread of its own so that the caller's affinity stays.
inline cpu_set_t usableCpus() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    std::thread([&usable] {
        cpu_set_t all;
        CPU_ZERO(&all);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
        if (sched_setaffinity(0, sizeof(all), &all) == 0) usable = affinityOf(0);
    }).join();
    return usable;
}

}  // namespace uvctest
