#pragma once

#include "DaemonOptions.h"

namespace uvcbridged {

// The whole daemon: parses the command line, creates and registers the service and serves calls
// on the calling thread. Returns only on a usage error or when registration fails; the result is
// the process's exit status.
int runDaemon(int argc, char* argv[]);

// The same with the command line already parsed.
int runDaemon(const DaemonOptions& options);

}  // namespace uvcbridged
