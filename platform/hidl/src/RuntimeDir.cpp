// Opens the directory that holds the Unix-domain sockets, then listens on and connects to sockets
// in it by name. The directory is kept as a descriptor and later steps go through it, so they
// reach the directory that open() checked even if its path has since come to name another. open()
// and listen() report failure through a status, connect() only through an invalid descriptor.
#define LOG_TAG "HidlTransport"

#include "RuntimeDir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <log/log.h>

namespace android {
namespace hardware {
namespace details {

namespace {

std::string procPath(int fd) {
    // A Unix socket address cannot be given relative to a descriptor, so the directory is reached
    // through its entry in /proc, which must be mounted.
    return "/proc/self/fd/" + std::to_string(fd);
}

bool socketAddress(int dir, const std::string& name, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::string path = procPath(dir) + '/' + name;
    // The comparison keeps a byte for the terminating zero. On Linux sun_path has 108 bytes, so
    // 107 characters fit: "/proc/self/fd/7/" takes 16 and leaves 91 for the name.
    if (path.size() >= sizeof(address.sun_path)) return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

UniqueFd openDir(const std::string& path) {
    // O_PATH needs no read permission on the directory, and the descriptor still serves fstat()
    // and the calls that take a directory.
    return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Sets the mode and group of a directory this process has just made; mkdir's mode passes
// through the umask.
bool adoptNewDir(int dir, const TransportOptions& options) {
    // fchmod() and fchown() do not accept an O_PATH descriptor, so both changes go through its
    // /proc path.
    std::string path = procPath(dir);
    // Group and world write are masked off, so 0777 becomes 0755; refusal() would otherwise reject
    // the new directory.
    if (chmod(path.c_str(), options.directoryMode & ~(S_IWGRP | S_IWOTH)) != 0) return false;
    return options.group == static_cast<gid_t>(-1) ||
           chown(path.c_str(), static_cast<uid_t>(-1), options.group) == 0;
}

// Whoever can write to the directory can replace the sockets in it, so group and world write are
// refused for every purpose. The owner matters only for registering, and must then be this user or
// root.
const char* refusal(const struct stat& st, RuntimeDir::Purpose purpose) {
    if ((st.st_mode & S_IWOTH) != 0) return "writable by every user";
    if ((st.st_mode & S_IWGRP) != 0) return "writable by its group";
    if (purpose == RuntimeDir::Purpose::Register && st.st_uid != geteuid() && st.st_uid != 0) {
        return "owned by another user";
    }
    return nullptr;
}

}  // namespace

RuntimeDir::RuntimeDir(UniqueFd dir, const TransportOptions& options)
    : mDir(std::move(dir)), mOptions(options) {}

std::unique_ptr<RuntimeDir> RuntimeDir::open(const TransportOptions& options, Purpose purpose,
                                             status_t& status) {
    const std::string& path = options.runtimeDir;
    UniqueFd dir = openDir(path);
    if (!dir.valid() && errno == ENOENT && purpose == Purpose::Register) {
        if (mkdir(path.c_str(), options.directoryMode & ~(S_IWGRP | S_IWOTH)) == 0) {
            dir = openDir(path);
            if (dir.valid() && !adoptNewDir(dir.get(), options)) {
                status = -errno;
                ALOGE("Cannot set mode and group of runtime directory %s: %s", path.c_str(),
                      strerror(errno));
                return nullptr;
            }
        } else if (errno == EEXIST) {
            // Another process made the directory after the first attempt to open it. It keeps the
            // mode and group it has, and must pass the checks below.
            dir = openDir(path);
        }
    }
    if (!dir.valid()) {
        status = -errno;
        // For other purposes a missing directory is reported by the status alone, without a log
        // line.
        if (errno != ENOENT || purpose == Purpose::Register) {
            ALOGE("Cannot open runtime directory %s: %s", path.c_str(), strerror(errno));
        }
        return nullptr;
    }

    struct stat st;
    // Checks the directory that was opened, whatever the path names by now.
    if (fstat(dir.get(), &st) != 0) {
        status = -errno;
        ALOGE("Cannot stat runtime directory %s: %s", path.c_str(), strerror(errno));
        return nullptr;
    }
    if (const char* reason = refusal(st, purpose)) {
        status = PERMISSION_DENIED;
        ALOGE("Refusing runtime directory %s: %s", path.c_str(), reason);
        return nullptr;
    }
    status = OK;
    return std::unique_ptr<RuntimeDir>(new RuntimeDir(std::move(dir), options));
}

bool RuntimeDir::bindSocket(int socket, const std::string& name) const {
    sockaddr_un address;
    if (!socketAddress(mDir.get(), name, address)) {
        errno = ENAMETOOLONG;
        return false;
    }
    return bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

bool RuntimeDir::isServed(const std::string& name) const {
    // A socket file outlives the process that bound it, but connecting succeeds only while a
    // socket is listening there.
    UniqueFd probe = connect(name);
    return probe.valid();
}

UniqueFd RuntimeDir::listen(const std::string& name, status_t& status) const {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    bool bound = socket.valid() && bindSocket(socket.get(), name);
    // The name exists already: it is either in use or left over from a process that has ended.
    if (!bound && errno == EADDRINUSE) {
        struct stat st;
        if (isServed(name)) {
            status = ALREADY_EXISTS;
            ALOGE("Socket %s in %s is served by another process", name.c_str(),
                  mOptions.runtimeDir.c_str());
            return UniqueFd();
        }
        // Only a socket is replaced, never another kind of file.
        if (fstatat(mDir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISSOCK(st.st_mode) && unlinkat(mDir.get(), name.c_str(), 0) == 0) {
            bound = bindSocket(socket.get(), name);
        } else {
            // The probe and the calls above may have changed errno, which the status below is made
            // from.
            errno = EADDRINUSE;
        }
    }
    // Nobody can connect before listen(), so the socket is never reachable with the wrong mode.
    bool ready = bound &&
                 fchmodat(mDir.get(), name.c_str(), mOptions.socketMode & ~S_IWOTH, 0) == 0 &&
                 (mOptions.group == static_cast<gid_t>(-1) ||
                  fchownat(mDir.get(), name.c_str(), static_cast<uid_t>(-1), mOptions.group,
                           AT_SYMLINK_NOFOLLOW) == 0) &&
                 ::listen(socket.get(), SOMAXCONN) == 0;
    if (!ready) {
        // The steps above stop at the first that fails, so errno still tells why.
        status = -errno;
        ALOGE("Cannot listen on %s in %s: %s", name.c_str(), mOptions.runtimeDir.c_str(),
              strerror(errno));
        return UniqueFd();
    }
    status = OK;
    return socket;
}

UniqueFd RuntimeDir::connect(const std::string& name) const {
    sockaddr_un address;
    if (!socketAddress(mDir.get(), name, address)) return UniqueFd();
    // Unlike the listening socket this one blocks, so connect() may wait while the listener's
    // backlog is full; a signal during the wait leads to another try.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return UniqueFd();
    int result;
    do {
        result = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? std::move(socket) : UniqueFd();
}

}  // namespace details
}  // namespace hardware
}  // namespace android
