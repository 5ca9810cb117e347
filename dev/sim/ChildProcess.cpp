/*
 * Forks and execs a program with its output sent to a log file, then follows it by pid until
 * waitpid has collected it. The signalling and waiting paths all end in reap(), which records the
 * exit status once and sets mReaped. From then on mPid is no longer signalled or waited for, and
 * endText() describes the stored status. The log is read afresh from disk at each request, so it
 * can also be read while the program still writes.
 */
#include "ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace uvcsim {

ChildProcess::ChildProcess(std::string name, const std::vector<std::string>& argv,
                           std::string logPath)
    : mName(std::move(name)), mLogPath(std::move(logPath)) {
    // The pointers borrow the strings of argv, which outlive the execv call; execv needs the
    // closing null.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // Opened before the fork, so that the child only calls async-signal-safe functions.
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // O_CLOEXEC closes this descriptor at exec, while the copies dup2 makes on 1 and 2 lack the
    // flag and stay open in the program.
    const int output = open(mLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (input < 0 || output < 0) {
        if (input >= 0) close(input);
        if (output >= 0) close(output);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(input, STDIN_FILENO);
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        execv(args[0], args.data());
        const char failed[] = "exec failed\n";
        if (write(STDERR_FILENO, failed, sizeof(failed) - 1) < 0) {
            // Nothing more can be reported.
        }
        // _exit skips the exit handlers and stdio buffers copied from the parent, which exit()
        // would run and flush a second time.
        _exit(127);
    }
    close(input);
    close(output);
    if (pid > 0) {
        mPid = pid;
        mReaped = false;
    }
}

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::reap(bool wait) {
    // Also covers a start that failed: mReaped is then still true, so waitpid is never given the
    // pid -1, which means any child.
    if (mReaped) return true;
    int status = 0;
    pid_t result;
    do {
        result = waitpid(mPid, &status, wait ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == mPid || result < 0) {
        mStatus = status;
        mReaped = true;
    }
    return mReaped;
}

bool ChildProcess::running() {
    return !reap(false);
}

void ChildProcess::stop(int graceMs) {
    // An unreaped child keeps its pid, so the signals below cannot reach a stranger; once it is
    // reaped the number may be reused.
    if (mReaped) return;
    ::kill(mPid, SIGTERM);
    constexpr int kStepMs = 10;
    // The default 3000 ms allows up to 300 polls, and a program that ends early is noticed within
    // about 10 ms.
    for (int waited = 0; waited < graceMs; waited += kStepMs) {
        if (reap(false)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    }
    kill(SIGKILL);
}

void ChildProcess::kill(int signal) {
    if (mReaped) return;
    ::kill(mPid, signal);
    // Blocks until the program ends, so `signal` has to be one that ends it.
    reap(true);
}

int ChildProcess::wait() {
    reap(true);
    return WIFEXITED(mStatus) ? WEXITSTATUS(mStatus) : -1;
}

std::string ChildProcess::endText() const {
    if (!mReaped) return "running";
    if (WIFEXITED(mStatus)) return "exited with status " + std::to_string(WEXITSTATUS(mStatus));
    if (WIFSIGNALED(mStatus)) return "killed by signal " + std::to_string(WTERMSIG(mStatus));
    return "ended";
}

std::string ChildProcess::log() const {
    std::ifstream in(mLogPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ChildProcess::logTail(size_t lines) const {
    const std::string text = log();
    size_t start = text.size();
    // A final newline closes the last line and does not count as a separator. For "a\nb\nc\n" and
    // 2 lines the scan starts at 5, meets the newlines at 3 and 1, and stops with start 2, giving
    // "b\nc\n".
    if (start > 0 && text[start - 1] == '\n') --start;
    for (size_t found = 0; start > 0; --start) {
        if (text[start - 1] == '\n' && ++found == lines) break;
    }
    return text.substr(start);
}

}  // namespace uvcsim
