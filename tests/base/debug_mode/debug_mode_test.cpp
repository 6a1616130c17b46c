#include "base/debug_mode/debug_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/child_process.h"
#include "base/log/event_log.h"
#include "base/log/log_test_support.h"
#include "platform/fs/file_lock.h"
#include "platform/fs/test_env.h"

namespace tolm::app {
namespace {

using tolm::testing::eventually;
using tolm::testing::read_file;
using tolm::testing::ScopedEnv;
using tolm::testing::TempDir;

bool switch_on() {
    return (debug_trace_logging_state.load() & 1u) != 0;
}
std::uint64_t change_count() {
    return debug_trace_logging_state.load() >> 1;
}

std::size_t ring_lines_with(const std::string& text) {
    std::lock_guard lock(debug_log_mutex());
    std::size_t count = 0;
    for (const auto& line : debug_log_lines()) {
        if (line.find(text) != std::string::npos) ++count;
    }
    return count;
}

std::string observed_line(bool on) {
    return "diagnostics.debug_mode observed=" + std::string(on ? "1" : "0") +
           " pid=" + std::to_string(::getpid());
}

std::size_t temporary_files_in(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".tmp") ++count;
    }
    return count;
}

class DebugModeTest : public ::testing::Test {
  protected:
    DebugModeTest()
        : state_env_("TOLM_STATE_DIR", (dir_.path() / "state").string()),
          runtime_env_("XDG_RUNTIME_DIR", std::nullopt),
          tmpdir_env_("TMPDIR", dir_.path().string()) {
        std::filesystem::create_directories(dir_.path() / "state");
    }

    std::filesystem::path setting_path() const { return dir_.path() / "state" / "debug-mode.conf"; }

    void write_setting(const std::string& content) const {
        std::ofstream(setting_path(), std::ios::binary | std::ios::trunc) << content;
    }

    TempDir dir_;
    ScopedEnv state_env_, runtime_env_, tmpdir_env_;
};

TEST_F(DebugModeTest, PathIsInTheStateDirectory) {
    EXPECT_EQ(debug_mode_settings_path(), setting_path());
}

TEST_F(DebugModeTest, ReadRule) {
    enum class Kind { File, Missing, Folder, Link };
    struct Case {
        const char* name;
        Kind kind;
        std::string content;
        bool on;
    } cases[] = {
        {"on", Kind::File, "debugMode=1\n", true},
        {"on with CR LF", Kind::File, "debugMode=1\r\n", true},
        {"off", Kind::File, "debugMode=0\n", false},
        {"no line end", Kind::File, "debugMode=1", false},
        {"other value", Kind::File, "debugMode=2\n", false},
        {"spaces", Kind::File, "debugMode = 1\n", false},
        {"byte-order mark", Kind::File,
         "\xEF\xBB\xBF"
         "debugMode=1\n",
         false},
        {"two lines", Kind::File, "debugMode=1\ndebugMode=1\n", false},
        {"65 bytes", Kind::File, "debugMode=1\n" + std::string(53, ' '), false},
        {"empty", Kind::File, "", false},
        {"missing", Kind::Missing, "", false},
        {"folder", Kind::Folder, "", false},
        {"link to an on file", Kind::Link, "debugMode=1\n", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir.path() / "debug-mode.conf";
        switch (c.kind) {
            case Kind::File:
                std::ofstream(path, std::ios::binary) << c.content;
                break;
            case Kind::Folder:
                std::filesystem::create_directory(path);
                break;
            case Kind::Link:
                std::ofstream(dir.path() / "real", std::ios::binary) << c.content;
                std::filesystem::create_symlink(dir.path() / "real", path);
                break;
            case Kind::Missing:
                break;
        }
        EXPECT_EQ(read_debug_mode_setting(path), c.on) << c.name;
    }
}

TEST_F(DebugModeTest, WritingSwitchesThisProcessAndCountsEveryNewFile) {
    struct Step {
        bool value;
        bool on_after;
    } steps[] = {{true, true}, {true, true}, {false, false}, {false, false}, {true, true}};
    for (const auto& step : steps) {
        const std::uint64_t changes = change_count();
        const std::size_t logged = ring_lines_with(observed_line(step.value) + " source=update");
        ASSERT_TRUE(set_debug_mode_setting(step.value));
        EXPECT_EQ(read_file(setting_path()), step.value ? "debugMode=1\n" : "debugMode=0\n");
        EXPECT_EQ(switch_on(), step.on_after);
        // A flip or a rewrite with the same value: one change either way.
        EXPECT_EQ(change_count(), changes + 1);
        EXPECT_EQ(ring_lines_with(observed_line(step.value) + " source=update"), logged + 1);
    }
    EXPECT_EQ(tolm::testing::permissions_of(setting_path()), 0600u);
    EXPECT_EQ(temporary_files_in(setting_path().parent_path()), 0u);
}

TEST_F(DebugModeTest, WritingCreatesTheStateDirectory) {
    std::filesystem::remove_all(dir_.path() / "state");
    ASSERT_TRUE(set_debug_mode_setting(false));
    EXPECT_EQ(read_file(setting_path()), "debugMode=0\n");
    EXPECT_EQ(tolm::testing::permissions_of(setting_path().parent_path()), 0700u);
}

TEST_F(DebugModeTest, WritingFailsOverAFolderAndLeavesItAlone) {
    std::filesystem::create_directory(setting_path());
    EXPECT_FALSE(set_debug_mode_setting(true));
    EXPECT_TRUE(std::filesystem::is_directory(setting_path()));
}

TEST_F(DebugModeTest, WritingGivesUpWhileAnotherWriterHoldsTheLock) {
    write_setting("debugMode=0\n");
    platform::ExclusiveFileLock holder(setting_path().string() + ".lock",
                                       std::chrono::milliseconds(0), std::chrono::milliseconds(1));
    ASSERT_TRUE(holder.locked());
    EXPECT_FALSE(set_debug_mode_setting(true));
    EXPECT_EQ(read_file(setting_path()), "debugMode=0\n");
    EXPECT_EQ(temporary_files_in(setting_path().parent_path()), 0u);
}

TEST_F(DebugModeTest, PollerLogsTheValueAtStartOnlyWhenOn) {
    for (bool on : {false, true}) {
        write_setting(on ? "debugMode=1\n" : "debugMode=0\n");
        const std::size_t before = ring_lines_with("diagnostics.debug_mode observed=");
        const std::size_t before_on = ring_lines_with(observed_line(true));
        {
            RuntimeDebugLogging poller;
            EXPECT_EQ(switch_on(), on);
        }
        EXPECT_EQ(ring_lines_with("diagnostics.debug_mode observed="), before + (on ? 1 : 0));
        if (on) {
            EXPECT_EQ(ring_lines_with(observed_line(true)), before_on + 1);
        }
    }
}

// A child that writes PELLARO_TEST_DEBUG_MODE ("1" or "0") to debug-mode.conf.
const tolm::testing::ChildRole kDebugModeWriter("debug-mode-writer", [] {
    const char* value = std::getenv("PELLARO_TEST_DEBUG_MODE");
    return set_debug_mode_setting(value != nullptr && value[0] == '1') ? 0 : 1;
});

void write_from_another_process(bool on) {
    ScopedEnv value("PELLARO_TEST_DEBUG_MODE", on ? "1" : "0");
    tolm::testing::ChildProcess child("debug-mode-writer");
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(DebugModeTest, PollerFollowsAnotherProcess) {
    RuntimeDebugLogging poller;
    EXPECT_FALSE(switch_on());
    const std::size_t logged_on = ring_lines_with(observed_line(true));
    const std::size_t logged_off = ring_lines_with(observed_line(false));

    write_from_another_process(true);
    EXPECT_TRUE(eventually([] { return switch_on(); }));
    EXPECT_TRUE(eventually([&] { return ring_lines_with(observed_line(true)) == logged_on + 1; }));

    // Rewritten with the same value: no flip, but a change is counted.
    const std::uint64_t changes = change_count();
    write_from_another_process(true);
    EXPECT_TRUE(eventually([&] { return change_count() > changes; }));
    EXPECT_TRUE(switch_on());

    write_from_another_process(false);
    EXPECT_TRUE(eventually([] { return !switch_on(); }));
    EXPECT_TRUE(
        eventually([&] { return ring_lines_with(observed_line(false)) == logged_off + 1; }));
}

}  // namespace
}  // namespace tolm::app
