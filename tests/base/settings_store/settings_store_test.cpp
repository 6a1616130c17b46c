#include "base/settings_store/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/fs/file_lock.h"
#include "platform/fs/test_env.h"

namespace tolm {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_all(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Every file in the folder except settings.conf and its lock: leftovers.
std::vector<std::string> leftovers(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != "settings.conf" && name != "settings.conf.lock") names.push_back(name);
    }
    return names;
}

SettingsLinesProducer append(std::string text) {
    return [text](std::string_view) { return std::optional<std::string>(text); };
}

class SettingsStore : public ::testing::Test {
  protected:
    TempDir tmp;
    std::filesystem::path state = tmp.path() / "state";
    ScopedEnv env{"TOLM_STATE_DIR", state.string()};
    std::filesystem::path settings = state / "settings.conf";

    void seed(const std::string& text) {
        std::filesystem::create_directories(state);
        write_all(settings, text);
    }
};

TEST(SettingsLinesParse, SplitsKeysValuesAndOtherLines) {
    struct Case {
        std::string text;
        std::vector<std::tuple<bool, std::string, std::string>> lines;
        std::string back;  // to_text() of the result
    } cases[] = {
        {"a=b=c\n", {{true, "a", "b=c"}}, "a=b=c\n"},
        {" key = v\r\nremark\n\n=x",
         {{true, " key ", " v"}, {false, "remark", ""}, {false, "", ""}, {true, "", "x"}},
         " key = v\nremark\n\n=x\n"},
        {"last=no-lf", {{true, "last", "no-lf"}}, "last=no-lf\n"},
        {"", {}, ""},
        {"a=\r\r\n", {{true, "a", "\r"}}, "a=\r\n"},
    };
    for (const auto& c : cases) {
        const SettingsLines parsed = parse_settings_lines(c.text);
        ASSERT_EQ(parsed.lines.size(), c.lines.size()) << c.text;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ(parsed.lines[i].has_value, std::get<0>(c.lines[i])) << c.text;
            EXPECT_EQ(parsed.lines[i].key, std::get<1>(c.lines[i])) << c.text;
            EXPECT_EQ(parsed.lines[i].value, std::get<2>(c.lines[i])) << c.text;
        }
        EXPECT_EQ(parsed.to_text(), c.back);
    }
}

TEST(TemporarySettingsPath, IsBesideTheTargetAndNeverRepeats) {
    const std::filesystem::path target = "/some/folder/settings.conf";
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto path = temporary_settings_path(target);
        EXPECT_EQ(path.parent_path(), target.parent_path());
        const std::string name = path.filename().string();
        EXPECT_TRUE(name.starts_with("settings.conf.")) << name;
        EXPECT_TRUE(name.ends_with(".tmp")) << name;
        EXPECT_TRUE(seen.insert(name).second) << name;
    }
}

TEST_F(SettingsStore, EnsureStateDirCreatesAPrivateFolder) {
    EXPECT_EQ(ensure_state_dir(), state);
    EXPECT_EQ(mode_of(state), 0700u);
    EXPECT_EQ(settings_file_path(), settings);
}

TEST_F(SettingsStore, LockedWriteReplacesWholeWithAPrivateFile) {
    ensure_state_dir();
    write_all(settings, "old=1\n");
    ASSERT_EQ(::chmod(settings.c_str(), 0644), 0);
    platform::ScopedFileUpdateLock lock(settings);
    ASSERT_TRUE(lock.locked);
    ASSERT_TRUE(write_settings_text_locked(settings, "new=2\n", SettingsWriteMode::Text));
    EXPECT_EQ(read_all(settings), "new=2\n");
    EXPECT_EQ(mode_of(settings), 0600u);
    EXPECT_TRUE(leftovers(state).empty());
    // Into a folder that does not exist: fails, nothing is left behind.
    EXPECT_FALSE(write_settings_text_locked(state / "no" / "x", "a", SettingsWriteMode::Binary));
}

TEST_F(SettingsStore, EditorRemovesTheNamedKeysKeepsTheRestAndAppends) {
    struct Case {
        const char* name;
        std::string before;
        std::vector<std::string> keys;
        std::string appended;
        std::string after;
    } cases[] = {
        {"keys removed wherever they stand",
         "host.enableMcpServer=1\nother=x\nhost.enableMcpServer=0\n",
         {"host.enableMcpServer"},
         "host.enableMcpServer=1\n",
         "other=x\nhost.enableMcpServer=1\n"},
        {"a longer key with the same start survives",
         "host.enableMcpServerX=1\n",
         {"host.enableMcpServer"},
         "host.enableMcpServer=0\n",
         "host.enableMcpServerX=1\nhost.enableMcpServer=0\n"},
        {"spaces make another key", " a =1\na =2\na=3\n", {"a"}, "a=4\n", " a =1\na =2\na=4\n"},
        {"last line without LF gets one", "x=1\nremark", {"y"}, "y=2\n", "x=1\nremark\ny=2\n"},
        {"CR of kept lines stays", "x=1\r\ny=2\r\n", {"y"}, "y=3\n", "x=1\r\ny=3\n"},
        {"two keys at once", "a=1\nb=2\nc=3\n", {"a", "c"}, "a=9\nc=9\n", "b=2\na=9\nc=9\n"},
        {"nothing appended", "a=1\nb=2\n", {"a"}, "", "b=2\n"},
        {"empty file", "", {"a"}, "a=1\n", "a=1\n"},
    };
    for (const auto& c : cases) {
        seed(c.before);
        std::string seen_text;
        ASSERT_TRUE(edit_settings_lines(c.keys, [&](std::string_view current) {
            seen_text = std::string(current);
            return std::optional<std::string>(c.appended);
        })) << c.name;
        EXPECT_EQ(seen_text, c.before) << c.name;
        EXPECT_EQ(read_all(settings), c.after) << c.name;
    }
    EXPECT_EQ(mode_of(settings), 0600u);
    EXPECT_TRUE(leftovers(state).empty());
}

TEST_F(SettingsStore, EditorLimitsAreInclusive) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"line of 65536 bytes", std::string(65536, 'k') + "\n", true},
        {"line of 65537 bytes", std::string(65537, 'k') + "\n", false},
        // 16 lines of 65535 bytes plus LF: exactly 1048576 bytes in all.
        {"total of 1048576 bytes",
         [] {
             std::string t;
             for (int i = 0; i < 16; ++i) t += std::string(65535, 'k') + "\n";
             return t;
         }(),
         true},
        {"total of 1048577 bytes",
         [] {
             std::string t;
             for (int i = 0; i < 16; ++i) t += std::string(65535, 'k') + "\n";
             return t + "\n";
         }(),
         false},
    };
    for (const auto& c : cases) {
        seed(c.text);
        EXPECT_EQ(edit_settings_lines({"a"}, append("a=1\n")), c.ok) << c.name;
        EXPECT_EQ(read_all(settings), c.ok ? c.text + "a=1\n" : c.text) << c.name;
    }
}

TEST_F(SettingsStore, EditorFailsWithoutWriting) {
    // Missing file: not created by the editor.
    EXPECT_FALSE(edit_settings_lines({"a"}, append("a=1\n")));
    EXPECT_FALSE(std::filesystem::exists(settings));
    EXPECT_EQ(mode_of(state), 0700u) << "the folder is created all the same";

    seed("a=1\n");
    struct stat before {};
    ASSERT_EQ(::stat(settings.c_str(), &before), 0);
    EXPECT_FALSE(
        edit_settings_lines({"a"}, [](std::string_view) { return std::optional<std::string>(); }));
    EXPECT_FALSE(edit_settings_lines({"a"}, SettingsLinesProducer{}));
    struct stat after {};
    ASSERT_EQ(::stat(settings.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "the file must not even be replaced";
    EXPECT_EQ(read_all(settings), "a=1\n");

    // The lock held elsewhere for longer than the 2 s wait.
    {
        platform::ExclusiveFileLock held(state / "settings.conf.lock", std::chrono::seconds(0),
                                         std::chrono::milliseconds(1));
        ASSERT_TRUE(held.locked());
        EXPECT_FALSE(edit_settings_lines({"a"}, append("a=2\n")));
    }
    EXPECT_EQ(read_all(settings), "a=1\n");
    EXPECT_TRUE(leftovers(state).empty());
}

// Two processes edit different settings at the same moment, many times over:
// each waits for the other's lock and sees its result, so nothing is lost
// and no line is mixed with another.
TEST_F(SettingsStore, TwoProcessesEditingAtOnceLoseNothing) {
    seed("remark line\n");
    constexpr int kEdits = 40;
    auto run = [](char who) {
        bool ok = true;
        for (int i = 0; i < kEdits; ++i) {
            const std::string key = std::string("proc.") + who + "." + std::to_string(i);
            const std::string last = std::string("proc.") + who + ".last";
            // A writer gives up when the lock stays busy past its limit (a slow
            // fsync on a loaded machine); that edit then wrote nothing, so try it
            // again. What is checked is that no successful edit is lost or mixed.
            bool done = false;
            for (int attempt = 0; attempt < 10 && !done; ++attempt) {
                done = edit_settings_lines({key, last}, [&](std::string_view) {
                    return std::optional<std::string>(key + "=" + std::to_string(i) + "\n" +
                                                      last + "=" + std::to_string(i) + "\n");
                });
            }
            ok &= done;
        }
        return ok;
    };
    std::vector<pid_t> children;
    for (char who : {'a', 'b'}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(run(who) ? 0 : 1);
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::map<std::string, std::string> values;
    int remarks = 0;
    for (const auto& line : parse_settings_lines(read_all(settings)).lines) {
        if (!line.has_value) {
            EXPECT_EQ(line.key, "remark line");
            ++remarks;
            continue;
        }
        EXPECT_TRUE(values.emplace(line.key, line.value).second) << "repeated " << line.key;
    }
    EXPECT_EQ(remarks, 1);
    EXPECT_EQ(values.size(), 2u * kEdits + 2);
    for (char who : {'a', 'b'}) {
        for (int i = 0; i < kEdits; ++i) {
            EXPECT_EQ(values[std::string("proc.") + who + "." + std::to_string(i)],
                      std::to_string(i));
        }
        EXPECT_EQ(values[std::string("proc.") + who + ".last"], std::to_string(kEdits - 1));
    }
    EXPECT_TRUE(leftovers(state).empty());
}

}  // namespace
}  // namespace tolm
