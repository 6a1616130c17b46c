#include "platform/fs/known_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/fs/directories.h"
#include "platform/fs/test_env.h"

namespace tolm::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using Opt = std::optional<std::string>;

TEST(KnownFolders, FollowTheXdgVariablesThenHome) {
    struct Case {
        Opt xdg_data, xdg_config, home;
        Opt local, roaming;  // expected; nullopt when not known
    } cases[] = {
        {"/x/data", "/x/config", "/home/u", "/x/data", "/x/config"},
        {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share", "/home/u/.config"},
        {"", "", "/home/u", "/home/u/.local/share", "/home/u/.config"},
        // Relative XDG values are not valid base folders.
        {"rel/data", "rel/config", "/home/u", "/home/u/.local/share", "/home/u/.config"},
        {"/x/data", std::nullopt, std::nullopt, "/x/data", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv data("XDG_DATA_HOME", c.xdg_data);
        ScopedEnv config("XDG_CONFIG_HOME", c.xdg_config);
        ScopedEnv home("HOME", c.home);
        auto local = known_folder(KnownFolder::LocalAppData);
        auto roaming = known_folder(KnownFolder::RoamingAppData);
        EXPECT_EQ(local ? Opt(local->string()) : Opt(), c.local) << c.home.value_or("-");
        EXPECT_EQ(roaming ? Opt(roaming->string()) : Opt(), c.roaming) << c.home.value_or("-");
    }
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(UserTempDir, IsAPrivateFolderOfThisUser) {
    TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path().string());
    auto folder = ensure_user_temp_dir();
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->parent_path(), tmp.path());
    EXPECT_EQ(mode_of(*folder), 0700u);
    // A second call finds the same folder; a loosened mode is tightened again.
    ASSERT_EQ(::chmod(folder->c_str(), 0755), 0);
    EXPECT_EQ(ensure_user_temp_dir(), folder);
    EXPECT_EQ(mode_of(*folder), 0700u);
}

TEST(UserTempDir, RefusesALinkPlantedUnderItsName) {
    TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path().string());
    const auto name = tmp.path() / ("pellaro-" + std::to_string(::getuid()));
    std::filesystem::create_directory(tmp.path() / "elsewhere");
    std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", name);
    EXPECT_FALSE(ensure_user_temp_dir());
}

TEST(PrivateDirectories, CreatesEveryMissingLevel0700AndLeavesExistingOnes) {
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const auto deep = tmp.path() / "a" / "b" / "c";
    ASSERT_TRUE(create_private_directories(deep));
    EXPECT_EQ(mode_of(tmp.path()), 0755u);
    EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(deep), 0700u);
    EXPECT_TRUE(create_private_directories(deep));
    // A file in the way is not a folder.
    { std::ofstream(tmp.path() / "file") << "x"; }
    EXPECT_FALSE(create_private_directories(tmp.path() / "file" / "sub"));
}

}  // namespace
}  // namespace tolm::platform
