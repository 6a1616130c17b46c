// mDNS datagrams as the host's announcer receives them: the test for whether a
// datagram names the host's service, instance or host name, and the on-link test of
// its sender (the first four bytes). The first byte also cuts a host name off the
// rest, whose announcement must name itself.
#include <cstdlib>
#include <string>

#include "fuzz_target.h"
#include "host/backend/mdns_packet.h"
#include "host/backend/mdns_socket.h"

namespace host = tolm::host;

namespace {

std::vector<std::string> names_of(const host::MdnsServiceConfig& config) {
    return {config.service_type,
            host::sanitize_label(config.instance_name, "ToLM-Host") + "." + config.service_type,
            host::sanitize_label(config.instance_name, "tolm-host") + ".local"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    host::MdnsServiceConfig config;
    config.host_id = "host-1";
    config.address = "192.168.1.20";
    const std::vector<std::string> ours = names_of(config);
    host::mdns_datagram_names_any(data, size, ours);
    if (size >= 4) {
        const uint32_t sender =
            uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
        const std::vector<host::MdnsLocalAddress> adapters = {{0xC0A80114, 0xFFFFFF00, true, false},
                                                              {0x7F000001, 0xFF000000, true, true}};
        host::mdns_sender_on_link(sender, adapters);
    }
    if (size == 0) return 0;
    const size_t cut = std::min<size_t>(data[0], size - 1);
    config.instance_name.assign(reinterpret_cast<const char*>(data + 1), cut);
    config.fingerprint.assign(reinterpret_cast<const char*>(data + 1 + cut), size - 1 - cut);
    const std::vector<std::string> names = names_of(config);
    const auto packet =
        host::build_announcement_packet(config, names[1], names[2], config.address, 120);
    if (!host::mdns_datagram_names_any(packet.data(), packet.size(), {names[1]})) std::abort();
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    host::MdnsServiceConfig config;
    config.host_id = "host-1";
    const std::vector<std::string> names = names_of(config);
    seeds.push_back(
        host::build_announcement_packet(config, names[1], names[2], "192.168.1.20", 120));
    // A query for the service type, with a compression pointer in a second question.
    std::vector<uint8_t> query = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0};
    host::put_name(query, config.service_type);
    query.insert(query.end(), {0, 12, 0, 1, 0x04, 'h', 'o', 's', 't', 0xC0, 0x0C, 0, 1, 0, 1});
    seeds.push_back(query);
    config.instance_name = "Living Room PC #2";
    const std::vector<std::string> other = names_of(config);
    seeds.push_back(host::build_announcement_packet(config, other[1], other[2], "", 0));
    return seeds;
}
