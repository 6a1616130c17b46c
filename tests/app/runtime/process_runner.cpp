#include "process_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace tolm::test {
namespace {

bool replaced_variable(std::string_view entry) {
    static constexpr std::string_view kPrefixes[] = {
        "TOLM_", "HOME=", "XDG_", "TMPDIR=", "LOCALAPPDATA=", "APPDATA=",
    };
    for (std::string_view prefix : kPrefixes) {
        if (entry.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

ProcessSandbox::ProcessSandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellaro-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* folder : {"home", "data", "config", "run", "tmp", "state"}) {
        std::filesystem::create_directories(root_ / folder);
        std::filesystem::permissions(root_ / folder, std::filesystem::perms::owner_all);
    }
}

ProcessSandbox::~ProcessSandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

ProcessResult ProcessSandbox::run(const std::filesystem::path& program,
                                  const std::vector<std::string>& args) const {
    std::vector<std::string> env_strings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!replaced_variable(*entry)) env_strings.emplace_back(*entry);
    }
    env_strings.push_back("HOME=" + (root_ / "home").string());
    env_strings.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    env_strings.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    env_strings.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
    env_strings.push_back("TMPDIR=" + (root_ / "tmp").string());
    env_strings.push_back("TOLM_STATE_DIR=" + state_dir().string());

    std::vector<char*> env;
    for (auto& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<std::string> arg_strings = args;
    arg_strings.insert(arg_strings.begin(), program.string());
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    const std::string out_path = (root_ / "stdout.txt").string();
    const std::string err_path = (root_ / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("posix_spawn failed");

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ProcessResult result;
    result.pid = pid;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

std::filesystem::path ProcessSandbox::copy_program(const std::filesystem::path& program,
                                                   const std::string& name) const {
    const std::filesystem::path folder = root_ / "bin";
    std::filesystem::create_directories(folder);
    const std::filesystem::path copy = folder / name;
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    return copy;
}

}  // namespace tolm::test
