#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Gaming performance snapshots: each process publishes its measurements
// (role "host" or "client") as a small file in the state folder while debug
// mode is on, and the MCP server's gaming performance tools read the fresh
// ones of every process.
namespace tolm::integration {

// Publishes `metrics` (a JSON object, projected to its numeric figures) for
// this process, role and instance, measured in debug generation
// `generation`. False, with nothing written, unless the role is "host" or
// "client", the instance is nonzero, debug mode is on in that generation,
// debug-mode.conf exists and the metrics' "source" is the role's own.
bool publish_gaming_performance(const std::string& role, std::uint64_t instance,
                                const nlohmann::json& metrics, std::uint64_t generation);

// Withdraws this process's snapshot of that role and instance.
void clear_gaming_performance(const std::string& role, std::uint64_t instance);

// Process-wide instance numbers, starting at 1.
std::uint64_t next_gaming_performance_instance();

// Compact JSON: no whitespace, members in byte order of their keys, UTF-8
// unescaped, doubles in the shortest form that reads back the same.
std::string compact_json(const nlohmann::json& value);

namespace gaming_performance_detail {

// "gaming-perf-" + role + "-" + pid + "-" + instance + ".snapshot".
std::string basename(std::string_view role, std::int64_t process_id, std::uint64_t instance);

// Identifies the current debug-mode.conf (nonzero), 0 without one.
std::uint64_t profile_epoch();

// The "source" a role's metrics must carry; empty for an unknown role.
std::string_view required_source(std::string_view role);

// The value's numeric projection, or nothing when it is dropped: numbers,
// booleans, nulls, objects and arrays pass; strings only as a few known
// words; members named like secrets, content or pointer positions never.
// `nodes` counts visited values across the whole document.
std::optional<nlohmann::json> numeric_metrics(const nlohmann::json& value, std::string_view key,
                                              int depth, std::size_t& nodes);

// The fresh, valid snapshots of the state folder (at most 256 files looked
// at), as their envelopes. Empty unless debug mode is on and debug-mode.conf
// exists; `host_only` keeps only this process's host snapshots.
std::vector<nlohmann::json> read(bool host_only);

}  // namespace gaming_performance_detail
}  // namespace tolm::integration
