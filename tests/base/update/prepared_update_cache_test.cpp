#include <gtest/gtest.h>

#include "base/update/update_download.h"
#include "base/update/update_test_support.h"

namespace tolm::update {
namespace {

namespace fs = std::filesystem;

class PreparedUpdateCacheTest : public testing::UpdateServerTest {
  protected:
    // A prepared update written the way a finished download leaves it.
    fs::path plant(const std::string& folder, const std::string& version,
                   const std::string& installer) {
        std::string error;
        const fs::path dir = update_cache_directory(error);
        EXPECT_FALSE(dir.empty()) << error;
        fs::create_directory(dir / folder);
        const fs::path path = dir / folder / "Pellaro-Setup.exe";
        testing::write_whole(path, installer);
        const UpdateCheckResult r =
            offered(manifest(version, "https://cdn.example.com/Pellaro-Setup.exe",
                             testing::sha256_hex(installer), installer.size()));
        EXPECT_TRUE(save_prepared_update(path, r, error)) << error;
        return path;
    }
    PendingUpdate find(const std::string& sha = "") {
        return find_prepared_update("1.0.140", "windows", "arm64", "stable", sha);
    }
};

TEST_F(PreparedUpdateCacheTest, ReceiptIsCompactAndSortedAndReadBack) {
    const fs::path installer = plant("download-1-1", "1.0.141", "abc");
    const std::string receipt = testing::read_whole(installer.parent_path() / "pending.json");
    EXPECT_TRUE(
        receipt.starts_with(R"({"arch":"arm64","automaticUpdates":true,"channel":"stable",)"))
        << receipt;
    EXPECT_NE(receipt.find(R"("receiptVersion":1,"sha256":")"), std::string::npos);
    EXPECT_EQ(receipt.find(' '), std::string::npos);
    EXPECT_EQ(find().installer, installer);

    std::string error;
    EXPECT_FALSE(save_prepared_update(installer, find().result, error));
    EXPECT_EQ(error, "The prepared update receipt already exists");
}

TEST_F(PreparedUpdateCacheTest, NewestWinsAndHashSelects) {
    const fs::path a = plant("download-a-1", "1.0.141", "first");
    const fs::path b = plant("download-b-2", "1.0.150", "second");
    EXPECT_EQ(find().result.latest_version, "1.0.150");
    EXPECT_EQ(find(testing::sha256_hex("first")).installer, a);
    EXPECT_EQ(find(testing::sha256_hex("second")).installer, b);
    EXPECT_FALSE(find(testing::sha256_hex("neither")).result.checked);
}

TEST_F(PreparedUpdateCacheTest, StaleReleasesAreDeletedAndOddReceiptsIgnored) {
    // Written as 1.0.150, then the running program catches up.
    const fs::path old = plant("download-old-1", "1.0.150", "old");
    EXPECT_FALSE(find_prepared_update("1.0.150", "windows", "arm64", "stable", "").result.checked);
    EXPECT_FALSE(fs::exists(old.parent_path()));

    const fs::path v2 = plant("download-v2-1", "1.0.151", "v2");
    std::string receipt = testing::read_whole(v2.parent_path() / "pending.json");
    const auto at = receipt.find("\"receiptVersion\":1");
    testing::write_whole(v2.parent_path() / "pending.json",
                         receipt.replace(at, 18, "\"receiptVersion\":2"));
    EXPECT_FALSE(find().result.checked);
    testing::write_whole(v2.parent_path() / "pending.json",
                         receipt.replace(at, 18, "\"receiptVersion\":\"1\""));
    EXPECT_FALSE(find().result.checked);
    EXPECT_TRUE(fs::exists(v2));

    // An installer one byte short of its receipt is invisible but kept.
    const fs::path short_one = plant("download-short-1", "1.0.152", "12345");
    testing::write_whole(short_one, "1234");
    EXPECT_FALSE(find().result.checked);
    EXPECT_TRUE(fs::exists(short_one));
}

TEST_F(PreparedUpdateCacheTest, LinksAndForeignFoldersAreRefused) {
    std::string error;
    const fs::path cache = update_cache_directory(error);
    fs::create_directories(root_ / "outside");
    testing::write_whole(root_ / "outside" / "Pellaro-Setup.exe", "abc");
    fs::create_directory_symlink(root_ / "outside", cache / "download-link-1");
    const UpdateCheckResult r = offered(manifest(
        "1.0.150", "https://cdn.example.com/Pellaro-Setup.exe", testing::sha256_hex("abc"), 3));
    EXPECT_FALSE(save_prepared_update(cache / "download-link-1" / "Pellaro-Setup.exe", r, error));
    EXPECT_EQ(error, "The prepared update is not in its private cache");

    fs::create_directory(cache / "download-named-1");
    testing::write_whole(cache / "download-named-1" / "Other.exe", "abc");
    EXPECT_FALSE(save_prepared_update(cache / "download-named-1" / "Other.exe", r, error));
    EXPECT_EQ(error, "The prepared update is not in its private cache");

    // A state directory reached through a link makes the cache unavailable.
    fs::create_directory_symlink(state_, root_ / "state-link");
    ::setenv("TOLM_STATE_DIR", (root_ / "state-link").c_str(), 1);
    EXPECT_TRUE(update_cache_directory(error).empty());
    EXPECT_EQ(error, "The update cache is unavailable or redirected");
}

TEST_F(PreparedUpdateCacheTest, DiscardRemovesOnlyOwnedInstallers) {
    const fs::path installer = plant("download-d-1", "1.0.141", "abc");
    PendingUpdate pending = find();
    ASSERT_TRUE(pending.result.checked);
    PendingUpdate foreign = pending;
    foreign.installer = root_ / "Pellaro-Setup.exe";
    testing::write_whole(foreign.installer, "keep me");
    discard_prepared_update(foreign);
    EXPECT_TRUE(fs::exists(foreign.installer));
    discard_prepared_update(pending);
    EXPECT_FALSE(fs::exists(installer.parent_path()));
}

}  // namespace
}  // namespace tolm::update
