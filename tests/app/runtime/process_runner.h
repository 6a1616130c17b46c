#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tolm::test {

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

struct ProcessResult {
    int exit_code = -1;  // -1 when the process did not exit normally
    int pid = 0;
    std::string out;
    std::string err;
};

// A private temporary folder removed at the end; it also serves as the home,
// XDG folders, temp folder and state directory of the processes it runs.
class ProcessSandbox {
  public:
    ProcessSandbox();
    ~ProcessSandbox();
    ProcessSandbox(const ProcessSandbox&) = delete;
    ProcessSandbox& operator=(const ProcessSandbox&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path state_dir() const { return root_ / "state"; }

    // Runs `program` with `args` (argv[0] is the program path) in an
    // environment that points every per-user folder into the sandbox, and
    // waits for it.
    ProcessResult run(const std::filesystem::path& program,
                      const std::vector<std::string>& args) const;

    // A copy of `program` under `name` in the sandbox (executable).
    std::filesystem::path copy_program(const std::filesystem::path& program,
                                       const std::string& name) const;

  private:
    std::filesystem::path root_;
};

}  // namespace tolm::test
