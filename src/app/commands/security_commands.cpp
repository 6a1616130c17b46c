#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app/commands/command_handlers.h"
#include "app/commands/command_output.h"
#include "app/runtime/command_line.h"
#include "app/settings/device_identity/device_identity.h"
#include "base/settings_store/settings_store.h"
#include "integration/backend_http/backend_http.h"
#include "integration/cert_bundle/certificate_bundle.h"
#include "transport/trust/trust_store.h"

namespace tolm::app {
namespace fs = std::filesystem;
namespace {

constexpr int kTrustFailure = 6;

int forget_host_trust(int argc, char** argv, const std::string& host) {
    const std::string given = argument_value(argc, argv, "--trust-store-path", "");
    const fs::path store =
        given.empty() ? ensure_state_dir() / "client-trust-store.txt" : fs::path(given);
    const int result = tolm_trust_store_remove(store.c_str(), host.c_str());
    if (result != 0) {
        print_line("ToLM Trust Reset failed: host=" + host + " result=" + std::to_string(result));
        return kTrustFailure;
    }
    const fs::path transport_store =
        (given.empty() ? ensure_state_dir() : store.parent_path()) / "client-bud-trust-store.txt";
    tolm_trust_store_remove(transport_store.c_str(), host.c_str());
    print_line("ToLM Trust Reset: host=" + host + " store=" + store.string());
    return 0;
}

bool remove_file(const char* path) {
    std::error_code ec;
    return fs::remove(path, ec) && !ec;
}

int reset_host_certificate() {
    std::string folder;
    try {
        folder = identity_state_dir().string();
    } catch (const std::exception&) {
        // Reported below as paths that cannot be made.
    }
    TolmHostCertificatePaths paths{};
    if (folder.empty() || tolm_cert_default_paths(folder.c_str(), &paths) != 0) {
        print_line("ToLM Host Cert Reset failed: cannot resolve cert paths in " + folder);
        return kTrustFailure;
    }
    const bool certificate_removed = remove_file(paths.certificate_path);
    const bool key_removed = remove_file(paths.key_path);
    print_line(std::string("ToLM Host Cert Reset: certificate=") + paths.certificate_path +
               " removed=" + (certificate_removed ? "yes" : "no") +
               "; privateKey=" + paths.key_path + " removed=" + (key_removed ? "yes" : "no"));
    print_line(
        "Restart the host service to regenerate a fresh certificate. Any client that previously "
        "trusted the old fingerprint must call --forget-host-trust <host-id> and reconnect to "
        "accept the new one.");
    return 0;
}

void notify_backend_of_rotation(int argc, char** argv, const std::string& host_id,
                                const std::string& fingerprint) {
    const std::string token = argument_value(argc, argv, "--auth-token", "");
    if (token.empty()) {
        print_line("ToLM Host Cert Rotate: skipping backend notify (no --auth-token provided)");
        return;
    }
    const std::string backend = argument_value(argc, argv, "--backend", kDefaultBackendUrl);
    const std::string url =
        host::trim_trailing_slash(backend) + "/computer/" + host_id + "/certificate/rotate";
    const std::string body = nlohmann::json{{"fingerprint", fingerprint}}.dump();
    std::string reply;
    std::string error;
    if (host::http_post(url, body, token, reply, error)) {
        print_line("ToLM Host Cert Rotate: backend updated ok");
        return;
    }
    print_line("ToLM Host Cert Rotate: backend notify failed: " + error +
               "\nFingerprint updated locally. Provide --auth-token to sync backend.");
}

// Replaces the host certificate at once; the backend notice is best effort
// and never changes the exit code.
int rotate_host_certificate(int argc, char** argv) {
    std::string folder;
    std::string host_id;
    try {
        const DeviceIdentityState identity = ensure_device_identity();
        folder = identity.key_folder.string();
        host_id = identity.device_id;
    } catch (const std::exception&) {
        // Reported below as paths that cannot be made.
    }
    TolmHostCertificatePaths paths{};
    if (folder.empty() || tolm_cert_default_paths(folder.c_str(), &paths) != 0) {
        print_line("ToLM Host Cert Rotate failed: cannot resolve cert paths in " + folder);
        return kTrustFailure;
    }
    remove_file(paths.certificate_path);
    remove_file(paths.key_path);
    std::string error;
    if (!platform::ensure_windows_self_signed_certificate_bundle(paths, "ToLM Host", error)) {
        print_line("ToLM Host Cert Rotate failed: " + error);
        return kTrustFailure;
    }
    TolmCertFingerprint fingerprint{};
    if (tolm_cert_fingerprint_file(paths.certificate_path, &fingerprint) != 0) {
        print_line(std::string("ToLM Host Cert Rotate failed: cannot compute fingerprint for ") +
                   paths.certificate_path);
        return kTrustFailure;
    }
    print_line(std::string("ToLM Host Cert Rotate: fingerprint=") + fingerprint.hex);
    notify_backend_of_rotation(argc, argv, host_id, fingerprint.hex);
    print_line(
        "Any client that previously trusted the old fingerprint must run: "
        "--forget-host-trust " +
        host_id);
    return 0;
}

}  // namespace

bool handle_security_cli(int argc, char** argv, int& exit_code) {
    const std::string host = argument_value(argc, argv, "--forget-host-trust", "");
    if (!host.empty()) {
        exit_code = forget_host_trust(argc, argv, host);
        return true;
    }
    if (!has_argument(argc, argv, "--reset-host-certificate")) return false;
    exit_code = reset_host_certificate();
    return true;
}

bool handle_host_certificate_rotation_cli(int argc, char** argv, int& exit_code) {
    if (!has_argument(argc, argv, "--rotate-host-cert")) return false;
    exit_code = rotate_host_certificate(argc, argv);
    return true;
}

}  // namespace tolm::app
