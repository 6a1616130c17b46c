// Update manifests as the update server sends them, with the version, installer
// address and hash checks they go through. The first byte picks the platform; the
// rest is the manifest, and also each checked field on its own. An offered update
// must satisfy every check.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "base/update/update_check.h"
#include "fuzz_target.h"

namespace update = tolm::update;

namespace {

const char* const kPlatforms[] = {"windows", "macos", "linux"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string platform = kPlatforms[data[0] % 3];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const update::UpdateCheckResult result =
        update::parse_update_manifest(text, "1.0.140", platform, "arm64", "stable");
    if (result.update_available &&
        (!result.checked || update::compare_versions(result.latest_version, "1.0.140") <= 0 ||
         (platform != "linux" && (!update::safe_installer_url(result.download_url, platform) ||
                                  !update::valid_installer_sha256(result.sha256))))) {
        std::abort();
    }
    update::valid_release_version(text);
    if (update::compare_versions(text, "1.0.140") != -update::compare_versions("1.0.140", text)) {
        std::abort();
    }
    update::safe_installer_url(text, platform);
    update::valid_installer_sha256(text);
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    const auto add = [&](uint8_t platform, const std::string& text) {
        std::vector<uint8_t> s = {platform};
        s.insert(s.end(), text.begin(), text.end());
        seeds.push_back(s);
    };
    nlohmann::json manifest = {{"latestVersion", "1.0.141"},
                               {"platform", "windows"},
                               {"arch", "arm64"},
                               {"channel", "stable"},
                               {"updateAvailable", true},
                               {"automaticUpdates", true},
                               {"mandatory", false},
                               {"installerType", "nsis"},
                               {"downloadUrl", "https://cdn.example.com/r/Pellaro-Setup.exe"},
                               {"sha256", std::string(64, 'A')},
                               {"sizeBytes", 1048576}};
    add(0, manifest.dump());
    manifest["platform"] = "macos";
    manifest["installerType"] = "dmg";
    manifest["downloadUrl"] = "https://127.0.0.1:8443/r/Pellaro.dmg";
    add(1, manifest.dump());
    manifest["platform"] = "linux";
    manifest["latestVersion"] = "1.0.139";
    add(2, manifest.dump());
    add(0, "https://cdn.example.com:443/a/b/Pellaro-Setup.exe");
    add(0, "999999.0.1");
    return seeds;
}
