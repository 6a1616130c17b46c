#include "host/backend/route_candidates.h"

namespace tolm::integration {
namespace {

constexpr std::size_t kMaxCandidates = 2;

std::optional<std::uint16_t> candidate_port(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v >= 1 && v <= 65535) return static_cast<std::uint16_t>(v);
    } else if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= 1 && v <= 65535) return static_cast<std::uint16_t>(v);
    }
    return std::nullopt;
}

bool string_member_is(const nlohmann::json& object, const char* key,
                      std::initializer_list<std::string_view> accepted) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    const auto& text = it->get_ref<const std::string&>();
    for (const auto a : accepted) {
        if (text == a) return true;
    }
    return false;
}

}  // namespace

bool global_ipv6_candidate(std::string_view address, std::uint16_t port,
                           TolmBudEndpoint& endpoint) {
    if (port == 0 || address.find(':') == std::string_view::npos ||
        address.find('%') != std::string_view::npos) {
        return false;
    }
    const std::string text(address);
    if (tolm_bud_endpoint_from_host(text.c_str(), port, &endpoint) != 0) return false;
    return endpoint.family == TOLM_BUD_FAMILY_IPV6 && endpoint.scope_id == 0 &&
           (endpoint.ipv6[0] & 0xE0) == 0x20;
}

std::vector<Ipv6Candidate> ipv6_candidates_from_json(const nlohmann::json& value) {
    std::vector<Ipv6Candidate> out;
    if (!value.is_object()) return out;
    const auto list = value.find("ipv6Candidates");
    if (list == value.end() || !list->is_array()) return out;
    for (const auto& entry : *list) {
        if (out.size() >= kMaxCandidates) break;
        if (!entry.is_object()) continue;
        const auto address = entry.find("address");
        const auto port_member = entry.find("port");
        if (address == entry.end() || !address->is_string() || port_member == entry.end()) continue;
        const auto port = candidate_port(*port_member);
        if (!port || !string_member_is(entry, "type", {"host", "srflx"}) ||
            !string_member_is(entry, "protocol", {"udp"})) {
            continue;
        }
        TolmBudEndpoint endpoint{};
        if (!global_ipv6_candidate(address->get_ref<const std::string&>(), *port, endpoint))
            continue;
        char canonical[64] = {};
        if (tolm_bud_endpoint_to_host(&endpoint, canonical, sizeof canonical) != 0) continue;
        bool seen = false;
        for (const auto& c : out) seen = seen || (c.address == canonical && c.port == *port);
        if (!seen) out.push_back({canonical, *port});
    }
    return out;
}

std::optional<std::string_view> birthday_punch_peer_symmetric_reason(std::string_view peer_nat_type,
                                                                     long successful_probes) {
    if (peer_nat_type.empty() || peer_nat_type == "unknown") return "unknown";
    if (peer_nat_type == "symmetric") return "natType";
    if (peer_nat_type == "open_internet" || peer_nat_type == "port_preserving" ||
        peer_nat_type == "stable_mapped") {
        return std::nullopt;
    }
    if (successful_probes < 1) return "probes";
    return std::nullopt;
}

bool parse_dotted_ipv4(std::string_view address, std::uint32_t& host_order) {
    // Four dotted decimal fields and nothing else: no sign, blank or trailing byte.
    unsigned part[4] = {};
    std::size_t field = 0;
    std::size_t digits = 0;
    for (const char ch : address) {
        if (ch == '.') {
            if (digits == 0 || ++field > 3) return false;
            digits = 0;
        } else if (ch >= '0' && ch <= '9') {
            ++digits;
            part[field] = part[field] * 10 + static_cast<unsigned>(ch - '0');
            if (part[field] > 255) return false;
        } else {
            return false;
        }
    }
    if (field != 3 || digits == 0) return false;
    host_order = (part[0] << 24) | (part[1] << 16) | (part[2] << 8) | part[3];
    return true;
}

bool birthday_punch_public_ipv4(std::string_view address) {
    std::uint32_t host_order = 0;
    if (!parse_dotted_ipv4(address, host_order)) return false;
    const unsigned a = host_order >> 24, b = (host_order >> 16) & 0xFF;
    if (a > 223) return false;
    if (a == 0 || a == 10 || a == 127) return false;
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 168) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;
    return true;
}

bool host_should_spray_birthday_ports(std::string_view peer_address, std::string_view peer_nat_type,
                                      long successful_probes, std::string_view host_nat_type) {
    if (host_nat_type == "symmetric") return false;
    if (!birthday_punch_public_ipv4(peer_address)) return false;
    return birthday_punch_peer_symmetric_reason(peer_nat_type, successful_probes).has_value();
}

}  // namespace tolm::integration
