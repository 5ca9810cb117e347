// uvcbridged-sim: the daemon linked with the emulated kernel. Before the daemon starts, an
// emulated UVC gadget node is created at <dev-dir>/video0 and its USB link is served on a Unix
// socket, so that a host in another process can plug in.

#define LOG_TAG "uvcbridged-sim"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <log/log.h>
#if UVCBRIDGE_TSAN_BUILD
#include <sanitizer/common_interface_defs.h>
#endif

#include "Daemon.h"
#include "DaemonOptions.h"
#include "SimControl.h"
#include "SimGadget.h"

namespace {

struct SimOptions {
    std::string usbLink;
    std::string control;
};

const char kSimUsage[] =
        "Simulation settings:\n"
        "  --usb-link PATH             Unix socket on which the gadget's USB link is served\n"
        "                              (required)\n"
        "  --sim-control PATH          Unix socket for counters and node re-plugging\n";

// The simulation's own options, beside the daemon's.
std::vector<uvcbridge::cmdline::Option> simOptions(SimOptions* options) {
    auto path = [](const char* name, std::string* value) {
        return uvcbridge::cmdline::valueOption(
                name, [name, value](const std::string& text, std::string* error) {
                    if (text.empty()) *error = "option '--" + std::string(name) + "' needs a value";
                    *value = text;
                    return !text.empty();
                });
    };
    return {path("usb-link", &options->usbLink), path("sim-control", &options->control)};
}

// ThreadSanitizer starts its symbolizer, a process it talks to over two pipes, when it first
// symbolizes a report, also one it suppresses. Started here, before any stream, it adds the same
// two descriptors to everything the simulation measures of the daemon, whenever that report
// comes.
void startSanitizerSymbolizer() {
#if UVCBRIDGE_TSAN_BUILD
    char symbolized[64];
    __sanitizer_symbolize_pc(reinterpret_cast<void*>(&startSanitizerSymbolizer), "%f", symbolized,
                             sizeof(symbolized));
#endif
}

int usageError(const std::string& error) {
    fprintf(stderr, "uvcbridged-sim: %s\nTry 'uvcbridged-sim --help' for the settings.\n",
            error.c_str());
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    SimOptions sim;
    uvcbridged::DaemonOptions daemon;
    std::string error;
    switch (uvcbridged::parseDaemonOptions(argc, argv, &daemon, &error, simOptions(&sim))) {
        case uvcbridged::ParseResult::Help:
            fputs(uvcbridged::daemonUsage().c_str(), stdout);
            fputs(kSimUsage, stdout);
            return 0;
        case uvcbridged::ParseResult::Error:
            return usageError(error);
        case uvcbridged::ParseResult::Run:
            break;
    }
    if (sim.usbLink.empty()) return usageError("option '--usb-link' is required");
    startSanitizerSymbolizer();

    uvcsim::SimGadget gadget(daemon.paths.devDir + "/video0", sim.usbLink);
    if (!gadget.create(&error)) {
        fprintf(stderr, "uvcbridged-sim: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<uvcsim::ControlServer> control;
    if (!sim.control.empty()) {
        control = uvcsim::ControlServer::start(
                sim.control,
                [&gadget](const std::string& request) { return gadget.handleRequest(request); },
                &error);
        if (control == nullptr) {
            fprintf(stderr, "uvcbridged-sim: %s\n", error.c_str());
            return 1;
        }
    }

    return uvcbridged::runDaemon(daemon);
}
