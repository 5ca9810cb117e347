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

// Takes the simulation's own options out of argv; the rest goes to the daemon unchanged. False,
// with `error` set, when a value is missing.
bool takeSimOptions(std::vector<char*>* args, SimOptions* options, std::string* error) {
    struct Known {
        const char* name;
        std::string* value;
    };
    const Known known[] = {{"--usb-link", &options->usbLink}, {"--sim-control", &options->control}};
    std::vector<char*> rest;
    for (size_t i = 0; i < args->size(); ++i) {
        const std::string word = (*args)[i];
        const Known* match = nullptr;
        std::string value;
        for (const Known& option : known) {
            const std::string name = option.name;
            if (word == name) {
                if (i + 1 >= args->size()) {
                    *error = "option '" + name + "' needs a value";
                    return false;
                }
                value = (*args)[++i];
                match = &option;
            } else if (word.rfind(name + "=", 0) == 0) {
                value = word.substr(name.size() + 1);
                match = &option;
            }
        }
        if (match == nullptr) {
            rest.push_back((*args)[i]);
            continue;
        }
        if (value.empty()) {
            *error = "option '" + std::string(match->name) + "' needs a value";
            return false;
        }
        *match->value = value;
    }
    *args = rest;
    return true;
}

int usageError(const std::string& error) {
    fprintf(stderr, "uvcbridged-sim: %s\nTry 'uvcbridged-sim --help' for the settings.\n",
            error.c_str());
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::vector<char*> args(argv, argv + argc);
    SimOptions sim;
    std::string error;
    if (!takeSimOptions(&args, &sim, &error)) return usageError(error);

    uvcbridged::DaemonOptions daemon;
    const int daemonArgc = static_cast<int>(args.size());
    switch (uvcbridged::parseDaemonOptions(daemonArgc, args.data(), &daemon, &error)) {
        case uvcbridged::ParseResult::kHelp:
            fputs(uvcbridged::daemonUsage().c_str(), stdout);
            fputs(kSimUsage, stdout);
            return 0;
        case uvcbridged::ParseResult::kError:
            return usageError(error);
        case uvcbridged::ParseResult::kRun:
            break;
    }
    if (sim.usbLink.empty()) return usageError("option '--usb-link' is required");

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

    args.push_back(nullptr);
    return uvcbridged::runDaemon(daemonArgc, args.data());
}
