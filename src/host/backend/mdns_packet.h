#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::host {

// What the host announces about itself on the local link.
struct MdnsServiceConfig {
    std::string instance_name = "Pellaro Host";
    std::string service_type = "_tolm._udp.local";
    std::string host_id;
    std::string fingerprint;
    std::string bud_fingerprint;
    std::string address;  // IPv4 to announce; empty: looked up from the adapters
    std::uint16_t port = 48000;
};

// A DNS label from free text: letters, digits, '_' and '-' kept, spaces turned
// into '-', anything else dropped, at most 63 bytes; empty gives `fallback`.
std::string sanitize_label(std::string_view text, std::string_view fallback);

// Appends `name` as uncompressed DNS labels ending with the root label.
void put_name(std::vector<std::uint8_t>& out, std::string_view name);

// Appends owner name, type, class and TTL of a resource record.
void put_record_header(std::vector<std::uint8_t>& out, std::string_view owner, std::uint16_t type,
                       std::uint16_t klass, std::uint32_t ttl);

// The TXT strings of the announcement, in the order they are written.
std::vector<std::string> mdns_txt_strings(const MdnsServiceConfig& config);

// One response message with PTR, SRV, TXT and, when `a_record_address` is a
// dotted IPv4 address, an A record; every record carries `ttl`.
std::vector<std::uint8_t> build_announcement_packet(const MdnsServiceConfig& config,
                                                    std::string_view instance_fqdn,
                                                    std::string_view host_fqdn,
                                                    std::string_view a_record_address,
                                                    std::uint32_t ttl);

// True when the datagram contains the encoded form of any of the names.
bool mdns_datagram_names_any(const std::uint8_t* data, std::size_t size,
                             const std::vector<std::string>& names);

}  // namespace tolm::host
