#pragma once

// Meters of the daemon's threads in this process, read the way anyone could read them: the
// threads and their CPU time from /proc/self/task (schedstat: nanoseconds on a CPU), their system
// calls from the kernel's raw_syscalls:sys_enter tracepoint, counted per thread through
// perf_event_open. A thread counts as the daemon's unless its name starts with "emu-" (the
// emulated kernel and host) or it is one the benchmark names as its own.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct TaskInfo {
    pid_t tid = 0;
    std::string name;
};

// The threads of this process now.
std::vector<TaskInfo> listTasks();

// True for the emulated kernel's and host's threads.
bool isEmulatorThread(const std::string& name);

// CPU time of the daemon's threads; threads that exit between two readings lose what they ran.
class DaemonCpu {
public:
    // `excluded`: the benchmark's own threads.
    explicit DaemonCpu(std::vector<pid_t> excluded) : mExcluded(std::move(excluded)) {}

    // Nanoseconds the daemon's threads have run so far, and which threads they are.
    uint64_t readNs(std::vector<TaskInfo>* threads = nullptr) const;

private:
    std::vector<pid_t> mExcluded;
};

// System calls entered by a set of threads, counted by the kernel from open() to read().
class SyscallCounter {
public:
    SyscallCounter() = default;
    ~SyscallCounter();
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;

    // Starts counting on each thread; false with `error` set when the kernel refuses (needs the
    // tracepoint, i.e. tracefs, and CAP_PERFMON or a low perf_event_paranoid).
    bool open(const std::vector<TaskInfo>& threads, std::string* error);
    uint64_t total() const;
    void close();

    // The counter of the calling thread, or -1: the emulated kernel's calls read it around
    // themselves so that what the emulator does inside them is not counted as the daemon's.
    static int counterOfThisThread();

private:
    std::vector<int> mFds;
};

}  // namespace bench
