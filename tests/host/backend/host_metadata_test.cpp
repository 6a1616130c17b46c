#include "host/backend/host_metadata.h"

#include <gtest/gtest.h>

#include "app/settings/identifiers/local_identifiers.h"

namespace tolm::host {
namespace {

using nlohmann::json;

NetworkInfoInput stun_only() {
    NetworkInfoInput in;
    in.lan_addresses = {"192.168.1.2", "10.0.0.5"};
    in.public_address = "198.51.100.7";
    in.public_port = 40000;
    in.local_port = 48000;
    in.nat_type = "port_preserving";
    in.upnp_enabled = true;
    in.upnp_status = "pending";
    return in;
}

std::vector<std::string> sources(const json& document) {
    std::vector<std::string> out;
    for (const auto& c : document["candidates"])
        out.push_back(c["type"].get<std::string>() + ":" + c["source"].get<std::string>());
    return out;
}

TEST(HostNetworkInfo, StunOnlyGivesAdapterAndStunCandidates) {
    const auto doc = network_info_json(stun_only());
    EXPECT_EQ(sources(doc),
              (std::vector<std::string>{"host:adapter", "host:adapter", "srflx:stun"}));
    EXPECT_EQ(doc["candidates"][0]["port"], 48000);
    EXPECT_EQ(doc["privateIps"], doc["lanAddresses"]);
    EXPECT_EQ(doc["upnp"]["mapped"], false);
    EXPECT_EQ(doc["mdns"]["service"], "_tolm._udp.local");
    EXPECT_EQ(doc.size(), 13u);
}

TEST(HostNetworkInfo, UpnpMappingJoinsOrReplacesTheStunCandidate) {
    auto same = stun_only();
    same.upnp_mapped = true;
    same.upnp_external_address = "198.51.100.7";
    same.upnp_external_port = 40000;
    EXPECT_EQ(sources(network_info_json(same)),
              (std::vector<std::string>{"host:adapter", "host:adapter", "srflx:upnp"}));

    auto other_port = same;
    other_port.upnp_external_port = 41000;
    const auto doc = network_info_json(other_port);
    EXPECT_EQ(sources(doc), (std::vector<std::string>{"host:adapter", "host:adapter", "srflx:stun",
                                                      "srflx:upnp"}));
    EXPECT_EQ(doc["publicPort"], 41000);
    EXPECT_EQ(doc["stun"]["publicPort"], 40000);
    EXPECT_EQ(doc["upnp"]["externalPort"], 41000);
}

TEST(HostNetworkInfo, UnusableMappingFallsBackToStun) {
    auto in = stun_only();
    in.upnp_mapped = true;
    in.upnp_external_address = "10.1.2.3";
    in.upnp_external_port = 41000;
    in.nat_type.clear();
    in.public_port = 0;
    const auto doc = network_info_json(in);
    EXPECT_EQ(doc["upnp"], (json{{"enabled", true},
                                 {"mapped", false},
                                 {"status", "pending"},
                                 {"externalAddress", ""},
                                 {"externalPort", 0}}));
    EXPECT_EQ(doc["publicAddress"], "198.51.100.7");
    EXPECT_EQ(doc["natType"], "unknown");
    // No STUN candidate without a public port, but the STUN block keeps both values.
    EXPECT_EQ(sources(doc), (std::vector<std::string>{"host:adapter", "host:adapter"}));
    EXPECT_EQ(doc["stun"], (json{{"publicAddress", "198.51.100.7"}, {"publicPort", 0}}));
}

TEST(HostNetworkInfo, UpnpEndpointMustBePublicAndMatchStun) {
    for (const char* refused :
         {"10.1.2.3", "100.64.0.1", "172.31.0.1", "192.168.1.1", "169.254.1.1", "224.0.0.1",
          "203.0.113.1x", "+203.0.113.1", " 203.0.113.1", "0.1.2.3", "127.0.0.1"}) {
        EXPECT_FALSE(usable_upnp_endpoint(true, refused, 41000, "")) << refused;
    }
    for (const char* usable : {"100.128.0.1", "172.32.0.1"})
        EXPECT_TRUE(usable_upnp_endpoint(true, usable, 41000, "")) << usable;
    EXPECT_FALSE(usable_upnp_endpoint(false, "100.128.0.1", 41000, ""));
    EXPECT_FALSE(usable_upnp_endpoint(true, "100.128.0.1", 0, ""));
    EXPECT_FALSE(usable_upnp_endpoint(true, "100.128.0.1", 41000, "198.51.100.7"));
}

HostConfig signed_in_config() {
    HostConfig config;
    config.auth_token = "signed-in-token";
    return config;
}

TEST(HostProductCapabilities, RemoteTerminalFollowsPolicy) {
    const auto config = signed_in_config();
    const struct {
        HostRemoteTerminalPolicy policy;
        bool terminal, terms;
    } cases[] = {
        {HostRemoteTerminalPolicy::switched_on, true, true},
        {HostRemoteTerminalPolicy::switched_off, false, true},
        {HostRemoteTerminalPolicy::unavailable, false, false},
    };
    for (const auto& c : cases) {
        const auto doc = product_capabilities_json(config, c.policy, true, true);
        EXPECT_EQ(doc["remoteTerminal"], c.terminal);
        EXPECT_EQ(doc["remoteTerminalStatus"]["termsAccepted"], c.terms);
        EXPECT_EQ(doc["remoteTerminalStatus"]["connected"], c.terminal);
        EXPECT_EQ(doc["virtualDisplay"], true);
    }
}

TEST(HostProductCapabilities, RestrictedOrAttendedHostsReportNoTerminalStatus) {
    auto restricted = signed_in_config();
    restricted.service_prelogon = true;
    auto doc =
        product_capabilities_json(restricted, HostRemoteTerminalPolicy::unavailable, false, true);
    EXPECT_EQ(doc["virtualDisplay"], false);
    EXPECT_FALSE(doc.contains("remoteTerminalStatus"));

    auto attended = signed_in_config();
    attended.auth_token = "rizurovu-r1:" + std::string(64, 'a');
    ASSERT_TRUE(integration::is_attended_host_credential(attended.auth_token));
    doc = product_capabilities_json(attended, HostRemoteTerminalPolicy::switched_on, false, false);
    EXPECT_FALSE(doc.contains("remoteTerminalStatus"));
    EXPECT_EQ(doc["remoteTerminal"], true);

    restricted.ai_remote_access_terms_accepted = true;
    restricted.enable_remote_terminal = true;
    EXPECT_EQ(host_remote_terminal_policy(restricted), HostRemoteTerminalPolicy::unavailable);
    restricted.service_prelogon = false;
    EXPECT_EQ(host_remote_terminal_policy(restricted), HostRemoteTerminalPolicy::switched_on);
}

TEST(HostMediaDocument, UnsupportedPlanEchoesTheCallersBackend) {
    HostConfig config;
    const auto doc = host_media_capabilities_json(config, "vaapi-custom");
    EXPECT_EQ(doc["selectedEncoderBackend"], "vaapi-custom");
    EXPECT_EQ(doc["encoderBackends"],
              json({"auto", "nvenc", "qsv", "amf", "mediafoundation"}));  // "auto" encoder
    EXPECT_FALSE(doc.contains("nvencTuning"));
    EXPECT_EQ(doc["encoderCapabilities"]["h264"], false);
    EXPECT_EQ(doc["hardwareProbe"]["source"], "startup-initialization");
}

TEST(HostMediaDocument, NvencPlanCarriesTuningAndCapabilities) {
    HostConfig config;
    config.video_codec = "hevc";
    config.nvenc_vbv_percent = 150;
    config.nvenc_lookahead_depth = 8;
    config.enable_yuv444 = true;
    const auto doc = host_media_capabilities_json(config, "nvenc");
    EXPECT_EQ(doc["selectedEncoderBackend"], "nvenc");
    ASSERT_TRUE(doc.contains("nvencTuning"));
    EXPECT_EQ(doc["nvencTuning"].size(), 13u);
    EXPECT_EQ(doc["nvencTuning"]["vbvPercent"], 150);
    EXPECT_EQ(doc["nvencTuning"]["lookaheadDepth"], 8);
    EXPECT_EQ(doc["encoderCapabilities"].size(), 11u);
    EXPECT_EQ(doc["encoderCapabilities"]["referenceFrameInvalidation"], true);
    EXPECT_EQ(doc["yuv444"], true);
    EXPECT_EQ(doc["tenBit"], false);
    EXPECT_EQ(doc["requestedCodec"], "hevc");

    const auto mf = host_media_capabilities_json(config, "mediafoundation");
    EXPECT_FALSE(mf.contains("nvencTuning"));
    EXPECT_EQ(mf["yuv444"], false);
}

TEST(HostRuntimeMetadata, ReplacesEarlierValues) {
    json report{{"appVersion", "old"}, {"other", 1}};
    append_runtime_metadata(report);
    EXPECT_EQ(report["appVersion"], "1.0.140");
    EXPECT_EQ(report["maxClients"], 8);
    EXPECT_EQ(report["guestAccess"], false);
    EXPECT_EQ(report["other"], 1);
    EXPECT_EQ(report.size(), 10u);
}

}  // namespace
}  // namespace tolm::host
