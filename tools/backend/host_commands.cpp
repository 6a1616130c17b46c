// Default answers to the commands hosts send over signalling: heartbeat
// metadata is kept per host, "host:sync" serves the host's session bindings in
// pages, everything else is acknowledged.
#include "backend_impl.h"
#include "crypto_util.h"

namespace tolm::devbackend {

namespace {

constexpr std::size_t kSnapshotPageSize = 4;

CommandReply error_reply(int status, const std::string& message) {
    CommandReply reply;
    reply.error_status = status;
    reply.error_message = message;
    return reply;
}

}  // namespace

CommandReply DevBackend::Impl::default_reply(const ReceivedCommand& command) {
    CommandReply reply;
    if (command.type == "host:metadata") {
        const auto metadata = command.payload.find("metadata");
        if (command.host_id.empty() || metadata == command.payload.end() ||
            !metadata->is_object()) {
            return error_reply(400, "metadata must be an object sent by a host");
        }
        std::lock_guard lock(mutex);
        computers[command.host_id].metadata = *metadata;
        reply.result = {{"ok", true}};
        changed.notify_all();
        return reply;
    }
    if (command.type == "host:sync") {
        if (command.host_id.empty()) return error_reply(403, "Only hosts may sync");
        nlohmann::json bindings;
        {
            std::lock_guard lock(mutex);
            const auto found = host_bindings.find(command.host_id);
            bindings = found == host_bindings.end() ? nlohmann::json::array() : found->second;
        }
        const std::string revision = sha256_hex(bindings.dump());
        std::size_t page = 0;
        const auto cursor = command.payload.find("cursor");
        if (cursor != command.payload.end()) {
            const auto asked = command.payload.find("revision");
            if (asked == command.payload.end() || !asked->is_string() || *asked != revision) {
                return error_reply(409, "Host snapshot changed");
            }
            const std::string text = cursor->is_string() ? cursor->get<std::string>() : "";
            if (text.size() < 2 || text[0] != 'p' ||
                text.find_first_not_of("0123456789", 1) != std::string::npos || text.size() > 4) {
                return error_reply(400, "Invalid snapshot cursor");
            }
            page = std::stoul(text.substr(1));
        }
        const std::size_t first = page * kSnapshotPageSize;
        if (first > bindings.size() || (first == bindings.size() && page != 0)) {
            return error_reply(400, "Invalid snapshot cursor");
        }
        const std::size_t last = std::min(bindings.size(), first + kSnapshotPageSize);
        nlohmann::json slice = nlohmann::json::array();
        for (std::size_t i = first; i < last; ++i) slice.push_back(bindings[i]);
        const bool complete = last == bindings.size();
        reply.result = {{"budSessionBindings", slice},
                        {"revision", revision},
                        {"total", bindings.size()},
                        {"page", page},
                        {"complete", complete},
                        {"nextCursor", complete ? nlohmann::json(nullptr)
                                                : nlohmann::json("p" + std::to_string(page + 1))}};
        return reply;
    }
    if (command.type == "session:end") {
        const auto token = command.payload.find("sessionToken");
        if (command.host_id.empty() || token == command.payload.end() || !token->is_string() ||
            command.payload.value("hostId", std::string()) != command.host_id) {
            return error_reply(400, "hostId and sessionToken of this host are required");
        }
        std::lock_guard lock(mutex);
        auto& list = host_bindings[command.host_id];
        if (list.is_array()) {
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->value("sessionToken", std::string()) == *token) {
                    list.erase(it);
                    break;
                }
            }
        }
        relay_sessions.erase(token->get<std::string>());
        // Ending a session twice is fine: the host retries until it hears back.
        reply.result = {{"ok", true}};
        return reply;
    }
    if (command.type == "session:approval:decision") {
        const auto id = command.payload.find("requestId");
        const auto allow = command.payload.find("allow");
        if (id == command.payload.end() || !id->is_string() || allow == command.payload.end() ||
            !allow->is_boolean()) {
            return error_reply(400, "requestId and allow are required");
        }
        std::lock_guard lock(mutex);
        const auto approval = approvals.find(id->get<std::string>());
        if (approval == approvals.end() || approval->second.host_id != command.host_id) {
            return error_reply(404, "Unknown approval request");
        }
        if (approval->second.allowed) return error_reply(409, "Approval request already decided");
        approval->second.allowed = allow->get<bool>();
        changed.notify_all();
        reply.result = {{"ok", true}};
        return reply;
    }
    reply.result = {{"ok", true}};
    return reply;
}

}  // namespace tolm::devbackend
