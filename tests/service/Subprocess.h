#pragma once

// A program started by a test, with its standard output and error gathered as they arrive.

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace servicetest {

class Subprocess {
public:
    // Starts argv[0] with argv; standard input reads /dev/null.
    explicit Subprocess(const std::vector<std::string>& argv);
    // Kills the program with SIGKILL if it still runs, and reaps it.
    ~Subprocess();

    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t pid() const { return mPid; }

    std::string out() const;
    std::string err() const;

    // Waits until the output (or error) holds text, or the program has closed it; a guard of
    // half a minute keeps a broken program from hanging the test. True when the text came.
    bool waitForOut(const std::string& text);
    bool waitForErr(const std::string& text);
    // Waits until the output holds at least size bytes (same guard).
    bool waitForOutSize(size_t size);

    // Sends sig, then reaps the program; the wait status.
    int kill(int sig);
    // Waits until the program ends and both streams are closed; the wait status.
    int wait();

private:
    struct Stream {
        int fd = -1;
        std::string text;
        bool closed = false;
        std::thread reader;
    };

    void readAll(Stream* stream);
    bool waitFor(const Stream& stream, const std::function<bool()>& done);
    void joinReaders();

    pid_t mPid = -1;
    int mStatus = 0;
    bool mReaped = false;
    mutable std::mutex mLock;
    std::condition_variable mChanged;
    Stream mOut;
    Stream mErr;
};

struct RunResult {
    int status = -1;  // the wait status
    std::string out;
    std::string err;
};

// Runs a program to its end.
RunResult run(const std::vector<std::string>& argv);

}  // namespace servicetest
