#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/update/installer_verify.h"
#include "base/update/prepared_update_cache.h"
#include "base/update/tls_test_server.h"
#include "base/update/update_check.h"

namespace tolm::testing {

// A private state directory, a test CA trusted by the update transfers, a
// publisher key in settings.conf and an HTTPS server.
class UpdateServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = make_temp_dir("pellaro-update");
        state_ = root_ / "state";
        std::filesystem::create_directories(state_);
        std::filesystem::create_directories(root_ / "pki");
        ::setenv("TOLM_STATE_DIR", state_.c_str(), 1);
        ::unsetenv("TOLM_UPDATE_URL");
        pki_ = std::make_unique<TestPki>(root_ / "pki");
        ::setenv("TOLM_UPDATE_CA_BUNDLE", pki_->ca_cert.c_str(), 1);
        set_publisher_key(pki_->publisher_public_base64);
        server_ = std::make_unique<TlsTestServer>(*pki_);
    }
    void TearDown() override {
        server_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    void set_publisher_key(const std::string& base64) {
        write_whole(
            state_ / "settings.conf",
            base64.empty() ? "" : std::string(update::kPublisherKeySetting) + "=" + base64 + "\n");
    }

    // Publishes an installer (and its signature) and returns the manifest text
    // that offers it as `version`.
    std::string publish(const std::string& installer, const std::string& version = "1.0.150",
                        std::uint64_t size = 0, const std::string& path = "/dl/Pellaro-Setup.exe") {
        server_->set(path, {200, installer, "", std::nullopt});
        server_->set(path + ".sig", {200, pki_->sign(installer), "", std::nullopt});
        return manifest(version, server_->origin() + path, sha256_hex(installer),
                        size == 0 ? installer.size() : size);
    }

    static std::string manifest(const std::string& version, const std::string& url,
                                const std::string& sha, std::uint64_t size) {
        return R"({"latestVersion":")" + version + R"(","downloadUrl":")" + url +
               R"(","installerType":"nsis","platform":"windows","arch":"arm64","channel":"stable",)"
               R"("updateAvailable":true,"sha256":")" +
               sha + R"(","sizeBytes":)" + std::to_string(size) + "}";
    }

    update::UpdateCheckResult offered(const std::string& manifest_text) const {
        return update::parse_update_manifest(manifest_text, "1.0.140", "windows", "arm64",
                                             "stable");
    }

    std::filesystem::path cache() const { return std::filesystem::canonical(state_) / "updates"; }

    // Download folders left in the cache.
    int download_folders() const {
        int count = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(cache(), ec)) {
            if (entry.path().filename().string().starts_with("download-")) ++count;
        }
        return count;
    }

    std::filesystem::path root_;
    std::filesystem::path state_;
    std::unique_ptr<TestPki> pki_;
    std::unique_ptr<TlsTestServer> server_;
};

}  // namespace tolm::testing
