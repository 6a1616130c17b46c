#include <cstdio>
#include <string>

#include "app/commands/command_handlers.h"
#include "app/commands/command_output.h"
#include "app/runtime/command_line.h"
#include "base/update/update_check.h"
#include "host/display_config/platform_permissions.h"
#include "transport/codec/wire.h"

namespace tolm::app {
namespace {

constexpr int kUpdateCheckFailed = 30;
constexpr int kCodecProbe = 31;

const char* flag(bool on) {
    return on ? "1" : "0";
}

int print_version() {
    print_line(std::string("Pellaro app v") + update::app_version() + " protocol " +
               tolm_protocol_name() + " v" + std::to_string(tolm_protocol_version()));
    return 0;
}

int print_codec_probe() {
    print_line("TOLM_WINDOWS_FFMPEG_CODEC runtime=0 x264=0 x265=0 directories=");
    return kCodecProbe;
}

int print_permissions(bool include_microphone) {
    const host::PlatformPermissions p = host::query_platform_permissions(include_microphone);
    print_line(std::string("TOLM_PERMISSIONS screen=") + flag(p.screen) +
               " accessibility=" + flag(p.accessibility) + " microphone=" + flag(p.microphone) +
               " remoteDesktop=" + flag(p.remote_desktop) + " inputMonitoring=" +
               flag(p.input_monitoring) + " systemAudio=" + flag(p.system_audio));
    return 0;
}

int print_update_check(int argc, char** argv) {
    const std::string backend = argument_value(argc, argv, "--backend", kDefaultBackendUrl);
    const update::UpdateCheckResult r =
        update::check_for_update(backend, has_argument(argc, argv, "--apply-update"));
    std::string line = std::string("ToLM Update: checked=") + flag(r.checked) +
                       " current=" + r.current_version + " latest=" + r.latest_version +
                       " available=" + flag(r.update_available) +
                       " mandatory=" + flag(r.mandatory) + " launched=" + flag(r.launched);
    if (!r.download_url.empty()) line += " download=" + r.download_url;
    if (!r.error.empty()) line += " error=" + r.error;
    print_line(line);
    return r.error.empty() ? 0 : kUpdateCheckFailed;
}

}  // namespace

bool handle_app_info_cli(int argc, char** argv, int& exit_code) {
    if (argc < 2) return false;
    if (has_argument(argc, argv, "--version")) {
        exit_code = print_version();
    } else if (has_argument(argc, argv, "--windows-ffmpeg-codec-probe")) {
        exit_code = print_codec_probe();
    } else if (has_argument(argc, argv, "--macos-permission-check")) {
        exit_code = print_permissions(has_argument(argc, argv, "--include-mic"));
    } else if (has_argument(argc, argv, "--check-update")) {
        exit_code = print_update_check(argc, argv);
    } else {
        return false;
    }
    return true;
}

}  // namespace tolm::app
