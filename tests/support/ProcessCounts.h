#pragma once

// What a process holds of the kernel's: open descriptors and memory mappings. A frame path that
// leaks either shows here.

#include <dirent.h>
#include <sys/types.h>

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

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator maps memory for itself as it goes (freed blocks wait in a
// quarantine), so only the mappings of something are compared: files and memfds, which is where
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
