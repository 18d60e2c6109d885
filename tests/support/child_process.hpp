#pragma once
// Helper programs a test starts itself (cupsd, lpadmin, socat), found on PATH
// and given the test's own environment.

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

extern char** environ;

namespace dz::test {

// Starts the program; -1 when it cannot be started.
inline pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Runs the program to its end: its exit status, -1 when it could not run or was killed.
inline int run(std::vector<std::string> args) {
    const pid_t pid = spawn(std::move(args));
    if (pid < 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// SIGTERM to a program spawn started, then waits for its end; pid becomes -1.
inline void terminate(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace dz::test
