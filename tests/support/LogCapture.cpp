/*
 * Routes liblog's output to a function that appends each line to a global list, which the capture
 * object hands out as copies. The state is global because the logger is a plain function pointer
 * with no room for an object, and one mutex guards it since any thread may log.
 */
#include "LogCapture.h"

#include <android/log.h>

#include <mutex>

#include <gtest/gtest.h>

namespace uvctest {

namespace {

std::mutex gLock;
std::vector<LogLine> gLines;
bool gActive = false;

void captureLine(const struct __android_logger_data* data, const char* message) {
    std::lock_guard<std::mutex> lock(gLock);
    // Null becomes an empty string, as a std::string cannot be built from a null pointer.
    gLines.push_back({data->priority, data->tag ? data->tag : "", message ? message : ""});
}

}  // namespace

LogCapture::LogCapture() {
    {
        std::lock_guard<std::mutex> lock(gLock);
        if (gActive) ADD_FAILURE() << "only one LogCapture may be active";
        gActive = true;
        gLines.clear();
    }
    mPreviousPriority = __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
    __android_log_set_logger(captureLine);
}

LogCapture::~LogCapture() {
    __android_log_set_logger(__android_log_stderr_logger);
    __android_log_set_minimum_priority(mPreviousPriority);
    std::lock_guard<std::mutex> lock(gLock);
    gLines.clear();
    gActive = false;
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(gLock);
    return gLines;
}

std::vector<std::string> LogCapture::messages(const std::string& tag) const {
    std::vector<std::string> result;
    // lines() returns a copy, so the lock is not held while filtering.
    for (const LogLine& line : lines()) {
        if (line.tag == tag) result.push_back(line.message);
    }
    return result;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(gLock);
    gLines.clear();
}

}  // namespace uvctest
