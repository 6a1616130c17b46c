#include "host/backend/mdns_packet.h"

#include <arpa/inet.h>

#include <algorithm>

namespace tolm::host {
namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kTypeSrv = 33;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kClassInFlush = 0x8001;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

// Writes RDLENGTH in front of the RDATA that `fill` appends.
template <typename Fill>
void put_rdata(std::vector<std::uint8_t>& out, Fill fill) {
    const std::size_t at = out.size();
    put16(out, 0);
    fill();
    const std::size_t len = out.size() - at - 2;
    out[at] = static_cast<std::uint8_t>(len >> 8);
    out[at + 1] = static_cast<std::uint8_t>(len);
}

}  // namespace

std::string sanitize_label(std::string_view text, std::string_view fallback) {
    std::string label;
    for (const char c : text) {
        if (label.size() >= kMaxLabel) break;
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || c == '_' || c == '-') {
            label.push_back(c);
        } else if (c == ' ') {
            label.push_back('-');
        }
    }
    return label.empty() ? std::string(fallback) : label;
}

void put_name(std::vector<std::uint8_t>& out, std::string_view name) {
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        const std::string_view label = name.substr(start, std::min(dot - start, kMaxLabel));
        // An empty label would end the name early; skip it like a trailing dot.
        if (!label.empty()) {
            out.push_back(static_cast<std::uint8_t>(label.size()));
            out.insert(out.end(), label.begin(), label.end());
        }
        start = dot + 1;
    }
    out.push_back(0);
}

void put_record_header(std::vector<std::uint8_t>& out, std::string_view owner, std::uint16_t type,
                       std::uint16_t klass, std::uint32_t ttl) {
    put_name(out, owner);
    put16(out, type);
    put16(out, klass);
    put32(out, ttl);
}

std::vector<std::string> mdns_txt_strings(const MdnsServiceConfig& config) {
    std::vector<std::string> all{"txtvers=1", "proto=tolm-quic"};
    if (!config.host_id.empty()) all.push_back("id=" + config.host_id);
    all.push_back("name=" + config.instance_name);
    all.push_back("port=" + std::to_string(config.port));
    if (!config.address.empty()) all.push_back("addr=" + config.address);
    if (!config.fingerprint.empty()) all.push_back("fingerprint=" + config.fingerprint);
    if (!config.bud_fingerprint.empty()) all.push_back("budfingerprint=" + config.bud_fingerprint);
    std::vector<std::string> kept;
    for (auto& s : all) {
        if (!s.empty() && s.size() <= 255) kept.push_back(std::move(s));
    }
    return kept;
}

std::vector<std::uint8_t> build_announcement_packet(const MdnsServiceConfig& config,
                                                    std::string_view instance_fqdn,
                                                    std::string_view host_fqdn,
                                                    std::string_view a_record_address,
                                                    std::uint32_t ttl) {
    in_addr a{};
    const std::string a_text(a_record_address);
    const bool with_a = !a_text.empty() && inet_pton(AF_INET, a_text.c_str(), &a) == 1;

    std::vector<std::uint8_t> out;
    put16(out, 0);       // ID
    put16(out, 0x8400);  // response, authoritative
    put16(out, 0);
    put16(out, with_a ? 4 : 3);
    put16(out, 0);
    put16(out, 0);

    put_record_header(out, config.service_type, kTypePtr, kClassIn, ttl);
    put_rdata(out, [&] { put_name(out, instance_fqdn); });

    put_record_header(out, instance_fqdn, kTypeSrv, kClassInFlush, ttl);
    put_rdata(out, [&] {
        put16(out, 0);
        put16(out, 0);
        put16(out, config.port);
        put_name(out, host_fqdn);
    });

    put_record_header(out, instance_fqdn, kTypeTxt, kClassInFlush, ttl);
    put_rdata(out, [&] {
        for (const auto& s : mdns_txt_strings(config)) {
            out.push_back(static_cast<std::uint8_t>(s.size()));
            out.insert(out.end(), s.begin(), s.end());
        }
    });

    if (with_a) {
        put_record_header(out, host_fqdn, kTypeA, kClassInFlush, ttl);
        put_rdata(out, [&] {
            const auto* b = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
            out.insert(out.end(), b, b + 4);
        });
    }
    return out;
}

bool mdns_datagram_names_any(const std::uint8_t* data, std::size_t size,
                             const std::vector<std::string>& names) {
    if (data == nullptr || size == 0) return false;
    for (const auto& name : names) {
        std::vector<std::uint8_t> encoded;
        put_name(encoded, name);
        if (std::search(data, data + size, encoded.begin(), encoded.end()) != data + size)
            return true;
    }
    return false;
}

}  // namespace tolm::host
