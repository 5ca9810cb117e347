#pragma once

// Starting a helper program of a test with one environment variable set for it.

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace uvctest {

// Starts argv[0] with `argv`, the file actions `actions` and this process's environment with
// `name` set to `value` (replacing any inherited value). Returns the child's pid, or -1.
pid_t spawnWithEnv(const std::vector<std::string>& argv, const posix_spawn_file_actions_t& actions,
                   const std::string& name, const std::string& value);

}  // namespace uvctest
