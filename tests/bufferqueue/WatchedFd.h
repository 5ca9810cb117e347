#pragma once

// A pipe whose write end a test hands out as a "fence" descriptor: the read end
// sees end-of-file exactly when every copy of the write end has been closed,
// and the pipe's inode identifies the file behind any duplicate.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace uvctest {

inline ino_t inodeOf(int fd) {
    struct stat st = {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

class WatchedFd {
public:
    WatchedFd() {
        int fds[2] = {-1, -1};
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            mReadFd = fds[0];
            mWriteFd = fds[1];
        }
    }
    ~WatchedFd() {
        if (mWriteFd >= 0) close(mWriteFd);
        close(mReadFd);
    }
    WatchedFd(const WatchedFd&) = delete;
    WatchedFd& operator=(const WatchedFd&) = delete;

    // The write end; the caller owns it from now on.
    int release() {
        const int fd = mWriteFd;
        mWriteFd = -1;
        return fd;
    }
    bool closed() const {
        char byte;
        return read(mReadFd, &byte, 1) == 0;
    }
    ino_t inode() const { return inodeOf(mReadFd); }

private:
    int mReadFd = -1;
    int mWriteFd = -1;
};

}  // namespace uvctest
