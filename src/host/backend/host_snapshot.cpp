#include "host/backend/host_snapshot.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "host/backend/backend_client.h"

namespace tolm::host {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(30);
constexpr int kMaxPages = 16;
constexpr int kMaxAttempts = 3;
constexpr std::size_t kMaxPageBindings = 4;
constexpr std::uint64_t kMaxTotal = 64;
constexpr std::size_t kBindingIdLength = 43;
constexpr std::size_t kMaxCursor = 128;

bool lower_hex_revision(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool valid_cursor(const std::string& text) {
    return !text.empty() && text.size() <= kMaxCursor &&
           text.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
               std::string::npos;
}

// The members of one page, checked for presence and type.
bool well_formed_page(const json& page) {
    if (!page.is_object()) return false;
    const auto has = [&](const char* name, auto test) {
        const auto it = page.find(name);
        return it != page.end() && test(*it);
    };
    return has("budSessionBindings", [](const json& v) { return v.is_array(); }) &&
           has("revision", [](const json& v) { return v.is_string(); }) &&
           has("total", [](const json& v) { return v.is_number_unsigned(); }) &&
           has("page", [](const json& v) { return v.is_number_unsigned(); }) &&
           has("complete", [](const json& v) { return v.is_boolean(); }) &&
           has("nextCursor", [](const json& v) { return v.is_null() || v.is_string(); });
}

enum class AttemptEnd { done, conflict, failed };

// One attempt from page 0; `error` holds the reason of a failure.
AttemptEnd run_attempt(SignalingChannel& signaling, const std::function<bool()>& intact,
                       std::string& snapshot, std::string& error) {
    const auto fail = [&](const char* text) {
        error = text;
        return AttemptEnd::failed;
    };
    json request = json::object();
    json collected = json::array();
    std::set<std::string> ids, cursors;
    std::string revision;
    std::uint64_t total = 0;
    for (int index = 0; index < kMaxPages; ++index) {
        if (!intact()) return fail("MQTT host snapshot was interrupted");
        std::string reply;
        if (!mqtt_command(signaling, "host:sync", request.dump(), reply, error, intact))
            return error.starts_with("HTTP 409") ? AttemptEnd::conflict : AttemptEnd::failed;
        const auto page = json::parse(reply, nullptr, false);
        if (!intact() || !well_formed_page(page) ||
            page["budSessionBindings"].size() > kMaxPageBindings ||
            page["page"].get<std::uint64_t>() != static_cast<std::uint64_t>(index))
            return fail("Invalid paged MQTT host snapshot");

        const auto page_revision = page["revision"].get<std::string>();
        const auto page_total = page["total"].get<std::uint64_t>();
        if (!lower_hex_revision(page_revision) || page_total > kMaxTotal ||
            (index > 0 && (page_revision != revision || page_total != total)))
            return fail("MQTT host snapshot revision changed");
        revision = page_revision;
        total = page_total;

        const auto& entries = page["budSessionBindings"];
        for (const auto& entry : entries) {
            const auto binding = entry.is_object() ? entry.find("binding") : entry.end();
            if (!entry.is_object() || binding == entry.end() || !binding->is_object() ||
                !binding->contains("bindingId") || !(*binding)["bindingId"].is_string())
                return fail("Invalid snapshot binding");
            const auto id = (*binding)["bindingId"].get<std::string>();
            if (id.size() != kBindingIdLength || !ids.insert(id).second)
                return fail("Duplicate or invalid snapshot binding");
            collected.push_back(entry);
        }
        if (collected.size() > total) return fail("MQTT host snapshot exceeded its declared total");

        const auto& next = page["nextCursor"];
        if (page["complete"].get<bool>()) {
            if (!next.is_null() || collected.size() != total)
                return fail("Incomplete MQTT host snapshot");
            json result = page;
            result["budSessionBindings"] = std::move(collected);
            snapshot = result.dump(-1, ' ', false, json::error_handler_t::replace);
            return AttemptEnd::done;
        }
        if (entries.empty() || collected.size() >= total || !next.is_string())
            return fail("Invalid snapshot continuation");
        const auto cursor = next.get<std::string>();
        if (!valid_cursor(cursor) || !cursors.insert(cursor).second)
            return fail("Invalid snapshot cursor");
        request = json{{"cursor", cursor}, {"revision", revision}};
    }
    return fail("MQTT host snapshot exceeded its page bound");
}

}  // namespace

bool mqtt_host_snapshot(SignalingChannel& signaling, std::string& snapshot, std::string& error,
                        const std::function<bool()>& keep_going) {
    const auto epoch = signaling.epoch();
    const auto deadline = Clock::now() + kDeadline;
    const std::function<bool()> intact = [&] {
        return signaling.broker_alive() && signaling.epoch() == epoch && Clock::now() < deadline &&
               (!keep_going || keep_going());
    };
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        std::string joined;
        switch (run_attempt(signaling, intact, joined, error)) {
            case AttemptEnd::done:
                snapshot = std::move(joined);
                error.clear();
                return true;
            case AttemptEnd::failed:
                return false;
            case AttemptEnd::conflict:
                break;
        }
    }
    error = "MQTT host snapshot changed repeatedly";
    return false;
}

}  // namespace tolm::host
