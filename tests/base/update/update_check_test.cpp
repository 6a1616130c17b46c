#include "base/update/update_check.h"

#include <gtest/gtest.h>

#include "base/update/update_test_support.h"

namespace tolm::update {
namespace {

using testing::UpdateServerTest;

TEST(UpdateVersions, ReleaseVersionGrammarAndComparison) {
    for (const char* good : {"1.0.140", "0.0.0", "999999.0.1"}) {
        EXPECT_TRUE(valid_release_version(good)) << good;
    }
    for (const char* bad :
         {"1.0", "1.0.0.1", "01.0.0", "1.0.0-beta", "1.0.1234567", "", "1..0", "a.b.c", "1.0.0 "}) {
        EXPECT_FALSE(valid_release_version(bad)) << bad;
    }
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    for (const Case& c :
         {Case{"1.0.10", "1.0.9", 1}, Case{"1.0.9", "1.0.10", -1}, Case{"2.0.0", "1.99.99", 1},
          Case{"1.0.140", "1.0.140", 0}, Case{"1.0", "9.9.9", 0}, Case{"1.0.0", "01.0.0", 0}}) {
        EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    }
}

TEST(UpdateVersions, InstallerUrlAndHashTests) {
    struct Case {
        const char* url;
        const char* platform;
        bool ok;
    };
    for (const Case& c : {
             Case{"https://cdn.example.com/r/Pellaro-Setup.exe", "windows", true},
             Case{"https://127.0.0.1:8443/a.exe", "windows", true},
             Case{"https://cdn.example.com/r/Pellaro.dmg", "macos", true},
             Case{"https://cdn.example.com/r/Pellaro.dmg", "windows", false},
             Case{"http://cdn.example.com/a.exe", "windows", false},
             Case{"HTTPS://cdn.example.com/a.exe", "windows", false},
             Case{"https://cdn.example.com/a.EXE", "windows", false},
             Case{"https://cdn.example.com/a.exe?x=1", "windows", false},
             Case{"https://cdn.example.com/../a.exe", "windows", false},
             Case{"https://user@cdn.example.com/a.exe", "windows", false},
             Case{"https://-cdn.example.com/a.exe", "windows", false},
             Case{"https://cdn.example.com:123456/a.exe", "windows", false},
             Case{"https://cdn.example.com/.exe", "windows", false},
             Case{"https://cdn.example.com/a.exe", "linux", false},
         }) {
        EXPECT_EQ(safe_installer_url(c.url, c.platform), c.ok) << c.url;
    }
    const std::string hex64(64, 'a');
    EXPECT_TRUE(valid_installer_sha256(hex64));
    EXPECT_TRUE(valid_installer_sha256(std::string(64, 'F')));
    EXPECT_FALSE(valid_installer_sha256(std::string(63, 'a')));
    EXPECT_FALSE(valid_installer_sha256(std::string(65, 'a')));
    EXPECT_FALSE(valid_installer_sha256(std::string(63, 'a') + "g"));
}

std::string manifest_with(const std::string& extra) {
    return R"({"latestVersion":"1.0.150","downloadUrl":"https://cdn.example.com/r/Pellaro-Setup.exe",)"
           R"("installerType":"nsis","platform":"windows","arch":"arm64","channel":"stable",)"
           R"("updateAvailable":true,"sha256":")" +
           std::string(64, 'A') + "\"" + extra + "}";
}

TEST(UpdateManifest, ParsesAndRejectsAsTheRulesSay) {
    struct Case {
        std::string text;
        bool checked;
        bool available;
        std::string error;
    };
    const std::string bounded =
        "Invalid update manifest: expected a bounded HTTPS platform installer with SHA-256";
    const std::string size_missing =
        "Invalid update manifest: installer size is missing or invalid";
    const std::string mismatch =
        "Invalid update manifest: release platform, architecture, channel or version mismatch";
    const Case cases[] = {
        {manifest_with(R"(,"sizeBytes":10)"), true, true, ""},
        {manifest_with(R"(,"sizeBytes":1073741824)"), true, true, ""},
        {manifest_with(R"(,"sizeBytes":0)"), false, false, bounded},
        {manifest_with(R"(,"sizeBytes":1073741825)"), false, false, bounded},
        {manifest_with(R"(,"sizeBytes":-1)"), false, false, size_missing},
        {manifest_with(R"(,"sizeBytes":1.5)"), false, false, size_missing},
        {manifest_with(R"(,"sizeBytes":"10")"), false, false, size_missing},
        {manifest_with(""), false, false, size_missing},
        {manifest_with(R"(,"sizeBytes":10,"automaticUpdates":false)"), true, false, ""},
        {R"({"latestVersion":"1.0.140","platform":"windows","arch":"arm64","channel":"stable","updateAvailable":true})",
         true, false, ""},
        {R"({"latestVersion":"1.0.150","arch":"arm64","channel":"stable"})", false, false,
         mismatch},
        {R"({"latestVersion":"1.0.150","platform":"Windows","arch":"arm64","channel":"stable"})",
         false, false, mismatch},
        {R"({"latestVersion":"1.0.150","platform":"windows","arch":"arm64","channel":"stable","mandatory":"yes"})",
         false, false, ""},
        {"[1,2]", false, false, ""},
        {"{not json", false, false, ""},
        {std::string(65537, ' '), false, false, "Invalid update manifest: manifest is too large"},
    };
    for (const Case& c : cases) {
        const UpdateCheckResult r =
            parse_update_manifest(c.text, "1.0.140", "windows", "arm64", "stable");
        EXPECT_EQ(r.checked, c.checked) << c.text.substr(0, 200);
        EXPECT_EQ(r.update_available, c.available) << c.text.substr(0, 200);
        if (!c.error.empty()) {
            EXPECT_EQ(r.error, c.error);
        }
        if (!c.checked) {
            EXPECT_TRUE(r.error.starts_with("Invalid update manifest: ")) << r.error;
        }
    }
    const UpdateCheckResult ok = parse_update_manifest(manifest_with(R"(,"sizeBytes":10)"),
                                                       "1.0.140", "windows", "arm64", "stable");
    EXPECT_EQ(ok.sha256, std::string(64, 'a'));
    EXPECT_EQ(ok.size_bytes, 10u);
}

TEST_F(UpdateServerTest, CheckReadsTheManifestOverVerifiedHttps) {
    server_->set("/updates/remote/latest", {200, publish("installer bytes"), "", std::nullopt});
    const UpdateCheckResult r = check_for_update(server_->origin() + "///", false);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.checked);
    EXPECT_TRUE(r.update_available);
    EXPECT_EQ(r.latest_version, "1.0.150");
    EXPECT_EQ(server_->hits("/updates/remote/latest"), 1);
}

TEST_F(UpdateServerTest, CheckStatusesAndLimits) {
    server_->set("/updates/remote/latest", {204, "", "", std::nullopt});
    EXPECT_EQ(check_for_update(server_->origin(), false).error, "Update server returned HTTP 204");

    server_->set("/updates/remote/latest", {404, "gone", "", std::nullopt});
    UpdateCheckResult r = check_for_update(server_->origin(), false);
    EXPECT_TRUE(r.error.starts_with("Update connection failed: ")) << r.error;
    EXPECT_FALSE(r.checked);

    server_->set("/updates/remote/latest", {200, std::string(65537, ' '), "", std::nullopt});
    r = check_for_update(server_->origin(), false);
    EXPECT_TRUE(r.error.starts_with("Update connection failed: ")) << r.error;

    EXPECT_EQ(check_for_update("", false).error, "Backend URL is empty");
}

TEST_F(UpdateServerTest, RedirectsAreFollowedAtMostThreeTimes) {
    const std::string body = publish("abc");
    server_->set("/updates/remote/latest", {302, "", server_->origin() + "/r1", std::nullopt});
    server_->set("/r1", {302, "", server_->origin() + "/r2", std::nullopt});
    server_->set("/r2", {302, "", server_->origin() + "/final", std::nullopt});
    server_->set("/final", {200, body, "", std::nullopt});
    EXPECT_TRUE(check_for_update(server_->origin(), false).checked);

    server_->set("/r2", {302, "", server_->origin() + "/r3", std::nullopt});
    server_->set("/r3", {302, "", server_->origin() + "/final", std::nullopt});
    const UpdateCheckResult r = check_for_update(server_->origin(), false);
    EXPECT_TRUE(r.error.starts_with("Update connection failed: ")) << r.error;

    // A redirect to plain HTTP is refused.
    server_->set("/updates/remote/latest",
                 {302, "", "http://127.0.0.1:1/updates/remote/latest", std::nullopt});
    EXPECT_TRUE(
        check_for_update(server_->origin(), false).error.starts_with("Update connection failed: "));
}

TEST_F(UpdateServerTest, UntrustedServerCertificateFails) {
    ::unsetenv("TOLM_UPDATE_CA_BUNDLE");
    server_->set("/updates/remote/latest", {200, publish("abc"), "", std::nullopt});
    const UpdateCheckResult r = check_for_update(server_->origin(), false);
    EXPECT_FALSE(r.checked);
    EXPECT_TRUE(r.error.starts_with("Update connection failed: ")) << r.error;
}

TEST_F(UpdateServerTest, OverrideUrlReplacesTheBackend) {
    server_->set("/updates/remote/latest", {200, publish("abc"), "", std::nullopt});
    ::setenv("TOLM_UPDATE_URL", (server_->origin() + "/").c_str(), 1);
    EXPECT_TRUE(check_for_update("https://backend.invalid", false).checked);
    EXPECT_EQ(check_for_update("", false).error, "Backend URL is empty");
}

}  // namespace
}  // namespace tolm::update
