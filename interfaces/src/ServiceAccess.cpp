#include <uvcbridge/ServiceAccess.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace uvcbridge {

namespace {

std::string userName(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

std::string groupName(gid_t gid) {
    const group* entry = getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

// "PATH (mode 0750, owner root, group video): permission denied; ..." with who may: the owner,
// and the group when its bit (`groupBit`) grants it.
std::string refusal(const std::string& what, const std::string& path, const struct stat& st,
                    mode_t groupBit) {
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const std::string owner = userName(st.st_uid);
    const std::string group = groupName(st.st_gid);
    std::string who = "as " + owner;
    if (st.st_uid != 0) who += " or root";
    if ((st.st_mode & groupBit) != 0) who += " or as a member of group " + group;
    return "cannot " + what + " " + path + " (mode " + mode + ", owner " + owner + ", group " +
           group + "): permission denied; run this " + who;
}

}  // namespace

std::string runtimeDirRefusal(const std::string& dir, const std::string& socketName) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return "cannot reach the runtime directory " + dir + ": " + strerror(errno);
    }
    if (faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES) {
        return refusal("enter the runtime directory", dir, st, S_IXGRP);
    }
    const std::string socket = dir + "/" + socketName;
    if (stat(socket.c_str(), &st) != 0) return {};
    if (faccessat(AT_FDCWD, socket.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES) {
        return refusal("connect to the service socket", socket, st, S_IWGRP);
    }
    return {};
}

}  // namespace uvcbridge
