#include "base/log/rotating_log_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/log/log_test_support.h"
#include "platform/fs/file_lock.h"
#include "platform/fs/test_env.h"

namespace tolm::logging {
namespace {

using tolm::testing::read_file;
using tolm::testing::read_lines;
using tolm::testing::TempDir;

std::string numbered_line(int n, std::size_t width) {
    std::string line = "line-" + std::to_string(n) + " ";
    line.resize(width, 'x');
    return line;
}

TEST(RotatingLogFile, PolicyDefaultsAndLimits) {
    struct Case {
        LogFilePolicy policy;
        std::uint64_t max_bytes, backups;
    } cases[] = {
        {{0, 3}, 1048576, 3},
        {{500, 16}, 500, 16},
        {{500, 100}, 500, 16},
        {{500, 0}, 500, 0},
    };
    for (const auto& c : cases) {
        RotatingLogFile file("/nowhere/log", c.policy);
        EXPECT_EQ(file.max_file_bytes(), c.max_bytes);
        EXPECT_EQ(file.backup_count(), c.backups);
    }
    RotatingLogFile file("/var/log/../tmp/./a.log");
    EXPECT_EQ(file.path(), "/var/tmp/a.log");
    EXPECT_EQ(file.backup_path(3), "/var/tmp/a.log.3");
}

TEST(RotatingLogFile, CutsLongLinesToTheLineLimit) {
    struct Case {
        std::uint64_t max_bytes;
        std::size_t line_bytes;
        std::size_t written_bytes;
        std::string ending;
    } cases[] = {
        {0, 70000, 65536, "x [log entry truncated]\n"},
        {0, 65535, 65536, "xxx\n"},
        {0, 65536, 65536, "x [log entry truncated]\n"},
        {100, 99, 100, "xxx\n"},
        {100, 100, 100, "x [log entry truncated]\n"},
        {100, 150, 100, "x [log entry truncated]\n"},
        // Smaller than the marker: only its end fits.
        {10, 50, 10, "runcated]\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        RotatingLogFile file(dir.path() / "cut.log", {c.max_bytes, 0});
        ASSERT_TRUE(file.append_batch({std::string(c.line_bytes, 'x')}, true)) << c.line_bytes;
        const std::string content = read_file(file.path());
        EXPECT_EQ(content.size(), c.written_bytes) << c.max_bytes << "/" << c.line_bytes;
        EXPECT_TRUE(content.ends_with(c.ending)) << c.max_bytes << "/" << c.line_bytes;
    }
}

TEST(RotatingLogFile, SingleAppendRefusesTextAboveTheLimit) {
    TempDir dir;
    RotatingLogFile file(dir.path() / "single.log", {10, 1});
    EXPECT_FALSE(file.append("0123456789A"));
    EXPECT_TRUE(file.append("012345678\n"));
    EXPECT_TRUE(file.append("abc\n"));  // does not fit beside the first: rotates
    EXPECT_EQ(read_file(file.path()), "abc\n");
    EXPECT_EQ(read_file(file.backup_path(1)), "012345678\n");
}

TEST(RotatingLogFile, KeepsThreeBackupsOfAtMostTheLimitWithNewestLinesInTheFile) {
    TempDir dir;
    RotatingLogFile file(dir.path() / "rotate.log", {1048576, 3});
    const int total = 4718;  // 1000-byte lines: about 4.5 MiB
    std::vector<std::string> batch;
    for (int n = 0; n < total; ++n) {
        batch.push_back(numbered_line(n, 999));
        if (batch.size() == 100 || n == total - 1) {
            ASSERT_TRUE(file.append_batch(batch, true));
            batch.clear();
        }
    }
    std::vector<std::string> all;
    for (int i = 3; i >= 0; --i) {
        const auto path = i == 0 ? file.path() : file.backup_path(i);
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_LE(std::filesystem::file_size(path), 1048576u) << path;
        for (auto& line : read_lines(path)) all.push_back(line);
    }
    EXPECT_FALSE(std::filesystem::exists(file.backup_path(4)));
    // The four files hold one unbroken run of the newest lines.
    ASSERT_FALSE(all.empty());
    const int first = total - static_cast<int>(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all[i], numbered_line(first + static_cast<int>(i), 999)) << i;
    }
}

TEST(RotatingLogFile, WithoutBackupsAFullFileStartsAgainEmpty) {
    TempDir dir;
    RotatingLogFile file(dir.path() / "plain.log", {100, 0});
    for (const char* line :
         {"first-line-of-forty-bytes-xxxxxxxxxxxxx", "second-line-xxxxxxxxxxxxxxxxxxxxxxxxxxx",
          "third-line-xxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}) {
        ASSERT_TRUE(file.append_batch({line}, true));
    }
    EXPECT_EQ(read_file(file.path()), "third-line-xxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n");
    EXPECT_FALSE(std::filesystem::exists(file.backup_path(1)));
}

TEST(RotatingLogFile, OversizedFilesFromEarlierVersionsAreCutAtALineBoundary) {
    TempDir dir;
    const auto path = dir.path() / "legacy.log";
    {
        std::ofstream out(path, std::ios::binary);
        for (int n = 0; n < 5 * 1048576 / 13 + 1; ++n) {
            out << numbered_line(n, 12) << '\n';
        }
        std::ofstream backup(path.string() + ".1", std::ios::binary);
        backup << std::string(2 * 1048576, 'b') << "\nlast\n";
    }
    const auto old_lines = read_lines(path);
    RotatingLogFile file(path, {1048576, 3});
    ASSERT_TRUE(file.append_batch({"x"}, true));

    const auto lines = read_lines(path);
    EXPECT_LE(std::filesystem::file_size(path), 1048576u);
    ASSERT_GE(lines.size(), 3u);
    // Whole lines only: the first kept line is one of the old ones, unbroken.
    const std::size_t kept = lines.size() - 1;
    for (std::size_t i = 0; i < kept; ++i) {
        ASSERT_EQ(lines[i], old_lines[old_lines.size() - kept + i]) << i;
    }
    EXPECT_EQ(lines.back(), "x");
    EXPECT_EQ(read_file(path.string() + ".1"), "last\n");
}

TEST(RotatingLogFile, LinkOrFolderAtAnyLogPathStopsWritingUntilRemoved) {
    enum class Entry { Link, Folder };
    struct Case {
        const char* name;
        std::string suffix;  // "" for the file itself, ".2" for its second backup
        Entry entry;
    } cases[] = {
        {"link as file", "", Entry::Link},
        {"link as backup", ".2", Entry::Link},
        {"folder as file", "", Entry::Folder},
        {"folder as backup", ".1", Entry::Folder},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir.path() / "guarded.log";
        const auto planted = dir.path() / ("guarded.log" + c.suffix);
        const auto victim = dir.path() / "victim";
        std::ofstream(victim) << "keep\n";
        if (c.entry == Entry::Link) {
            std::filesystem::create_symlink(victim, planted);
        } else {
            std::filesystem::create_directory(planted);
        }
        RotatingLogFile file(path, {1048576, 3});
        EXPECT_FALSE(file.append_batch({"refused"}, true)) << c.name;
        EXPECT_EQ(read_file(victim), "keep\n") << c.name;
        if (!c.suffix.empty()) {
            EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
        }

        std::filesystem::remove(planted);
        EXPECT_TRUE(file.append_batch({"accepted"}, true)) << c.name;
        EXPECT_EQ(read_file(path), "accepted\n") << c.name;
    }
}

TEST(RotatingLogFile, LockHeldElsewhereCostsTheAppend) {
    TempDir dir;
    RotatingLogFile file(dir.path() / "locked.log");
    {
        platform::ExclusiveFileLock holder(dir.path() / "locked.log.lock",
                                           std::chrono::milliseconds(0),
                                           std::chrono::milliseconds(1));
        ASSERT_TRUE(holder.locked());
        EXPECT_FALSE(file.append_batch({"lost"}, true));
    }
    EXPECT_TRUE(file.append_batch({"kept"}, true));
    EXPECT_EQ(read_file(file.path()), "kept\n");
}

TEST(RotatingLogFile, CreatesPrivateFilesAndFolders) {
    TempDir dir;
    const auto path = dir.path() / "a" / "b" / "private.log";
    RotatingLogFile file(path, {1048576, 1});
    ASSERT_TRUE(file.append_batch({"secret"}, true));
    EXPECT_EQ(tolm::testing::permissions_of(dir.path() / "a"), 0700u);
    EXPECT_EQ(tolm::testing::permissions_of(dir.path() / "a" / "b"), 0700u);
    EXPECT_EQ(tolm::testing::permissions_of(path), 0600u);
    EXPECT_EQ(tolm::testing::permissions_of(path.string() + ".lock"), 0600u);
}

TEST(RotatingLogFile, EmptyPathFails) {
    RotatingLogFile file("");
    EXPECT_FALSE(file.append_batch({"nowhere"}, true));
}

}  // namespace
}  // namespace tolm::logging
