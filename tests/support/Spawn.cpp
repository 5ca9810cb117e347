/*
 * Copies the environment without the variable, appends the new value and starts the child with
 * posix_spawn().
 */
#include "Spawn.h"

extern char** environ;

namespace uvctest {

pid_t spawnWithEnv(const std::vector<std::string>& argv, const posix_spawn_file_actions_t& actions,
                   const std::string& name, const std::string& value) {
    if (argv.empty()) return -1;
    const std::string assignment = name + "=";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // The "=" belongs to the prefix, so replacing LOG drops "LOG=1" but keeps "LOG_TAG=x".
        if (std::string(*e).rfind(assignment, 0) != 0) env.push_back(*e);
    }
    env.push_back(assignment + value);

    std::vector<std::string> args = argv;
    std::vector<char*> argp, envp;
    // Pointers are taken only once both vectors are complete, since growth could move the strings.
    for (std::string& a : args) argp.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    argp.push_back(nullptr);
    envp.push_back(nullptr);

    pid_t pid = -1;
    if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) return -1;
    return pid;
}

}  // namespace uvctest
