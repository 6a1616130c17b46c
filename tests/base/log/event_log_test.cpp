#include "base/log/event_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "base/child_process.h"
#include "base/log/log_test_support.h"
#include "base/test_gate.h"
#include "platform/fs/file_lock.h"
#include "platform/fs/test_env.h"

namespace tolm {
namespace {

using testing::eventually;
using testing::read_file;
using testing::read_lines;
using testing::ScopedEnv;
using testing::TempDir;
using Opt = std::optional<std::string>;

// Every log test gets its own state folder and runtime folder.
class EventLogTest : public ::testing::Test {
  protected:
    EventLogTest()
        : state_env_("TOLM_STATE_DIR", (dir_.path() / "state").string()),
          runtime_env_("XDG_RUNTIME_DIR", make_private(dir_.path() / "run").string()),
          tmpdir_env_("TMPDIR", dir_.path().string()),
          name_env_("TOLM_DEBUG_LOG_NAME", std::nullopt) {}

    static std::filesystem::path make_private(const std::filesystem::path& path) {
        std::filesystem::create_directories(path);
        ::chmod(path.c_str(), 0700);
        return path;
    }

    TempDir dir_;
    ScopedEnv state_env_, runtime_env_, tmpdir_env_, name_env_;
};

std::vector<std::string> ring_snapshot() {
    std::lock_guard lock(debug_log_mutex());
    const auto& lines = debug_log_lines();
    return {lines.begin(), lines.end()};
}

TEST_F(EventLogTest, LinesCarryTheTimePrefixAndLongTextsAreCut) {
    event_log("hello ring");
    event_log(std::string(70000, 'a'));
    const auto ring = ring_snapshot();
    ASSERT_GE(ring.size(), 2u);
    EXPECT_THAT(ring[ring.size() - 2], ::testing::MatchesRegex("[0-9]+ hello ring"));
    const std::string& cut = ring.back();
    EXPECT_EQ(cut.size(), kMaxEventLogLineBytes);
    EXPECT_TRUE(cut.ends_with("aaa [log entry truncated]"));
    EXPECT_THAT(cut.substr(0, 12), ::testing::MatchesRegex("[0-9]+ a+"));
}

TEST_F(EventLogTest, RingKeepsTheLast240Lines) {
    for (int i = 0; i <= 240; ++i) event_log("ring-" + std::to_string(i));
    const auto ring = ring_snapshot();
    ASSERT_EQ(ring.size(), kDebugLogRingLines);
    for (int i = 1; i <= 240; ++i) {
        EXPECT_TRUE(ring[i - 1].ends_with(" ring-" + std::to_string(i))) << ring[i - 1];
    }
}

TEST_F(EventLogTest, LogFileNameFromTheEnvironment) {
    struct Case {
        Opt value;
        std::string expected;
    } cases[] = {
        {std::nullopt, "pellaro-ui-debug.log"},
        {"", "pellaro-ui-debug.log"},
        {"my..log", "pellaro-ui-debug.log"},
        {"a/b.log", "pellaro-ui-debug.log"},
        {"a\\b.log", "pellaro-ui-debug.log"},
        {"c:b.log", "pellaro-ui-debug.log"},
        {std::string(64, 'n'), "pellaro-ui-debug.log"},
        {std::string(63, 'n'), std::string(63, 'n')},
        {"debug.lg", "debug.lg"},
        {"pellaro-system-host-debug.log", "pellaro-system-host-debug.log"},
    };
    for (const auto& c : cases) {
        ScopedEnv name("TOLM_DEBUG_LOG_NAME", c.value);
        EXPECT_EQ(AsyncDebugLogWriter::log_file_name(), c.expected) << c.value.value_or("(unset)");
    }
}

TEST_F(EventLogTest, BothCopiesLiveInFoldersOfThisUserOnly) {
    EXPECT_EQ(AsyncDebugLogWriter::default_state_path(),
              dir_.path() / "state" / "pellaro-ui-debug.log");

    const auto fallback =
        dir_.path() / ("pellaro-" + std::to_string(::getuid())) / "pellaro-ui-debug.log";
    const auto shared = dir_.path() / "shared";
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 0777);
    const auto link = dir_.path() / "link";
    std::filesystem::create_directory_symlink(dir_.path() / "run", link);
    struct Case {
        Opt runtime_dir;
        std::filesystem::path expected;
    } cases[] = {
        {(dir_.path() / "run").string(), dir_.path() / "run" / "pellaro-ui-debug.log"},
        {std::nullopt, fallback},
        {"", fallback},
        {"relative/run", fallback},
        {shared.string(), fallback},
        {link.string(), fallback},
    };
    for (const auto& c : cases) {
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime_dir);
        EXPECT_EQ(AsyncDebugLogWriter::default_temp_path(), c.expected)
            << c.runtime_dir.value_or("(unset)");
    }
    EXPECT_EQ(testing::permissions_of(fallback.parent_path()), 0700u);
}

TEST_F(EventLogTest, EventLogWritesBothCopies) {
    const std::string marker = "both-copies-" + std::to_string(::getpid());
    event_log(marker);
    const auto state = AsyncDebugLogWriter::default_state_path();
    const auto temp = AsyncDebugLogWriter::default_temp_path();
    for (const auto& path : {state, temp}) {
        EXPECT_TRUE(eventually([&] { return read_file(path).find(marker) != std::string::npos; }))
            << path;
        EXPECT_EQ(testing::permissions_of(path), 0600u) << path;
    }
    EXPECT_EQ(testing::permissions_of(state.parent_path()), 0700u);
}

// Holds the writer thread in its start-up hook until opened.
class WriterGate : public testing::Gate {
  public:
    WriterGate() {
        debug_log_writer_thread_context() = [this]() -> std::shared_ptr<void> {
            wait();
            return nullptr;
        };
    }
    ~WriterGate() {
        open();
        debug_log_writer_thread_context() = nullptr;
    }
};

TEST_F(EventLogTest, QueueKeepsTheNewestLinesAndReportsTheLoss) {
    struct Case {
        int lines;
        std::size_t bytes;  // per line
        int dropped;
    } cases[] = {
        {5000, 20, 904},  // more than 4096 lines
        {20, 300000, 7},  // more than 4 MiB
    };
    for (const auto& c : cases) {
        const auto path = dir_.path() / ("queue-" + std::to_string(c.lines) + ".log");
        {
            WriterGate gate;
            AsyncDebugLogWriter writer(path, {});
            for (int i = 0; i < c.lines; ++i) {
                std::string line = "line-" + std::to_string(i) + " ";
                line.resize(c.bytes, 'q');
                writer.enqueue(std::move(line));
            }
            gate.open();
        }
        const auto lines = read_lines(path);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.lines - c.dropped + 1)) << c.lines;
        EXPECT_THAT(lines[0], ::testing::MatchesRegex("[0-9]+ debug_log async queue dropped=" +
                                                      std::to_string(c.dropped)));
        EXPECT_TRUE(lines[1].starts_with("line-" + std::to_string(c.dropped) + " ")) << c.lines;
        EXPECT_TRUE(lines.back().starts_with("line-" + std::to_string(c.lines - 1) + " "));
    }
}

TEST_F(EventLogTest, ABatchLostOnOneCopyIsReportedThereAndStillWrittenToTheOther) {
    const auto state = dir_.path() / "state.log";
    const auto temp = dir_.path() / "temp.log";
    {
        AsyncDebugLogWriter writer(state, temp);
        {
            platform::ExclusiveFileLock holder(dir_.path() / "state.log.lock",
                                               std::chrono::milliseconds(0),
                                               std::chrono::milliseconds(1));
            ASSERT_TRUE(holder.locked());
            writer.enqueue("first");
            ASSERT_TRUE(eventually([&] { return read_file(temp) == "first\n"; }));
        }
        writer.enqueue("second");
    }
    EXPECT_EQ(read_file(state), "debug_log file batches dropped=1\nsecond\n");
    EXPECT_EQ(read_file(temp), "first\nsecond\n");
}

TEST_F(EventLogTest, LinkInPlaceOfABackupStopsOnlyThatCopy) {
    const auto state = dir_.path() / "state" / "pellaro-ui-debug.log";
    const auto temp = dir_.path() / "run" / "pellaro-ui-debug.log";
    std::filesystem::create_directories(state.parent_path());
    std::filesystem::create_symlink(dir_.path() / "elsewhere", state.string() + ".2");
    {
        AsyncDebugLogWriter writer;
        for (int i = 0; i < 3; ++i) writer.enqueue("kept-" + std::to_string(i));
    }
    EXPECT_FALSE(std::filesystem::exists(state));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere"));
    EXPECT_EQ(read_file(temp), "kept-0\nkept-1\nkept-2\n");
}

// A child that logs PELLARO_TEST_LOG_LINES lines tagged PELLARO_TEST_LOG_TAG.
constexpr std::size_t kChildLineBytes = 300;

const testing::ChildRole kLogWriterRole("event-log-writer", [] {
    const std::string tag = std::getenv("PELLARO_TEST_LOG_TAG");
    const int count = std::atoi(std::getenv("PELLARO_TEST_LOG_LINES"));
    for (int i = 0; i < count; ++i) {
        std::string text = tag + " seq=" + std::to_string(i) + " ";
        text.resize(kChildLineBytes, 'p');
        event_log(text);
    }
    return 0;
});

// Reads a log and its backups, oldest first.
std::vector<std::string> read_log_with_backups(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    for (int i = 3; i >= 0; --i) {
        const auto file =
            i == 0 ? path : std::filesystem::path(path.string() + "." + std::to_string(i));
        for (auto& line : read_lines(file)) lines.push_back(line);
    }
    return lines;
}

TEST_F(EventLogTest, TwoProcessesLoggingAtOnceKeepEveryLineWholeAndRotateOnce) {
    // Two children of 1800 lines of about 300 bytes: about 1.1 MiB together,
    // so the shared file must rotate exactly once.
    const int per_child = 1800;
    ScopedEnv lines_env("PELLARO_TEST_LOG_LINES", std::to_string(per_child));
    std::vector<std::unique_ptr<testing::ChildProcess>> children;
    for (const char* tag : {"alpha", "bravo"}) {
        ScopedEnv tag_env("PELLARO_TEST_LOG_TAG", tag);
        children.push_back(std::make_unique<testing::ChildProcess>("event-log-writer"));
        ASSERT_TRUE(children.back()->started());
    }
    for (auto& child : children) EXPECT_EQ(child->wait(), 0);

    for (const auto& path : {dir_.path() / "state" / "pellaro-ui-debug.log",
                             dir_.path() / "run" / "pellaro-ui-debug.log"}) {
        EXPECT_TRUE(std::filesystem::exists(path.string() + ".1")) << path;
        EXPECT_FALSE(std::filesystem::exists(path.string() + ".2")) << path;
        std::map<std::string, int> next_seq;
        for (const auto& line : read_log_with_backups(path)) {
            // "<time> <tag> seq=<n> ppp...": one whole line of one child.
            ASSERT_THAT(line, ::testing::MatchesRegex("[0-9]+ (alpha|bravo) seq=[0-9]+ p+"))
                << path;
            const std::string text = line.substr(line.find(' ') + 1);
            EXPECT_EQ(text.size(), kChildLineBytes);
            const std::string tag = text.substr(0, text.find(' '));
            const int seq = std::stoi(text.substr(tag.size() + 5));
            // Each process's lines arrive complete and in order, none missing.
            ASSERT_EQ(seq, next_seq[tag]++) << path;
        }
        EXPECT_EQ(next_seq["alpha"], per_child) << path;
        EXPECT_EQ(next_seq["bravo"], per_child) << path;
    }
}

}  // namespace
}  // namespace tolm
