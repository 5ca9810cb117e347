#pragma once

// What a process holds of the kernel's: open descriptors and memory mappings. A frame path that
// leaks either shows here.

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace uvctest {

// Entries of a /proc/.../fd listing; -1 when it cannot be read.
inline int countFdEntries(const std::string& fdDir) {
    DIR* dir = opendir(fdDir.c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
    return count;
}

// Open descriptors of this process, leaving out the one that lists them.
inline int countOpenFds() {
    const int count = countFdEntries("/proc/self/fd");
    return count < 0 ? -1 : count - 1;
}

// Open descriptors of another process.
inline int countOpenFds(pid_t pid) {
    return countFdEntries("/proc/" + std::to_string(pid) + "/fd");
}

// "N -> target" for each open descriptor of this process, to tell which ones changed.
inline std::vector<std::string> openFdLines() {
    std::vector<std::string> lines;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return lines;
    const int listing = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == listing) continue;
        const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
        char target[256] = {};
        if (readlink(link.c_str(), target, sizeof(target) - 1) < 0) continue;
        lines.push_back(std::string(entry->d_name) + " -> " + target);
    }
    closedir(dir);
    return lines;
}

// Whether this process holds a descriptor whose other end has gone: a connection or the read end
// of a pipe (a fence, say) that its owner has yet to notice and close.
inline bool holdsOrphanedDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    bool orphaned = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
        char target[64] = {};
        if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0) continue;
        const std::string kind(target);
        if (kind.rfind("socket:", 0) != 0 && kind.rfind("pipe:", 0) != 0) continue;
        pollfd other = {std::atoi(entry->d_name), POLLRDHUP, 0};
        if (poll(&other, 1, 0) == 1 && (other.revents & (POLLRDHUP | POLLHUP)) != 0) {
            orphaned = true;
        }
    }
    closedir(dir);
    return orphaned;
}

// Whether the thread `name` of process `pid` is blocked in select(), as a poll loop is in its
// steady wait. Reading another process's system call takes the right to trace it, which a
// parent has.
inline bool threadWaitsInSelect(pid_t pid, const std::string& name) {
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(taskDir.c_str());
    if (dir == nullptr) return false;
    bool waits = false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = taskDir + "/" + entry->d_name;
        std::ifstream commFile(task + "/comm");
        std::ifstream syscallFile(task + "/syscall");
        std::string comm;
        long call = -1;
        if (!std::getline(commFile, comm) || comm != name || !(syscallFile >> call)) continue;
#ifdef SYS_select
        waits = waits || call == SYS_select;
#endif
        waits = waits || call == SYS_pselect6;
    }
    closedir(dir);
    return waits;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || UVCBRIDGE_TSAN_BUILD
// The sanitizer's allocator (freed blocks wait in a quarantine) or shadow maps memory for itself
// as it goes, so only the mappings of something are compared: files and memfds, which is where
// a graphic buffer that is still mapped shows.
constexpr bool kCountAnonymousMappings = false;
#else
constexpr bool kCountAnonymousMappings = true;
#endif

// A line of /proc/self/maps names its mapping after the fifth field; anonymous ones have none.
inline bool isAnonymousMapping(const std::string& line) {
    std::istringstream fields(line);
    std::string field, name;
    for (int i = 0; i < 5; ++i) fields >> field;
    fields >> name;
    return name.empty();
}

inline std::vector<std::string> mappingLines() {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> lines;
    for (std::string line; std::getline(maps, line);) {
        if (kCountAnonymousMappings || !isAnonymousMapping(line)) lines.push_back(line);
    }
    return lines;
}

inline int countMappings() {
    return static_cast<int>(mappingLines().size());
}

}  // namespace uvctest
