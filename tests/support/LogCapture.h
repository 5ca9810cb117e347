#pragma once

// Collects the Android log lines a test produces, in place of the stderr logger. One capture at a
// time: liblog has a single process-wide logger.

#include <string>
#include <vector>

namespace uvctest {

struct LogLine {
    int priority;  // android_LogPriority
    std::string tag;
    std::string message;
};

class LogCapture {
public:
    LogCapture();   // also lowers the minimum priority to debug
    ~LogCapture();  // restores the stderr logger and the previous minimum priority

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    std::vector<std::string> messages(const std::string& tag) const;  // of one tag, in order
    void clear();

private:
    int mPreviousPriority;
};

}  // namespace uvctest
