/*
 * Measures what this process's threads cost, from /proc for CPU time and from perf counters for
 * system calls. listTasks finds the threads, DaemonCpu adds up the run time of those that count as
 * the daemon's, and SyscallCounter opens one counter for each thread it is given. The open
 * counters are also published in gCounterSlots, where counterOfThisThread looks up the caller's
 * own; the table is shared by the whole process, so only one SyscallCounter can be in use at a
 * time.
 */
#include "ThreadMeters.h"

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace bench {

namespace {

// Which counter belongs to which thread, for the emulated kernel's calls. Lock-free and fixed in
// size: it is read inside the daemon's calls, which must not allocate or block.
struct CounterSlot {
    // 0 marks a free slot. Slots fill from the front without gaps, so the first 0 ends a search.
    std::atomic<pid_t> tid{0};
    std::atomic<int> fd{-1};
};
std::array<CounterSlot, 64> gCounterSlots;

// The initial-exec model puts the variable in the static TLS block, so reaching it cannot trigger
// the allocation that dynamically loaded TLS may need. It caches the thread id, sparing later
// lookups a system call.
__attribute__((tls_model("initial-exec"))) thread_local pid_t tTid = 0;

std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

uint64_t taskRunNs(pid_t tid) {
    const std::string line = readFirstLine("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    // The first field is the time spent on the CPU in nanoseconds, and parsing stops at the space
    // after it. If the thread has ended, the line is empty and this gives 0.
    return strtoull(line.c_str(), nullptr, 10);
}

// The tracepoint's id, from tracefs wherever it is mounted.
int syscallEnterId(std::string* error) {
    for (const char* dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
        const std::string id =
                readFirstLine(std::string(dir) + "/events/raw_syscalls/sys_enter/id");
        if (!id.empty()) return atoi(id.c_str());
    }
    *error = "no raw_syscalls:sys_enter tracepoint (mount tracefs: "
             "mount -t tracefs nodev /sys/kernel/tracing)";
    return -1;
}

}  // namespace

std::vector<TaskInfo> listTasks() {
    std::vector<TaskInfo> tasks;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return tasks;
    while (dirent* entry = readdir(dir)) {
        const pid_t tid = static_cast<pid_t>(atoi(entry->d_name));
        // Skips "." and "..", which atoi turns into 0.
        if (tid <= 0) continue;
        tasks.push_back({tid, readFirstLine("/proc/self/task/" + std::to_string(tid) + "/comm")});
    }
    closedir(dir);
    std::sort(tasks.begin(), tasks.end(),
              [](const TaskInfo& a, const TaskInfo& b) { return a.tid < b.tid; });
    return tasks;
}

bool isEmulatorThread(const std::string& name) {
    return name.rfind("emu-", 0) == 0;
}

uint64_t DaemonCpu::readNs(std::vector<TaskInfo>* threads) const {
    uint64_t total = 0;
    for (const TaskInfo& task : listTasks()) {
        if (isEmulatorThread(task.name) ||
            std::find(mExcluded.begin(), mExcluded.end(), task.tid) != mExcluded.end()) {
            continue;
        }
        total += taskRunNs(task.tid);
        if (threads != nullptr) threads->push_back(task);
    }
    return total;
}

SyscallCounter::~SyscallCounter() {
    close();
}

bool SyscallCounter::open(const std::vector<TaskInfo>& threads, std::string* error) {
    close();
    const int id = syscallEnterId(error);
    if (id < 0) return false;
    if (threads.size() > gCounterSlots.size()) {
        *error = "too many threads to count";
        return false;
    }
    for (size_t i = 0; i < threads.size(); ++i) {
        // Counts from the moment it opens, for this one thread on whichever CPU it runs; threads
        // it starts later are not included.
        perf_event_attr attr{};
        attr.size = sizeof(attr);
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.config = static_cast<uint64_t>(id);
        attr.disabled = 0;
        const int fd = static_cast<int>(
                syscall(SYS_perf_event_open, &attr, threads[i].tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
        if (fd < 0) {
            *error = std::string("perf_event_open: ") + strerror(errno);
            close();
            return false;
        }
        mFds.push_back(fd);
        gCounterSlots[i].fd.store(fd, std::memory_order_relaxed);
        // Stored after fd, with release order, so a thread that finds its tid here also sees the
        // matching descriptor.
        gCounterSlots[i].tid.store(threads[i].tid, std::memory_order_release);
    }
    return true;
}

uint64_t SyscallCounter::total() const {
    uint64_t sum = 0;
    for (int fd : mFds) {
        uint64_t value = 0;
        if (read(fd, &value, sizeof(value)) == sizeof(value)) sum += value;
    }
    return sum;
}

void SyscallCounter::close() {
    for (CounterSlot& slot : gCounterSlots) {
        // The slots are cleared before the descriptors are closed, so a lookup made after that
        // gets -1 and not a closed descriptor.
        slot.tid.store(0, std::memory_order_release);
        slot.fd.store(-1, std::memory_order_relaxed);
    }
    for (int fd : mFds) ::close(fd);
    mFds.clear();
}

int SyscallCounter::counterOfThisThread() {
    if (tTid == 0) tTid = static_cast<pid_t>(syscall(SYS_gettid));
    for (const CounterSlot& slot : gCounterSlots) {
        const pid_t tid = slot.tid.load(std::memory_order_acquire);
        if (tid == 0) return -1;
        if (tid == tTid) return slot.fd.load(std::memory_order_relaxed);
    }
    return -1;
}

}  // namespace bench
