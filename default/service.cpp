// uvcbridged: hosts the desktop camera service "default" and serves every remote call on its
// main thread. The body lives in runDaemon() so that the simulation build runs the same start-up.

#define LOG_TAG "uvcbridged"

#include <malloc.h>

#include <cstdio>
#include <string>

#include <cutils/properties.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/TransportOptions.h>
#include <log/log.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>
#include <uvcbridge/Logging.h>

#include "CameraDesktop.h"
#include "Daemon.h"
#include "DaemonOptions.h"
#include "DeviceAffinity.h"
#include "uvc/UvcConfig.h"

using ::android::sp;
using ::android::hardware::TransportOptions;
using ::quorvex::hardware::camera::desktop::implementation::CameraDesktop;

namespace {

// Peers' messages and output are buffers of up to a few MiB. With a fixed threshold they are
// always mapped on their own, so that what a dropped peer held goes back to the system at once;
// glibc's sliding threshold would soon put them on the heap, whose freed middle stays resident.
void boundHeapGrowth() {
    constexpr int kMapFromBytes = 128 * 1024;
    mallopt(M_MMAP_THRESHOLD, kMapFromBytes);
}

// Settings that must be in place before the service exists.
void applyPlatformOptions(const uvcbridged::DaemonOptions& options) {
    boundHeapGrowth();
    ::uvcbridge::logging::setUpLogging("uvcbridged", options.logPriority);
    if (!options.propertyFile.empty()) property_set_file(options.propertyFile.c_str());
    TransportOptions transport = ::android::hardware::defaultTransportOptions();
    if (!options.runtimeDir.empty()) transport.runtimeDir = options.runtimeDir;
    transport.callTimeout = options.callTimeout;
    transport.maxConnections = options.maxConnections;
    transport.maxConnectionsPerProcess = options.maxConnectionsPerProcess;
    ::android::hardware::setTransportOptions(transport);
}

}  // namespace

int uvcbridged::runDaemon(int argc, char* argv[]) {
    uvcbridged::DaemonOptions options;
    std::string error;
    switch (uvcbridged::parseDaemonOptions(argc, argv, &options, &error)) {
        case uvcbridged::ParseResult::Help:
            fputs(uvcbridged::daemonUsage().c_str(), stdout);
            return 0;
        case uvcbridged::ParseResult::Error:
            fprintf(stderr, "uvcbridged: %s\nTry 'uvcbridged --help' for the settings.\n",
                    error.c_str());
            return 2;
        case uvcbridged::ParseResult::Run:
            break;
    }
    return runDaemon(options);
}

int uvcbridged::runDaemon(const DaemonOptions& options) {
    applyPlatformOptions(options);
    // A function that is not there, or offers nothing, is said at once, not at the first host.
    ::android::UvcConfig::checkFunction(options.paths.functionDir);

    sp<CameraDesktop> service = new CameraDesktop(options.paths);

    // The main thread becomes the only binder thread; on these devices it gets the big cores.
    if (uvcbridged::isUpperCpuDevice()) uvcbridged::setUpperCpuAffinity();

    ::android::hardware::configureRpcThreadpool(1, true /* callerWillJoin */);
    if (service->registerAsService("default") != ::android::OK) {
        ALOGE("Cannot register Camera Desktop HAL service");
        return 1;
    }
    ALOGD("Registered Camera Desktop HAL service success!");
    ::android::hardware::joinRpcThreadpool();
    return 0;
}
