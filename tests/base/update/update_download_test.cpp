#include "base/update/update_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/update/update_test_support.h"

namespace tolm::update {
namespace {

using testing::UpdateServerTest;
namespace fs = std::filesystem;

class UpdateDownloadTest : public UpdateServerTest {
  protected:
    bool prepare(const UpdateCheckResult& result, std::string& error) {
        return download_and_launch_update(result, never_, {}, error, false);
    }
    std::atomic<bool> never_{false};
};

TEST_F(UpdateDownloadTest, VerifiedInstallerIsKeptWithItsReceipt) {
    const std::string installer(200000, 'x');
    const UpdateCheckResult offer = offered(publish(installer));
    ASSERT_TRUE(offer.update_available) << offer.error;
    std::vector<int> percents;
    std::string error;
    ASSERT_TRUE(download_and_launch_update(
        offer, never_, [&](UpdateStage, int percent) { percents.push_back(percent); }, error,
        false))
        << error;
    EXPECT_EQ(download_folders(), 1);

    const PendingUpdate found = find_prepared_update("1.0.140", "windows", "arm64", "stable", "");
    ASSERT_TRUE(found.result.checked);
    EXPECT_EQ(found.result.latest_version, "1.0.150");
    EXPECT_EQ(testing::read_whole(found.installer), installer);
    EXPECT_TRUE(verify_update_installer(found.installer, found.result, error)) << error;
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    struct stat info {};
    ASSERT_EQ(::stat(found.installer.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Every way the download can be wrong leaves nothing behind.
TEST_F(UpdateDownloadTest, RefusedDownloadsLeaveNoFolder) {
    const std::string installer = "genuine installer";
    struct Case {
        const char* name;
        std::function<UpdateCheckResult()> arrange;
        std::string error;
    };
    const std::string path = "/dl/Pellaro-Setup.exe";
    const Case cases[] = {
        {"wrong hash",
         [&] {
             UpdateCheckResult r = offered(publish(installer));
             r.sha256 = testing::sha256_hex("something else");
             return r;
         },
         "The downloaded installer SHA-256 does not match the update manifest"},
        {"one byte short",
         [&] {
             UpdateCheckResult r = offered(publish(installer));
             server_->set(path, {200, installer.substr(1), "", std::nullopt});
             return r;
         },
         "The installer download is incomplete or differs from its published size"},
        {"one byte more, announced",
         [&] {
             UpdateCheckResult r = offered(publish(installer));
             server_->set(path, {200, installer + "!", "", std::nullopt});
             return r;
         },
         "Installer download failed: "},
        {"one byte more, unannounced",
         [&] {
             UpdateCheckResult r = offered(publish(installer));
             server_->set(path, {200, installer + "!", "", std::nullopt, true});
             return r;
         },
         "The installer exceeds its published size"},
        {"signature by another key",
         [&] {
             UpdateCheckResult r = offered(publish(installer));
             server_->set(path + ".sig",
                          {200, pki_->sign(installer, pki_->other_key()), "", std::nullopt});
             return r;
         },
         "The installer does not have the trusted Pellaro publisher signature."},
        {"signature of other bytes",
         [&] {
             UpdateCheckResult r = offered(publish(installer));
             server_->set(path + ".sig", {200, pki_->sign("tampered"), "", std::nullopt});
             return r;
         },
         "The installer does not have the trusted Pellaro publisher signature."},
        {"garbage signature",
         [&] {
             UpdateCheckResult r = offered(publish(installer));
             server_->set(path + ".sig", {200, "not a signature", "", std::nullopt});
             return r;
         },
         "The installer does not have the trusted Pellaro publisher signature."},
        {"missing signature",
         [&] {
             UpdateCheckResult r = offered(publish(installer));
             server_->set(path + ".sig", {404, "", "", std::nullopt});
             return r;
         },
         "The update installer has no publisher signature; the update is refused"},
        {"no publisher key",
         [&] {
             set_publisher_key("");
             return offered(publish(installer));
         },
         "The update publisher key is not configured; the update is refused"},
        {"installer not found",
         [&] {
             UpdateCheckResult r = offered(publish(installer));
             server_->set(path, {404, "", "", std::nullopt});
             return r;
         },
         "Installer download failed: "},
    };
    for (const Case& c : cases) {
        set_publisher_key(pki_->publisher_public_base64);
        const UpdateCheckResult offer = c.arrange();
        std::string error;
        EXPECT_FALSE(prepare(offer, error)) << c.name;
        EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
        EXPECT_EQ(download_folders(), 0) << c.name;
    }
}

TEST_F(UpdateDownloadTest, MetadataAndCancelChecksComeFirst) {
    UpdateCheckResult offer = offered(publish("abc"));
    std::string error;
    UpdateCheckResult old = offer;
    old.latest_version = "1.0.140";
    EXPECT_FALSE(prepare(old, error));
    EXPECT_EQ(error, "The update does not contain valid installer metadata");
    UpdateCheckResult dmg = offer;
    dmg.installer_type = "dmg";
    EXPECT_FALSE(prepare(dmg, error));
    EXPECT_EQ(error, "The update does not contain valid installer metadata");
    std::atomic<bool> cancelled{true};
    EXPECT_FALSE(download_and_launch_update(offer, cancelled, {}, error, false));
    EXPECT_EQ(error, "Update cancelled");
    EXPECT_EQ(server_->hits("/dl/Pellaro-Setup.exe"), 0);
}

TEST_F(UpdateDownloadTest, CancelDuringTransferRemovesTheAttempt) {
    const UpdateCheckResult offer = offered(publish(std::string(300000, 'z')));
    std::atomic<bool> cancel{false};
    std::string error;
    EXPECT_FALSE(download_and_launch_update(
        offer, cancel,
        [&](UpdateStage stage, int) {
            if (stage == UpdateStage::Downloading) cancel = true;
        },
        error, false));
    EXPECT_EQ(error, "Update cancelled");
    EXPECT_EQ(download_folders(), 0);
}

TEST_F(UpdateDownloadTest, RedirectedUpdateFolderIsRefused) {
    fs::create_directories(root_ / "elsewhere");
    fs::create_directory_symlink(root_ / "elsewhere", state_ / "updates");
    std::string error;
    EXPECT_FALSE(prepare(offered(publish("abc")), error));
    EXPECT_EQ(error, "The update folder is unavailable or is a redirected folder");
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(UpdateDownloadTest, ApplyModeStartsOnlyTheVerifiedInstaller) {
    const fs::path marker = root_ / "installer-ran";
    const std::string script = "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n";
    server_->set("/updates/remote/latest", {200, publish(script), "", std::nullopt});
    const UpdateCheckResult r = check_for_update(server_->origin(), true);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.launched);
    // The installer runs detached; wait (bounded) for it to leave its mark.
    for (int i = 0; i < 500 && !fs::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(marker));
    std::string args = testing::read_whole(marker);
    EXPECT_EQ(args, "/S /PELLAROUPDATE=1 /PELLAROSHOW=0\n");

    // With a bad signature nothing runs and the check reports why.
    fs::remove(marker);
    server_->set("/dl/Pellaro-Setup.exe.sig", {200, pki_->sign("other"), "", std::nullopt});
    const UpdateCheckResult refused = check_for_update(server_->origin(), true);
    EXPECT_FALSE(refused.launched);
    EXPECT_TRUE(refused.checked);
    EXPECT_EQ(refused.error,
              "The installer does not have the trusted Pellaro publisher signature.");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace tolm::update
