#include "base/state_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/fs/test_env.h"

namespace tolm {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using Opt = std::optional<std::string>;

enum class Folder { Missing, Empty, NonEmpty };

void make_folder(const std::filesystem::path& path, Folder kind) {
    if (kind == Folder::Missing) return;
    std::filesystem::create_directories(path);
    if (kind == Folder::NonEmpty) std::ofstream(path / "settings.conf") << "a=b\n";
}

TEST(StateDir, WindowsUserRulesAsATable) {
    struct Case {
        const char* name;
        Opt marker;  // content of "active-state"; nullopt when absent
        Folder state, pellaro;
        const char* expected;  // relative to the product folder
    } cases[] = {
        {"fresh machine", std::nullopt, Folder::Missing, Folder::Missing, "state"},
        {"both empty", std::nullopt, Folder::Empty, Folder::Empty, "state"},
        {"state in use", std::nullopt, Folder::NonEmpty, Folder::NonEmpty, "state"},
        {"empty state, older layout in use", std::nullopt, Folder::Empty, Folder::NonEmpty,
         "pellaro"},
        {"only older layout", std::nullopt, Folder::Missing, Folder::NonEmpty, "pellaro"},
        {"marker picks older layout", "pellaro", Folder::NonEmpty, Folder::Empty, "pellaro"},
        {"marker picks state", "state", Folder::Empty, Folder::NonEmpty, "state"},
        {"marker with line end ignored", "state\n", Folder::Empty, Folder::NonEmpty, "pellaro"},
        {"marker naming a missing folder", "pellaro", Folder::NonEmpty, Folder::Missing, "state"},
        {"marker with other text", "other", Folder::Empty, Folder::NonEmpty, "pellaro"},
        {"marker longer than a name", "pellaro-x", Folder::Empty, Folder::Empty, "state"},
        {"empty marker", "", Folder::Missing, Folder::NonEmpty, "pellaro"},
    };
    for (const auto& c : cases) {
        TempDir base;
        const auto product = base.path() / "Pellaro";
        make_folder(product / "state", c.state);
        make_folder(product / "pellaro", c.pellaro);
        if (c.marker) {
            std::filesystem::create_directories(product);
            std::ofstream(product / "active-state", std::ios::binary) << *c.marker;
        }
        EXPECT_EQ(windows_user_state_dir(base.path()), product / c.expected) << c.name;
    }
}

TEST(StateDir, MarkerThatIsAFolderCountsAsMissing) {
    TempDir base;
    const auto product = base.path() / "Pellaro";
    std::filesystem::create_directories(product / "active-state");
    make_folder(product / "pellaro", Folder::NonEmpty);
    EXPECT_EQ(windows_user_state_dir(base.path()), product / "pellaro");
}

TEST(StateDir, EnvironmentRulesAsATable) {
    TempDir tmp;
    const std::string data = (tmp.path() / "data").string();
    const std::string config = (tmp.path() / "config").string();
    const std::string home = (tmp.path() / "home").string();
    struct Case {
        const char* name;
        Opt override_dir, xdg_data, xdg_config, home;
        std::filesystem::path expected;
    } cases[] = {
        {"override wins verbatim", "/some/where", data, config, home, "/some/where"},
        {"relative override as given", "rel/dir", data, config, home, "rel/dir"},
        {"empty override ignored", "", data, config, home, tmp.path() / "data/Pellaro/state"},
        {"local folder from XDG data", std::nullopt, data, config, home,
         tmp.path() / "data/Pellaro/state"},
        {"local folder from home", std::nullopt, std::nullopt, config, home,
         tmp.path() / "home/.local/share/Pellaro/state"},
        {"roaming folder when no local one", std::nullopt, std::nullopt, config, std::nullopt,
         tmp.path() / "config/Pellaro/state"},
        {"nothing known: under the current folder", std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, std::filesystem::current_path() / "pellaro-state"},
        {"empty values count as unset", "", "", "", "",
         std::filesystem::current_path() / "pellaro-state"},
    };
    for (const auto& c : cases) {
        ScopedEnv a("TOLM_STATE_DIR", c.override_dir);
        ScopedEnv b("XDG_DATA_HOME", c.xdg_data);
        ScopedEnv d("XDG_CONFIG_HOME", c.xdg_config);
        ScopedEnv e("HOME", c.home);
        EXPECT_EQ(state_dir(), c.expected) << c.name;
    }
}

TEST(StateDir, FollowsChangesOnDiskAtTheNextCall) {
    TempDir tmp;
    ScopedEnv a("TOLM_STATE_DIR", std::nullopt);
    ScopedEnv b("XDG_DATA_HOME", tmp.path().string());
    const auto product = tmp.path() / "Pellaro";
    EXPECT_EQ(state_dir(), product / "state");
    EXPECT_FALSE(std::filesystem::exists(product)) << "the state folder is not created";
    make_folder(product / "pellaro", Folder::NonEmpty);
    EXPECT_EQ(state_dir(), product / "pellaro");
    { std::ofstream(product / "active-state", std::ios::binary) << "state"; }
    make_folder(product / "state", Folder::Empty);
    EXPECT_EQ(state_dir(), product / "state");
}

}  // namespace
}  // namespace tolm
