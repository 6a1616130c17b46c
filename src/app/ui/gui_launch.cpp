// The plain program hands its windowed role to the interface host: it execs
// Node with the host script, the interface addon and its own arguments, so the
// interface runs the same application code next to the real Slint runtime.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/runtime/ui_entry.h"
#include "app/ui/launch_paths.h"
#include "platform/process/unavailable.h"

namespace tolm::app::ui {

namespace {

// The process's own arguments (without the program name), as the kernel keeps them.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

bool readable(const char* path) {
    return access(path, R_OK) == 0;
}

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

}  // namespace

int run_slint_gui(App&, bool start_in_tray) {
    // Without a display (or without the host's parts) there is no interface to
    // show; say so the way every missing role does.
    if (!has_display() || !readable(kUiHostScript) || !readable(kUiAddon) ||
        access(kUiNode, X_OK) != 0)
        return platform::report_not_available("the interface");

    std::vector<std::string> argv = {
        kUiNode,        kUiHostScript,
        "--addon",      kUiAddon,
        "--ui-root",    kUiRoot,
        "--locale-dir", kUiLocaleDir,
        "--",           start_in_tray ? "--start-in-tray=1" : "--start-in-tray=0"};
    for (std::string& a : own_arguments()) argv.push_back(std::move(a));

    // The text-domain library goes first so the binding finds our catalogues.
    std::string preload = kUiPreload;
    if (const char* existing = std::getenv("LD_PRELOAD"); existing && *existing)
        preload += std::string(":") + existing;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // A sanitizer build preloads its runtime into Node, whose own allocations
    // it must not judge.
    if (*kUiSanitizerOptions) {
        std::string options = kUiSanitizerOptions;
        if (const char* existing = std::getenv("ASAN_OPTIONS"); existing && *existing)
            options = std::string(existing) + ":" + options;
        setenv("ASAN_OPTIONS", options.c_str(), 1);
    }

    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    std::fflush(nullptr);
    execv(kUiNode, pointers.data());
    std::fprintf(stderr, "Pellaro: cannot start the interface host: %s\n", std::strerror(errno));
    return platform::report_not_available("the interface");
}

}  // namespace tolm::app::ui
