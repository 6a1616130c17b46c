#include "app/runtime/process_entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/runtime/command_line.h"
#include "platform/process/executable_path.h"
#include "platform/process/utf8_arguments.h"
#include "process_runner.h"

namespace tolm {
namespace {

TEST(ExecutableName, LastPathPartLoweredAndRoomViewerMatch) {
    struct Case {
        std::string path;
        std::string lowered;
        bool room_viewer;
    } cases[] = {
        {"C:\\Program Files\\Pellaro\\PellaroRoomViewer.exe", "pellaroroomviewer.exe", true},
        {"/opt/pellaro/PELLAROROOMVIEWER.EXE", "pellaroroomviewer.exe", true},
        {"/opt/pellaro\\PellaroRoomViewer", "pellaroroomviewer", true},
        {"PellaroRoomViewer.exe", "pellaroroomviewer.exe", true},
        {"/opt/pellaro/pellaro", "pellaro", false},
        {"/opt/PellaroRoomViewer.exe/pellaro", "pellaro", false},
        {"/opt/PellaroRoomViewer.exe.bak", "pellaroroomviewer.exe.bak", false},
        {"/opt/\xC3\x89X.EXE", "\xC3\x89x.exe", false},  // only ASCII letters are lowered
        {"", "", false},
        {"/opt/", "", false},
    };
    for (const auto& c : cases) {
        const std::string lowered = app::executable_file_name_lowered(c.path);
        EXPECT_EQ(lowered, c.lowered) << c.path;
        EXPECT_EQ(app::is_room_viewer_executable_name(lowered), c.room_viewer) << c.path;
    }
}

TEST(Utf8Arguments, SplitsTheKernelCommandLineAndRefusesInvalidText) {
    using namespace std::string_literals;
    struct Case {
        std::string raw;
        bool ok;
        std::vector<std::string> args;
    } cases[] = {
        {"pellaro\0--pipe\0p1\0"s, true, {"pellaro", "--pipe", "p1"}},
        {"pellaro\0\0x\0"s, true, {"pellaro", "", "x"}},  // empty argument kept
        {"pellaro"s, true, {"pellaro"}},
        {""s, true, {}},
        {"a\0\xE2\x82\xAC\xF0\x9F\x98\x80\0"s, true, {"a", "\xE2\x82\xAC\xF0\x9F\x98\x80"}},
        {"a\0\xFF\0"s, false, {}},
        {"a\0\xC0\xAF\0"s, false, {}},          // overlong
        {"a\0\xE0\x80\xAF\0"s, false, {}},      // overlong, three bytes
        {"a\0\xED\xA0\x80\0"s, false, {}},      // surrogate
        {"a\0\xF4\x90\x80\x80\0"s, false, {}},  // above U+10FFFF
        {"a\0\xE2\x82\0"s, false, {}},          // cut short
        {"a\0\x80\0"s, false, {}},              // stray continuation byte
    };
    for (const auto& c : cases) {
        std::vector<std::string> out = {"stale"};
        EXPECT_EQ(platform::split_utf8_command_line(c.raw, out), c.ok)
            << testing::PrintToString(c.raw);
        EXPECT_EQ(out, c.args) << testing::PrintToString(c.raw);
    }
}

TEST(Utf8Arguments, ReadsThisProcessCommandLine) {
    std::vector<std::string> args;
    ASSERT_TRUE(platform::windows_utf8_arguments(args));
    ASSERT_FALSE(args.empty());
    std::string path;
    std::string error;
    ASSERT_TRUE(platform::current_executable_path(path, error)) << error;
    EXPECT_EQ(std::filesystem::path(args[0]).filename(), std::filesystem::path(path).filename());
}

TEST(StateRoot, GivenFolderOrTheCreatedStateDirectory) {
    test::ProcessSandbox sandbox;
    const std::filesystem::path state = sandbox.root() / "nested" / "state";
    ASSERT_EQ(::setenv("TOLM_STATE_DIR", state.c_str(), 1), 0);
    struct Case {
        std::vector<std::string> args;
        std::filesystem::path expected;
    } cases[] = {
        {{"pellaro", "--state-dir", "/given/root"}, "/given/root"},
        {{"pellaro", "--state-dir=rel"}, "rel"},
        {{"pellaro", "--state-dir="}, state},
        {{"pellaro"}, state},
    };
    for (auto& c : cases) {
        std::vector<char*> argv;
        for (auto& s : c.args) argv.push_back(s.data());
        argv.push_back(nullptr);
        EXPECT_EQ(app::state_root_from_cli(static_cast<int>(c.args.size()), argv.data()),
                  c.expected)
            << testing::PrintToString(c.args);
    }
    EXPECT_TRUE(std::filesystem::is_directory(state));
    EXPECT_FALSE(std::filesystem::exists("rel"));
    ::unsetenv("TOLM_STATE_DIR");
}

}  // namespace
}  // namespace tolm
