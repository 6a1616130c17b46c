#include "app/runtime/command_line.h"

#include <charconv>

#include "base/state_dir.h"
#include "platform/fs/directories.h"

namespace tolm::app {
namespace {

template <typename Number>
bool parse_whole(std::string_view text, Number& out) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out, 10);
    return ec == std::errc() && ptr == end;
}

}  // namespace

std::string argument_value(int argc, char** argv, std::string_view name,
                           std::string_view fallback) {
    if (argv == nullptr) return std::string(fallback);
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        std::string_view arg = argv[i];
        if (arg == name) {
            // A name given last has no value: skip it rather than fail.
            if (i + 1 < argc && argv[i + 1] != nullptr) return argv[i + 1];
            continue;
        }
        if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
            return std::string(arg.substr(name.size() + 1));
        }
    }
    return std::string(fallback);
}

int argument_int(int argc, char** argv, std::string_view name, int fallback) {
    int value = 0;
    if (!parse_whole(argument_value(argc, argv, name, ""), value) || value < 1) return fallback;
    return value;
}

std::uint64_t argument_u64(int argc, char** argv, std::string_view name, std::uint64_t fallback) {
    std::uint64_t value = 0;
    if (!parse_whole(argument_value(argc, argv, name, ""), value)) return fallback;
    return value;
}

bool has_argument(int argc, char** argv, std::string_view name) {
    if (argv == nullptr) return false;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && name == argv[i]) return true;
    }
    return false;
}

std::filesystem::path state_root_from_cli(int argc, char** argv) {
    std::string given = argument_value(argc, argv, "--state-dir", "");
    if (!given.empty()) return given;
    std::filesystem::path root = state_dir();
    // A tool that only reads state still works when the folder cannot be made.
    platform::create_private_directories(root);
    return root;
}

bool is_developer_only_command(int argc, char** argv) {
    if (argv == nullptr) return false;
    static constexpr std::string_view kDeveloperOnly[] = {
        "--bud-host-process",         "--bud-client-process",    "--two-process-client",
        "--client-recording-inspect", "--dns-sd-mdns-advertise",
    };
    const bool serve = has_argument(argc, argv, "--serve");
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        std::string_view arg = argv[i];
        if (arg.starts_with("--") && arg.find("-smoke") != std::string_view::npos) return true;
        if (arg == "--two-process-host" && !serve) return true;
        for (std::string_view option : kDeveloperOnly) {
            if (arg == option) return true;
        }
    }
    return false;
}

}  // namespace tolm::app
