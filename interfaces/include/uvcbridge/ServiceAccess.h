#pragma once

// Whether a client process may reach the daemon's services at all. Access to the broker is
// access to its runtime directory (mode 0750) and the sockets in it (0660): a user who may not
// enter it would otherwise wait for a service that never answers.

#include <string>

namespace uvcbridge {

// Why this process cannot reach the service socket `socketName` in the runtime directory `dir`,
// naming the owner, group and mode it lacks; "" when it may, and when the directory or the socket
// is not there yet (the daemon makes them when it starts).
std::string runtimeDirRefusal(const std::string& dir, const std::string& socketName);

}  // namespace uvcbridge
