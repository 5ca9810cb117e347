#include "DaemonOptions.h"

#include <cstring>
#include <functional>
#include <sstream>
#include <vector>

#include <cutils/properties.h>
#include <hidl/TransportOptions.h>
#include <uvcbridge/Logging.h>

namespace uvcbridged {

namespace {

using ::android::hardware::TransportOptions;

// Stores one option's value; false when the value is not acceptable.
using Setter = std::function<bool(DaemonOptions&, const std::string&)>;

bool setLogLevel(DaemonOptions& options, const std::string& value) {
    return ::uvcbridge::logging::parseLogLevel(value, &options.logPriority);
}

Setter pathSetter(std::string DaemonOptions::*member) {
    return [member](DaemonOptions& options, const std::string& value) {
        options.*member = value;
        return !value.empty();
    };
}

Setter uvcPathSetter(std::string android::UvcPaths::*member) {
    return [member](DaemonOptions& options, const std::string& value) {
        options.paths.*member = value;
        return !value.empty();
    };
}

// A whole number from min to max, in decimal.
bool parseCount(const std::string& value, unsigned long long min, unsigned long long max,
                unsigned long long* count) {
    if (value.empty() || value.size() > 9 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *count = std::stoull(value);
    return *count >= min && *count <= max;
}

// 0: calls wait for their reply for good.
bool setCallTimeout(DaemonOptions& options, const std::string& value) {
    unsigned long long ms;
    if (!parseCount(value, 0, 3600 * 1000, &ms)) return false;
    options.callTimeout = std::chrono::milliseconds(ms);
    return true;
}

bool setMaxConnections(DaemonOptions& options, const std::string& value) {
    unsigned long long count;
    if (!parseCount(value, 1, 1 << 20, &count)) return false;
    options.maxConnections = static_cast<size_t>(count);
    return true;
}

bool setMaxConnectionsPerProcess(DaemonOptions& options, const std::string& value) {
    unsigned long long count;
    if (!parseCount(value, 1, 1 << 20, &count)) return false;
    options.maxConnectionsPerProcess = static_cast<size_t>(count);
    return true;
}

// One setting of the command line, with its --help text.
struct Setting {
    const char* name;  // the option, without its "--"
    const char* argument;
    Setter set;
    std::string description;
    std::string defaultValue;
};

std::vector<Setting> settings() {
    const android::UvcPaths paths;
    return {
            {"runtime-dir", "DIR", pathSetter(&DaemonOptions::runtimeDir),
             "directory of the transport's sockets",
             "$" + std::string(TransportOptions::kRuntimeDirEnv) + ", else " +
                     TransportOptions::kDefaultRuntimeDir},
            {"property-file", "FILE", pathSetter(&DaemonOptions::propertyFile),
             "system properties file", "$" PROPERTY_FILE_ENV ", else " PROPERTY_FILE_DEFAULT},
            {"log-level", "LEVEL", setLogLevel,
             std::string("lowest priority logged: ") + ::uvcbridge::logging::kLogLevelNames,
             "info"},
            {"uvc-function", "DIR", uvcPathSetter(&android::UvcPaths::functionDir),
             "configfs directory of the gadget's UVC function", paths.functionDir},
            {"dev-dir", "DIR", uvcPathSetter(&android::UvcPaths::devDir),
             "directory of the device nodes", paths.devDir},
            {"sysfs-video4linux", "DIR", uvcPathSetter(&android::UvcPaths::sysfsVideo4linux),
             "sysfs class directory of the video nodes", paths.sysfsVideo4linux},
            {"call-timeout", "MS", setCallTimeout,
             "how long a client may take to answer a call before it is dropped; 0: no limit",
             std::to_string(DaemonOptions().callTimeout.count())},
            {"max-connections", "N", setMaxConnections,
             "connections served at once; more wait until one ends",
             std::to_string(DaemonOptions().maxConnections)},
            {"max-connections-per-process", "N", setMaxConnectionsPerProcess,
             "connections one process may have open; more are refused",
             std::to_string(DaemonOptions().maxConnectionsPerProcess)},
    };
}

void printOption(std::ostream& out, const std::string& synopsis, const std::string& description) {
    constexpr size_t kColumn = 28;
    out << "  " << synopsis
        << std::string(synopsis.size() < kColumn ? kColumn - synopsis.size() : 1, ' ')
        << description << "\n";
}

}  // namespace

ParseResult parseDaemonOptions(int argc, const char* const argv[], DaemonOptions* result,
                               std::string* error,
                               const std::vector<uvcbridge::cmdline::Option>& more) {
    const std::vector<Setting> known = settings();
    std::vector<uvcbridge::cmdline::Option> table = {uvcbridge::cmdline::helpOption()};
    for (const Setting& setting : known) {
        table.push_back(uvcbridge::cmdline::valueOption(
                setting.name, [&setting, result](const std::string& value, std::string*) {
                    return setting.set(*result, value);
                }));
    }
    table.insert(table.end(), more.begin(), more.end());
    return uvcbridge::cmdline::parse(argc, argv, table, error);
}

std::string daemonUsage() {
    std::ostringstream text;
    text << "Usage: uvcbridged [OPTION]...\n"
         << "Serves the desktop camera service \"default\" and its webcam controller.\n\n";
    for (const Setting& setting : settings()) {
        printOption(text, "--" + std::string(setting.name) + " " + setting.argument,
                    setting.description);
        printOption(text, "", "(default: " + setting.defaultValue + ")");
    }
    printOption(text, "--help", "print this help and exit");
    return text.str();
}

}  // namespace uvcbridged
