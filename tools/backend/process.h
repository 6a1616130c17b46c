#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tolm::devbackend {

// Full path of a program found on PATH (or in the usual sbin folders), empty when absent.
std::string find_program(const std::string& name);

// Starts a program with an argument vector (no shell); its output goes to
// `log_path` (appended) or nowhere when empty. Returns the pid, -1 on failure.
pid_t spawn_program(const std::vector<std::string>& args, const std::string& log_path);

// Runs a program to its end; true when it exited with status 0.
bool run_program(const std::vector<std::string>& args, const std::string& log_path);

// Ends a child started by spawn_program: SIGTERM, then SIGKILL after a grace period.
void stop_program(pid_t pid);

// A loopback TCP port that was free a moment ago.
int free_loopback_port();

// True once something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(int port);

}  // namespace tolm::devbackend
