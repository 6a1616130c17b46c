// settings.conf as another program may leave it: the raw line reader, and the whole
// file through load and render. What render writes must load back to the same text.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/settings/app_settings/app_settings.h"
#include "base/settings_store/settings_store.h"
#include "fuzz_target.h"

namespace {

// A private state folder for the whole run, named by TOLM_STATE_DIR.
const std::filesystem::path& settings_file() {
    static const std::filesystem::path file = [] {
        std::string folder =
            (std::filesystem::temp_directory_path() / "pellaro-fuzz-XXXXXX").string();
        if (mkdtemp(folder.data()) == nullptr) std::abort();
        setenv("TOLM_STATE_DIR", folder.c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::getenv("TOLM_STATE_DIR"), ec);
        });
        return std::filesystem::path(folder) / "settings.conf";
    }();
    return file;
}

void write(std::string_view text) {
    std::ofstream out(settings_file(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
}

// The line as written, without the CRs that end it.
std::string line_text(const tolm::SettingsLines::Line& line) {
    std::string out = line.has_value ? line.key + "=" + line.value : line.key;
    while (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
}

// Loads what the file holds and renders it; false when render refuses.
bool load_and_render(std::string& rendered) {
    tolm::AppSettingsSnapshot settings;
    tolm::load_app_settings(settings);
    return tolm::render_app_settings_locked(settings, "", false, rendered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Written lines read back as the same lines; only a CR that ends a line's text is
    // read as part of its line end.
    const tolm::SettingsLines lines = tolm::parse_settings_lines(text);
    const tolm::SettingsLines again = tolm::parse_settings_lines(lines.to_text());
    if (again.lines.size() != lines.lines.size()) std::abort();
    for (size_t i = 0; i < lines.lines.size(); ++i) {
        if (line_text(again.lines[i]) != line_text(lines.lines[i])) std::abort();
    }

    write(text);
    std::string first;
    if (!load_and_render(first)) return 0;
    write(first);
    std::string second;
    if (!load_and_render(second) || second != first) std::abort();
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    std::string rendered;
    write("");
    if (load_and_render(rendered)) seeds.emplace_back(rendered.begin(), rendered.end());
    for (const std::string_view text :
         {"host.enableMdns=0\r\nhost.softwareEncodingFps=120\nclient.streamYuv444=1\n",
          "hotkey.fullscreen=Ctrl+Alt+F\nauth.email=a@b.test\nauth.token=plain\nno equals\n",
          "host.aiMcpLaunchAllowlist=a,b\nupdate.publisherKey=abc\nhost.mcpStopEpoch=3",
          "=\n==\nhost.controllerLayout=ds4\nclient.gpuPresentationMode=direct\n"}) {
        seeds.emplace_back(text.begin(), text.end());
    }
    return seeds;
}
