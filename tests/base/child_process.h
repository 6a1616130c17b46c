#pragma once

#include <sys/types.h>

#include <string>

namespace tolm::testing {

// Lets this test program run again as a child that plays one role instead of
// running the tests. Define a role at namespace scope:
//   const ChildRole kWriter("event-log-writer", [] { ...; return 0; });
// A child reads what it needs from its environment and exits with the
// function's result (through exit(), so static objects are destroyed).
class ChildRole {
  public:
    ChildRole(const char* name, int (*role)());
};

// Starts this program as a child playing `role`, with the current environment.
class ChildProcess {
  public:
    explicit ChildProcess(const std::string& role);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The child's exit code, or -1 when it did not exit normally.
    int wait();

  private:
    pid_t pid_ = -1;
};

}  // namespace tolm::testing
