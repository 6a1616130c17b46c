#include "mcp/gaming_performance.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "base/debug_mode/debug_mode.h"
#include "base/settings_store/settings_store.h"
#include "base/state_dir.h"
#include "mcp/gaming_diagnostics_ipc.h"

namespace tolm::integration {
namespace ipc = app::gaming_diagnostics_ipc;
namespace fs = std::filesystem;
using nlohmann::json;

namespace gaming_performance_detail {
namespace {

constexpr int kMaxDepth = 8;
constexpr std::size_t kMaxNodes = 2048;
constexpr std::size_t kMaxKeyBytes = 80;
constexpr std::size_t kMaxArrayEntries = 64;
constexpr std::size_t kMaxFilesPerPass = 256;

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool refused_key(std::string_view key) {
    const std::string k = lower(key);
    for (std::string_view exact :
         {"x", "y", "key", "keys", "content", "body", "command", "path", "otp"})
        if (k == exact) return true;
    for (std::string_view part :
         {"token",     "password",  "secret",       "credential",  "email",    "authorization",
          "account",   "user",      "address",      "keycode",     "key_code", "scancode",
          "scan_code", "clipboard", "stdout",       "pointer",     "cursor",   "coordinate",
          "button",    "pressed",   "window_title", "window_name", "raw_input"})
        if (k.find(part) != std::string::npos) return true;
    return false;
}

bool kept_string(std::string_view key, const std::string& value) {
    const std::string k = lower(key);
    auto one_of = [&value](std::initializer_list<std::string_view> words) {
        return std::find(words.begin(), words.end(), value) != words.end();
    };
    if (k == "source") return one_of({"client_visible_submission", "host_pipeline_window"});
    if (k == "state") return one_of({"pending", "stale", "active"});
    if (k == "input_source")
        return value == "client_send_to_host_handler_acceptance_capture_observation_present";
    if (k == "duration" || k == "time" || k == "rate" || k == "bitrate" || k == "loss")
        return one_of({"us", "ms", "frames_per_second", "kbps", "percent"});
    return false;
}

std::uint64_t steady_now_us() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return static_cast<std::uint64_t>(ns) / 1000;
}

bool debug_mode_on() {
    return (debug_trace_logging_state.load() & 1u) != 0;
}

std::string projected_source(const json& metrics) {
    std::size_t nodes = 0;
    const auto projected = numeric_metrics(metrics, "", 0, nodes);
    if (!projected || !projected->is_object()) return {};
    const auto found = projected->find("source");
    return found != projected->end() && found->is_string() ? found->get<std::string>()
                                                           : std::string();
}

bool unsigned_member(const json& object, const char* name, std::uint64_t& out) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_number_integer()) return false;
    if (found->is_number_unsigned()) {
        out = found->get<std::uint64_t>();
        return true;
    }
    const auto value = found->get<std::int64_t>();
    if (value < 0) return false;
    out = static_cast<std::uint64_t>(value);
    return true;
}

// The envelope checks a reader makes before it trusts a snapshot.
bool accepted(const json& doc, const std::string& file_name, std::uint64_t epoch, bool host_only) {
    std::uint64_t schema = 0, file_epoch = 0, pid = 0, instance = 0;
    if (!doc.is_object() || !unsigned_member(doc, "schemaVersion", schema) || schema != 1 ||
        !unsigned_member(doc, "profileEpoch", file_epoch) || file_epoch != epoch ||
        !unsigned_member(doc, "processId", pid) || pid < 1 ||
        !unsigned_member(doc, "instanceId", instance) || instance == 0)
        return false;
    const auto role = doc.find("role");
    if (role == doc.end() || !role->is_string()) return false;
    const std::string role_text = role->get<std::string>();
    if (required_source(role_text).empty()) return false;
    if (file_name != basename(role_text, static_cast<std::int64_t>(pid), instance)) return false;
    const auto metrics = doc.find("metrics");
    if (metrics == doc.end() || !metrics->is_object()) return false;
    if (projected_source(*metrics) != required_source(role_text)) return false;
    if (host_only && (role_text != "host" || pid != static_cast<std::uint64_t>(::getpid())))
        return false;
    return true;
}

}  // namespace

std::string basename(std::string_view role, std::int64_t process_id, std::uint64_t instance) {
    return "gaming-perf-" + std::string(role) + "-" + std::to_string(process_id) + "-" +
           std::to_string(instance) + ".snapshot";
}

std::uint64_t profile_epoch() {
    return app::debug_mode_file_identity(app::debug_mode_settings_path());
}

std::string_view required_source(std::string_view role) {
    if (role == "host") return "host_pipeline_window";
    if (role == "client") return "client_visible_submission";
    return {};
}

std::optional<json> numeric_metrics(const json& value, std::string_view key, int depth,
                                    std::size_t& nodes) {
    if (depth > kMaxDepth || ++nodes > kMaxNodes) return std::nullopt;
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::boolean:
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return value;
        case json::value_t::number_float:
            if (!std::isfinite(value.get<double>())) return std::nullopt;
            return value;
        case json::value_t::string:
            if (!kept_string(key, value.get_ref<const std::string&>())) return std::nullopt;
            return value;
        case json::value_t::array: {
            if (value.size() > kMaxArrayEntries) return std::nullopt;
            json out = json::array();
            for (const auto& entry : value)
                if (auto projected = numeric_metrics(entry, key, depth + 1, nodes))
                    out.push_back(std::move(*projected));
            return out;
        }
        case json::value_t::object: {
            json out = json::object();
            for (const auto& [member, entry] : value.items()) {
                if (member.size() > kMaxKeyBytes || refused_key(member)) continue;
                if (auto projected = numeric_metrics(entry, member, depth + 1, nodes))
                    out[member] = std::move(*projected);
            }
            return out;
        }
        default:
            return std::nullopt;
    }
}

std::vector<json> read(bool host_only) {
    std::vector<json> found;
    app::refresh_debug_mode_setting();
    const std::uint64_t epoch = profile_epoch();
    if (!debug_mode_on() || epoch == 0) return found;
    std::error_code ec;
    fs::directory_iterator it(state_dir(), ec);
    std::size_t looked = 0;
    for (; !ec && it != fs::directory_iterator() && looked < kMaxFilesPerPass; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("gaming-perf-") || !name.ends_with(".snapshot")) continue;
        ++looked;
        std::string text;
        if (!ipc::read(it->path(), text, steady_now_us())) continue;
        json doc = json::parse(text, nullptr, false);
        if (doc.is_discarded() || !accepted(doc, name, epoch, host_only)) continue;
        found.push_back(std::move(doc));
    }
    return found;
}

}  // namespace gaming_performance_detail

namespace {

namespace detail = gaming_performance_detail;

std::atomic<std::uint64_t> instance_counter{0};

std::uint64_t debug_state() {
    return debug_trace_logging_state.load();
}

bool in_generation(std::uint64_t generation) {
    const std::uint64_t state = debug_state();
    return (state & 1u) != 0 && (state >> 1) == generation;
}

}  // namespace

std::string compact_json(const json& value) {
    // Invalid UTF-8 in a key is replaced rather than thrown on.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool publish_gaming_performance(const std::string& role, std::uint64_t instance,
                                const json& metrics, std::uint64_t generation) {
    app::refresh_debug_mode_setting();
    if (detail::required_source(role).empty() || instance == 0 || !metrics.is_object() ||
        !in_generation(generation))
        return false;
    const std::uint64_t epoch = detail::profile_epoch();
    if (epoch == 0) return false;
    std::size_t nodes = 0;
    auto projected = detail::numeric_metrics(metrics, "", 0, nodes);
    if (!projected || !projected->is_object()) return false;
    const auto source = projected->find("source");
    if (source == projected->end() || !source->is_string() ||
        source->get<std::string>() != detail::required_source(role))
        return false;
    const std::uint64_t published = detail::steady_now_us();
    const auto pid = static_cast<std::int64_t>(::getpid());
    json envelope = {{"schemaVersion", 1},
                     {"role", role},
                     {"processId", pid},
                     {"instanceId", instance},
                     {"publishedMonotonicUs", published},
                     {"profileEpoch", epoch},
                     {"metrics", std::move(*projected)}};
    // Debug mode or its file may have changed while the envelope was built.
    if (!in_generation(generation) || detail::profile_epoch() != epoch) return false;
    const fs::path path = ensure_state_dir() / detail::basename(role, pid, instance);
    return ipc::publish(path, compact_json(envelope), published);
}

void clear_gaming_performance(const std::string& role, std::uint64_t instance) {
    if (detail::required_source(role).empty() || instance == 0) return;
    ipc::clear(state_dir() /
               detail::basename(role, static_cast<std::int64_t>(::getpid()), instance));
}

std::uint64_t next_gaming_performance_instance() {
    return ++instance_counter;
}

}  // namespace tolm::integration
