#include "Subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

extern char** environ;

namespace servicetest {

namespace {

constexpr std::chrono::seconds kHangGuard(30);

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int error = posix_spawn(&mPid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(error);
        mPid = -1;
    }

    mOut.fd = outPipe[0];
    mErr.fd = errPipe[0];
    mOut.reader = std::thread(&Subprocess::readAll, this, &mOut);
    mErr.reader = std::thread(&Subprocess::readAll, this, &mErr);
}

Subprocess::~Subprocess() {
    if (mPid > 0 && !mReaped) kill(SIGKILL);
    joinReaders();
}

void Subprocess::readAll(Stream* stream) {
    char buffer[65536];
    for (;;) {
        ssize_t count = read(stream->fd, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> guard(mLock);
        if (count <= 0) {
            stream->closed = true;
            break;
        }
        stream->text.append(buffer, static_cast<size_t>(count));
        mChanged.notify_all();
    }
    close(stream->fd);
    mChanged.notify_all();
}

void Subprocess::joinReaders() {
    if (mOut.reader.joinable()) mOut.reader.join();
    if (mErr.reader.joinable()) mErr.reader.join();
}

std::string Subprocess::out() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mOut.text;
}

std::string Subprocess::err() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mErr.text;
}

bool Subprocess::waitFor(const Stream& stream, const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mLock);
    mChanged.wait_for(lock, kHangGuard, [&] { return done() || stream.closed; });
    return done();
}

bool Subprocess::waitForOut(const std::string& text) {
    return waitFor(mOut, [&] { return mOut.text.find(text) != std::string::npos; });
}

bool Subprocess::waitForErr(const std::string& text) {
    return waitFor(mErr, [&] { return mErr.text.find(text) != std::string::npos; });
}

bool Subprocess::waitForOutSize(size_t size) {
    return waitFor(mOut, [&] { return mOut.text.size() >= size; });
}

int Subprocess::kill(int sig) {
    if (mPid > 0 && !mReaped) ::kill(mPid, sig);
    return wait();
}

int Subprocess::wait() {
    if (mPid > 0 && !mReaped) {
        while (waitpid(mPid, &mStatus, 0) < 0 && errno == EINTR) {
        }
        mReaped = true;
    }
    joinReaders();
    return mStatus;
}

RunResult run(const std::vector<std::string>& argv) {
    Subprocess process(argv);
    RunResult result;
    result.status = process.wait();
    result.out = process.out();
    result.err = process.err();
    return result;
}

}  // namespace servicetest
