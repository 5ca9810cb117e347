#pragma once

#include <memory>
#include <string>

#include <hidl/TransportOptions.h>
#include <utils/Errors.h>

#include "UniqueFd.h"

namespace android {
namespace hardware {
namespace details {

// The runtime directory, opened once for one registration or lookup and checked on the open
// descriptor. Sockets are reached through /proc/self/fd/N/name, which fits a socket address
// however long the directory's path is.
class RuntimeDir {
public:
    enum class Purpose { Register, Lookup };

    // For registration the directory is created when missing. Null when it is missing (for a
    // lookup), unusable or refused; every failure but a missing directory is logged.
    static std::unique_ptr<RuntimeDir> open(const TransportOptions& options, Purpose purpose,
                                            status_t& status);

    // A listening socket of that name; a stale socket of a process that is gone is replaced.
    UniqueFd listen(const std::string& name, status_t& status) const;
    // A socket connected to the listener of that name; invalid when nobody listens.
    UniqueFd connect(const std::string& name) const;

private:
    RuntimeDir(UniqueFd dir, const TransportOptions& options);

    bool bindSocket(int socket, const std::string& name) const;
    bool isServed(const std::string& name) const;

    UniqueFd mDir;
    TransportOptions mOptions;
};

}  // namespace details
}  // namespace hardware
}  // namespace android
