#include "integration/signaling/signaling_envelope.h"

#include <openssl/rand.h>

#include <limits>

namespace tolm::integration {
namespace {

constexpr std::int64_t kDayMs = 86400000;
// Unix milliseconds far beyond any real clock (about the year 285,000) yet far from overflow.
constexpr std::int64_t kMaxEnvelopeTimeMs = std::int64_t{1} << 53;

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool integer_member(const nlohmann::json& doc, const char* name, std::int64_t& out) {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return false;
    }
    out = it->get<std::int64_t>();
    return true;
}

}  // namespace

MqttClock MqttClock::from_enrollment(std::int64_t server_time_ms, std::int64_t expires_at_ms,
                                     std::int64_t synced_at_ms, std::int64_t round_trip_ms) {
    MqttClock clock;
    clock.valid = true;
    clock.server_time_ms = server_time_ms;
    clock.expires_at_ms = expires_at_ms;
    clock.synced_at_ms = synced_at_ms;
    clock.round_trip_ms = round_trip_ms;
    clock.valid_until_ms = (expires_at_ms - server_time_ms) + synced_at_ms - round_trip_ms;
    return clock;
}

bool MqttClock::usable(std::int64_t now_ms) const {
    const std::int64_t elapsed = now_ms - synced_at_ms;
    return valid && elapsed >= 0 && elapsed <= kDayMs && server_time_ms + elapsed != 0;
}

std::int64_t MqttClock::lower_ms(std::int64_t now_ms) const {
    const std::int64_t elapsed = now_ms - synced_at_ms;
    return valid && elapsed >= 0 && elapsed <= kDayMs ? server_time_ms + elapsed : 0;
}

std::int64_t MqttClock::upper_ms(std::int64_t now_ms) const {
    return usable(now_ms) ? server_time_ms + (now_ms - synced_at_ms) + round_trip_ms : 0;
}

bool MqttClock::in_window(std::int64_t now_ms) const {
    return valid && synced_at_ms <= now_ms && now_ms < valid_until_ms;
}

bool MqttClock::envelope(std::int64_t issued_at, std::int64_t expires_at,
                         std::int64_t now_ms) const {
    // Both times come from the sender: refuse any outside the plausible range before the
    // differences below are taken, so none of them can overflow.
    if (issued_at < 0 || issued_at > kMaxEnvelopeTimeMs || expires_at < 0 ||
        expires_at > kMaxEnvelopeTimeMs) {
        return false;
    }
    const std::int64_t upper = upper_ms(now_ms);
    return issued_at < expires_at && upper < expires_at && in_window(now_ms) &&
           issued_at <= upper + 5000 && expires_at - issued_at <= 90000 &&
           issued_at >= upper - 90000;
}

std::int64_t MqttClock::deadline_ns(std::int64_t deadline_ms, bool allow_beyond_credential,
                                    std::int64_t now_ms) const {
    if (!in_window(now_ms)) return 0;
    const std::int64_t remaining = usable(now_ms) ? deadline_ms - upper_ms(now_ms) : deadline_ms;
    if (remaining <= 0) return 0;
    if (allow_beyond_credential ? remaining > kDayMs : deadline_ms > expires_at_ms) return 0;
    std::int64_t local = 0;
    if (__builtin_sub_overflow(deadline_ms, server_time_ms, &local) ||
        __builtin_add_overflow(local, synced_at_ms, &local) ||
        __builtin_sub_overflow(local, round_trip_ms, &local) || local <= 0) {
        return 0;
    }
    std::int64_t ns = 0;
    return __builtin_mul_overflow(local, std::int64_t{1000000}, &ns) ? 0 : ns;
}

std::string message_uuid() {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

bool is_message_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
        } else if (!is_hex(text[i])) {
            return false;
        }
    }
    const char version = text[14];
    const char variant = text[19];
    return version >= '1' && version <= '8' &&
           (variant == '8' || variant == '9' || variant == 'a' || variant == 'b' ||
            variant == 'A' || variant == 'B');
}

std::optional<OutboundEnvelope> build_envelope(const std::string& type,
                                               const nlohmann::json& payload,
                                               const std::string& generation,
                                               std::int64_t issued_at) {
    OutboundEnvelope out;
    out.message_id = message_uuid();
    out.expires_at = issued_at + kEnvelopeLifetimeMs;
    // nlohmann's object keeps keys sorted, so equal content gives equal text.
    const nlohmann::json doc = {
        {"expiresAt", out.expires_at},
        {"generation", generation},
        {"issuedAt", issued_at},
        {"messageId", out.message_id},
        {"payload", payload.is_object() ? payload : nlohmann::json::object()},
        {"type", type},
        {"version", 1}};
    out.text = doc.dump();
    if (out.text.size() > kMaxOutboundEnvelope) return std::nullopt;
    return out;
}

std::optional<InboundEnvelope> parse_envelope(std::string_view text, const std::string& generation,
                                              bool check_message_id) {
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    std::int64_t version = 0;
    if (!integer_member(doc, "version", version) || version != 1) return std::nullopt;
    InboundEnvelope out;
    if (auto it = doc.find("type"); it != doc.end()) {
        if (!it->is_string()) return std::nullopt;
        out.type = it->get<std::string>();
    }
    auto id = doc.find("messageId");
    if (id != doc.end() && id->is_string()) out.message_id = id->get<std::string>();
    if (check_message_id && !is_message_id(out.message_id)) return std::nullopt;
    auto gen = doc.find("generation");
    if (gen == doc.end() || !gen->is_string() || gen->get_ref<const std::string&>() != generation) {
        return std::nullopt;
    }
    if (!integer_member(doc, "issuedAt", out.issued_at) ||
        !integer_member(doc, "expiresAt", out.expires_at)) {
        return std::nullopt;
    }
    auto payload = doc.find("payload");
    if (payload == doc.end() || !payload->is_object()) return std::nullopt;
    out.payload = *payload;
    if (auto reply = doc.find("replyTo"); reply != doc.end() && reply->is_string()) {
        out.reply_to = reply->get<std::string>();
    }
    return out;
}

}  // namespace tolm::integration
