#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <android/log.h>
#include <cmdline/CommandLine.h>
#include <hidl/TransportOptions.h>

#include "uvc/UvcPaths.h"

namespace uvcbridged {

// The settings of uvcbridged, from its command line. An empty path keeps the platform default.
struct DaemonOptions {
    std::string runtimeDir;    // the transport's runtime directory
    std::string propertyFile;  // the system properties file
    int logPriority = ANDROID_LOG_INFO;
    android::UvcPaths paths;
    // How long the daemon waits for a client to answer a call before treating it as gone; 0
    // waits for good.
    std::chrono::milliseconds callTimeout{3000};
    size_t maxConnections = android::hardware::TransportOptions().maxConnections;
    size_t maxConnectionsPerProcess =
            android::hardware::TransportOptions().maxConnectionsPerProcess;
};

using ::uvcbridge::cmdline::ParseResult;

// Fills options from argv; on ParseResult::Error, error says what was wrong. `more` are options of
// a program that runs the daemon with settings of its own.
ParseResult parseDaemonOptions(int argc, const char* const argv[], DaemonOptions* options,
                               std::string* error,
                               const std::vector<::uvcbridge::cmdline::Option>& more = {});

// The --help text: every setting with its default.
std::string daemonUsage();

}  // namespace uvcbridged
