#pragma once

// A program that the simulation runs as a process of its own, its standard output and error
// going to a log file.

#include <sys/types.h>

#include <string>
#include <vector>

namespace uvcsim {

class ChildProcess {
public:
    // Starts argv[0] with argv; standard input reads /dev/null. Check running() for success.
    ChildProcess(std::string name, const std::vector<std::string>& argv, std::string logPath);
    // Stops the program if it still runs.
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    const std::string& name() const { return mName; }
    pid_t pid() const { return mPid; }
    const std::string& logPath() const { return mLogPath; }

    // True while the program runs; reaps it once it has ended.
    bool running();
    // SIGTERM, and SIGKILL when it has not ended within `graceMs`; then reaps it.
    void stop(int graceMs = 3000);
    // Sends `signal` and reaps the program.
    void kill(int signal);
    // Waits until the program ends; its exit status, or -1 when a signal ended it.
    int wait();
    // How the program ended, e.g. "exited with status 1" or "killed by signal 9".
    std::string endText() const;

    // The log's text, and its last `lines` lines.
    std::string log() const;
    std::string logTail(size_t lines) const;

private:
    bool reap(bool wait);

    const std::string mName;
    const std::string mLogPath;
    pid_t mPid = -1;
    bool mReaped = true;
    int mStatus = 0;
};

}  // namespace uvcsim
