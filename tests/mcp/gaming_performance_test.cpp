#include "mcp/gaming_performance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/debug_mode/debug_mode.h"
#include "mcp/gaming_diagnostics_ipc.h"
#include "platform/fs/test_env.h"

namespace tolm::integration {
namespace {

namespace ipc = app::gaming_diagnostics_ipc;
namespace detail = gaming_performance_detail;
namespace fs = std::filesystem;
using nlohmann::json;
using tolm::testing::ScopedEnv;
using tolm::testing::TempDir;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::uint64_t now_us() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::size_t snapshot_files_in(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("gaming-perf-")) ++count;
    return count;
}

// A state folder of its own, with debug mode switched on through its file.
class SnapshotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(app::set_debug_mode_setting(true));
        ASSERT_TRUE(app::refresh_debug_mode_setting());
    }
    std::uint64_t generation() const { return debug_trace_logging_state.load() >> 1; }
    json host_metrics() const {
        return {{"source", "host_pipeline_window"},
                {"role", "host"},
                {"codec", "h264"},
                {"units", {{"duration", "us"}, {"rate", "frames_per_second"}}},
                {"fps", 59.94},
                {"frames", 120},
                {"limits", {"Stage values are last observations."}}};
    }
    fs::path snapshot_path(const char* role, std::uint64_t instance) const {
        return dir.path() / detail::basename(role, ::getpid(), instance);
    }

    TempDir dir;
    ScopedEnv state{"TOLM_STATE_DIR", dir.path().string()};
};

TEST_F(SnapshotTest, PublishWritesTheExactFormat) {
    ASSERT_TRUE(publish_gaming_performance("host", 1, host_metrics(), generation()));
    const fs::path path = snapshot_path("host", 1);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    const std::string file = read_all(path);
    const auto line_end = file.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    std::istringstream header(file.substr(0, line_end));
    std::string marker;
    std::uint64_t published = 0;
    std::size_t length = 0;
    header >> marker >> published >> length;
    EXPECT_EQ(marker, "pellaro-gaming-v1");
    EXPECT_NE(published, 0u);
    const std::string text = file.substr(line_end + 1);
    EXPECT_EQ(text.size(), length);
    const json envelope = json::parse(text);
    EXPECT_EQ(text, compact_json(envelope));  // compact, keys in byte order
    EXPECT_EQ(envelope["schemaVersion"], 1);
    EXPECT_EQ(envelope["role"], "host");
    EXPECT_EQ(envelope["processId"], ::getpid());
    EXPECT_EQ(envelope["instanceId"], 1);
    EXPECT_EQ(envelope["publishedMonotonicUs"], published);
    EXPECT_EQ(envelope["profileEpoch"], detail::profile_epoch());
    EXPECT_EQ(
        envelope["metrics"],
        json::parse(R"({"fps":59.94,"frames":120,"limits":[],"source":"host_pipeline_window",)"
                    R"("units":{"duration":"us","rate":"frames_per_second"}})"));

    const auto found = detail::read(true);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], envelope);

    clear_gaming_performance("host", 1);
    EXPECT_FALSE(fs::exists(path));
    clear_gaming_performance("host", 1);  // nothing there: no report, no harm
}

TEST_F(SnapshotTest, RefusalsWriteNothing) {
    const std::uint64_t g = generation();
    json client_source = host_metrics();
    client_source["source"] = "client_visible_submission";
    EXPECT_FALSE(publish_gaming_performance("viewer", 1, host_metrics(), g));
    EXPECT_FALSE(publish_gaming_performance("host", 0, host_metrics(), g));
    EXPECT_FALSE(publish_gaming_performance("host", 1, json::array({1, 2}), g));
    EXPECT_FALSE(publish_gaming_performance("host", 1, host_metrics(), g + 1));
    EXPECT_FALSE(publish_gaming_performance("host", 1, client_source, g));
    EXPECT_FALSE(publish_gaming_performance("client", 1, host_metrics(), g));
    EXPECT_EQ(snapshot_files_in(dir.path()), 0u);

    fs::remove(app::debug_mode_settings_path());
    EXPECT_FALSE(publish_gaming_performance("host", 1, host_metrics(), generation()));
    EXPECT_EQ(snapshot_files_in(dir.path()), 0u);
}

TEST_F(SnapshotTest, DebugModeOffOrReplacedFileHidesSnapshots) {
    ASSERT_TRUE(publish_gaming_performance("host", 2, host_metrics(), generation()));
    ASSERT_EQ(detail::read(false).size(), 1u);
    ASSERT_TRUE(app::set_debug_mode_setting(true));  // rewritten: another profile epoch
    EXPECT_TRUE(detail::read(false).empty());
    ASSERT_TRUE(app::set_debug_mode_setting(false));
    EXPECT_FALSE(publish_gaming_performance("host", 2, host_metrics(), generation()));
}

TEST_F(SnapshotTest, TwoPublishersTakeTheirOwnFiles) {
    const auto first = next_gaming_performance_instance();
    const auto second = next_gaming_performance_instance();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(second, first + 1);
    ASSERT_TRUE(publish_gaming_performance("host", first, host_metrics(), generation()));
    ASSERT_TRUE(publish_gaming_performance("host", second, host_metrics(), generation()));
    EXPECT_TRUE(fs::exists(snapshot_path("host", first)));
    EXPECT_TRUE(fs::exists(snapshot_path("host", second)));
}

TEST_F(SnapshotTest, ReaderRefusesFilesThatDoNotMatchTheirEnvelope) {
    ASSERT_TRUE(publish_gaming_performance("host", 3, host_metrics(), generation()));
    // The same content under another instance's name is not trusted.
    fs::copy_file(snapshot_path("host", 3), snapshot_path("host", 4));
    // A file whose text is not JSON.
    ASSERT_TRUE(ipc::publish(snapshot_path("client", 5), "not json", now_us()));
    const auto found = detail::read(false);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["instanceId"], 3);
}

TEST(GamingDiagnosticsIpc, TextLimitsAndBytes) {
    TempDir dir;
    const fs::path path = dir.path() / "gaming-perf-host-1-1.snapshot";
    const std::uint64_t now = now_us();
    std::string text;
    EXPECT_TRUE(ipc::publish(path, std::string(16384, 'a'), now));
    EXPECT_TRUE(ipc::read(path, text, now));
    EXPECT_EQ(text.size(), 16384u);
    EXPECT_FALSE(ipc::publish(path, std::string(16385, 'a'), now));
    EXPECT_FALSE(ipc::publish(path, "bell\x07", now));
    EXPECT_TRUE(ipc::publish(path, "tab\there\r\nline", now));
    EXPECT_TRUE(ipc::read(path, text, now));
    EXPECT_EQ(text, "tab\there\r\nline");
    EXPECT_FALSE(ipc::publish(path, "x", 0));
    EXPECT_FALSE(ipc::publish("", "x", now));
    EXPECT_FALSE(ipc::publish(path, "", 0));
    EXPECT_TRUE(ipc::publish(path, "", now));  // withdraws
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(ipc::publish(dir.path() / "missing" / "x.snapshot", "x", now));
}

TEST(GamingDiagnosticsIpc, ReaderRefusesMalformedFiles) {
    TempDir dir;
    const fs::path path = dir.path() / "s.snapshot";
    const std::uint64_t now = now_us() + 10'000'000;
    const std::string t = std::to_string(now);
    struct Row {
        const char* why;
        std::string content;
        std::uint64_t reader_now;
        bool ok;
    };
    const Row rows[] = {
        {"valid", "pellaro-gaming-v1 " + t + " 2\n{}", now, true},
        {"5 s old still fresh", "pellaro-gaming-v1 " + t + " 2\n{}", now + 5'000'000, true},
        {"stale", "pellaro-gaming-v1 " + t + " 2\n{}", now + 5'000'001, false},
        {"from the future", "pellaro-gaming-v1 " + t + " 2\n{}", now - 1, false},
        {"wrong marker", "pellaro-gaming-v2 " + t + " 2\n{}", now, false},
        {"zero time", "pellaro-gaming-v1 0 2\n{}", now, false},
        {"zero length", "pellaro-gaming-v1 " + t + " 0\n", now, false},
        {"too long", "pellaro-gaming-v1 " + t + " 16385\n" + std::string(16385, 'a'), now, false},
        {"trailing byte", "pellaro-gaming-v1 " + t + " 2\n{}\n", now, false},
        {"short text", "pellaro-gaming-v1 " + t + " 3\n{}", now, false},
        {"no line feed", "pellaro-gaming-v1 " + t + " 2 {}", now, false},
        {"control byte", "pellaro-gaming-v1 " + t + " 2\n{\x01", now, false},
        {"signed length", "pellaro-gaming-v1 " + t + " +2\n{}", now, false},
        {"oversized file", std::string(16481, ' '), now, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << row.content;
        std::string text;
        EXPECT_EQ(ipc::read(path, text, row.reader_now), row.ok);
    }
}

TEST(GamingDiagnosticsIpc, ReaderTakesRegularFilesOnly) {
    TempDir dir;
    const std::uint64_t now = now_us();
    const fs::path real = dir.path() / "real.snapshot";
    ASSERT_TRUE(ipc::publish(real, "{}", now));
    std::string text;
    ASSERT_TRUE(ipc::read(real, text, now));
    const fs::path link = dir.path() / "link.snapshot";
    fs::create_symlink(real, link);
    EXPECT_FALSE(ipc::read(link, text, now));
    // A pipe nobody writes to must not hold the reader.
    const fs::path pipe = dir.path() / "pipe.snapshot";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(ipc::read(pipe, text, now));
    EXPECT_FALSE(ipc::read(dir.path(), text, now));
}

TEST(NumericMetrics, ProjectionTable) {
    struct Row {
        const char* why;
        json in;
        json out;  // null: dropped
    };
    const Row rows[] = {
        {"figures pass",
         {{"a", 1}, {"b", -2}, {"c", 1.5}, {"d", true}, {"e", nullptr}},
         {{"a", 1}, {"b", -2}, {"c", 1.5}, {"d", true}, {"e", nullptr}}},
        {"secret-like keys",
         {{"AuthToken", 1},
          {"user_id", 2},
          {"X", 3},
          {"path", 4},
          {"mouse_button", 5},
          {"keys", 6},
          {"ok", 7}},
         {{"ok", 7}}},
        {"strings only as known words",
         {{"source", "host_pipeline_window"},
          {"state", "active"},
          {"name", "secret"},
          {"rate", "kbps"},
          {"duration", "hours"},
          {"input_source", "other"}},
         {{"source", "host_pipeline_window"}, {"state", "active"}, {"rate", "kbps"}}},
        {"long key",
         {{std::string(81, 'k'), 1}, {std::string(80, 'k'), 2}},
         {{std::string(80, 'k'), 2}}},
        {"big array",
         {{"a", json(std::vector<int>(65, 1))}, {"b", json(std::vector<int>(64, 1))}},
         {{"b", json(std::vector<int>(64, 1))}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        std::size_t nodes = 0;
        const auto projected = detail::numeric_metrics(row.in, "", 0, nodes);
        ASSERT_TRUE(projected.has_value());
        EXPECT_EQ(*projected, row.out);
    }
    // A value 8 levels down is kept; one 9 levels down is dropped.
    json eight = 1;
    for (int i = 0; i < 8; ++i) eight = json{{"d", eight}};
    std::size_t nodes = 0;
    EXPECT_EQ(*detail::numeric_metrics(eight, "", 0, nodes), eight);
    json nine = json{{"d", eight}};
    json nine_out = json::object();
    for (int i = 0; i < 8; ++i) nine_out = json{{"d", nine_out}};
    nodes = 0;
    EXPECT_EQ(*detail::numeric_metrics(nine, "", 0, nodes), nine_out);
    nodes = 0;
    EXPECT_FALSE(detail::numeric_metrics(std::nan(""), "v", 0, nodes).has_value());
    json wide = json::object();
    for (int i = 0; i < 3000; ++i) wide["k" + std::to_string(i)] = i;
    nodes = 0;
    EXPECT_EQ(detail::numeric_metrics(wide, "", 0, nodes)->size(), 2047u);
}

TEST(SnapshotNames, Basename) {
    EXPECT_EQ(detail::basename("host", 4120, 1), "gaming-perf-host-4120-1.snapshot");
}

}  // namespace
}  // namespace tolm::integration
