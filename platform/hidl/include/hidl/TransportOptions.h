#pragma once

// Where services of this transport meet their clients: one Unix-domain socket per registered
// interface name and instance, in a runtime directory.
//
// The settings apply to every later registration and lookup of the process; set them before the
// first one. Programs set them with setTransportOptions(); without that call the runtime
// directory comes from the environment variable UVCBRIDGE_RUNTIME_DIR, else "/run/uvcbridge".
//
// The directory is created (last component only) with directoryMode and group when it does not
// exist. An existing directory is refused, with an error log, when group or others may write to
// it, and also, for registration, when neither this process's user nor root owns it: whoever can
// write there can impersonate services. Each socket gets socketMode and group before it listens.
// Whatever the modes say, only the owner may write to the directory and others never to a socket.

#include <chrono>
#include <cstddef>
#include <string>

#include <sys/types.h>

namespace android {
namespace hardware {

struct TransportOptions {
    static constexpr const char* kDefaultRuntimeDir = "/run/uvcbridge";
    static constexpr const char* kRuntimeDirEnv = "UVCBRIDGE_RUNTIME_DIR";

    std::string runtimeDir = kDefaultRuntimeDir;
    mode_t directoryMode = 0750;           // group members may connect, only the owner registers
    mode_t socketMode = 0660;              // connecting needs write access to the socket
    gid_t group = static_cast<gid_t>(-1);  // -1: the process's group, no change

    // How long a call made by this process waits for its reply; 0 waits for good. A call past
    // it fails with TIMED_OUT and its peer is dropped, as if it had died.
    std::chrono::milliseconds callTimeout{0};
    // Connections open at once; beyond, new ones wait in the listening socket's backlog.
    size_t maxConnections = 256;
    // Connections of one process open at once, so that one process cannot take them all; one
    // beyond is refused: it gets a message naming the limit and is closed.
    size_t maxConnectionsPerProcess = 32;
    // What all peers together may make this process hold: their input being read, their output
    // not yet read and their calls waiting. Past it the peer holding most is dropped, and new
    // connections are refused while it is used up. Read when the transport starts.
    size_t memoryBudget = 64u << 20;
};

// The built-in defaults with UVCBRIDGE_RUNTIME_DIR applied when it is set and not empty.
TransportOptions defaultTransportOptions();

void setTransportOptions(const TransportOptions& options);
TransportOptions getTransportOptions();

// File name of the socket of one service in the runtime directory: a short hash of the fully
// qualified interface name and the instance, so that any runtime directory path fits a socket
// address. The listener checks the full names on every lookup.
std::string serviceSocketName(const std::string& interfaceName, const std::string& instance);

}  // namespace hardware
}  // namespace android
