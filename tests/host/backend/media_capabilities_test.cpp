#include "host/backend/media_capabilities.h"

#include <gtest/gtest.h>

#include "scoped_env.h"

namespace tolm::integration {
namespace {

using Strings = std::vector<std::string>;
constexpr const char* kAv1 = "TOLM_ENABLE_AV1_STREAMING";

TEST(StreamCodecNames, SpellingsMapToCanonicalCodecAndAlias) {
    test::ScopedEnv av1(kAv1, nullptr);
    const struct {
        const char* input;
        const char* canonical;
        const char* alias;
    } cases[] = {
        {"H.264", "h264", "avc"},  {"avc", "h264", "avc"},   {"AVC", "h264", "avc"},
        {"h-264", "h264", "avc"},  {"HEVC", "hevc", "h265"}, {"h265", "hevc", "h265"},
        {"H_265", "hevc", "h265"}, {"vp9", "hevc", "h265"},  {"", "hevc", "h265"},
        {"av1", "hevc", "h265"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(canonical_stream_codec(c.input), c.canonical);
        EXPECT_EQ(codec_aliases_for_backend(c.input), Strings{c.alias});
        EXPECT_EQ(primary_codec_alias_for_backend(c.input), c.alias);
    }
}

TEST(StreamCodecNames, Av1SwitchIsReadAtEveryCall) {
    for (const char* on : {"1", "00", "false"}) {
        test::ScopedEnv av1(kAv1, on);
        SCOPED_TRACE(on);
        EXPECT_EQ(canonical_stream_codec("AV1"), "av1");
        EXPECT_EQ(supported_stream_video_codecs(), (Strings{"hevc", "h264", "av1"}));
        EXPECT_EQ(codec_aliases_for_backend("av1"), Strings{"av1"});
    }
    for (const char* off : {"0", "", static_cast<const char*>(nullptr)}) {
        test::ScopedEnv av1(kAv1, off);
        EXPECT_EQ(canonical_stream_codec("av1"), "hevc");
        EXPECT_EQ(supported_stream_video_codecs(), (Strings{"hevc", "h264"}));
    }
}

TEST(HostMediaCapabilities, SerializesAllMembersOfAHostDescriptor) {
    test::ScopedEnv av1(kAv1, nullptr);
    const auto json =
        media_capabilities_to_json(host_media_capabilities("avc", "auto", true, true));
    EXPECT_EQ(json.size(), 19u);
    EXPECT_EQ(json["role"], "host");
    EXPECT_EQ(json["requestedCodec"], "h264");
    EXPECT_EQ(json["preferredCodec"], "hevc");
    EXPECT_EQ(json["codecAliases"], nlohmann::json({"avc"}));
    EXPECT_EQ(json["supportedVideoCodecs"], nlohmann::json({"hevc", "h264"}));
    EXPECT_EQ(json["videoCodecs"], json["supportedVideoCodecs"]);
    for (const char* off : {"hardwareDecode", "h264Decode", "hevcDecode"})
        EXPECT_EQ(json[off], false);
    for (const char* on : {"lowLatency", "h264Encode", "hevcEncode", "hardwareEncode"})
        EXPECT_EQ(json[on], true);
    for (const char* empty : {"decoderBackends", "rendererBackends", "rendererCapabilityTags"})
        EXPECT_EQ(json[empty], nlohmann::json::array());
    EXPECT_EQ(json["encoderBackends"],
              nlohmann::json({"auto", "nvenc", "qsv", "amf", "mediafoundation"}));
}

TEST(HostMediaCapabilities, EncoderBackendDecidesFullChromaAndTenBit) {
    const struct {
        const char* backend;
        bool requested, granted;
    } cases[] = {
        {"mediafoundation", true, false},
        {"MediaFoundation", true, false},
        {"nvenc", true, true},
        {"nvenc", false, false},
        {"mf", true, true},  // only the exact long name loses them
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backend);
        const auto caps = host_media_capabilities("hevc", c.backend, c.requested, c.requested);
        EXPECT_EQ(caps.yuv444, c.granted);
        EXPECT_EQ(caps.ten_bit, c.granted);
    }
}

TEST(HostMediaCapabilities, CapabilityBackendIsAddedOnlyWhenNew) {
    const Strings base{"auto", "nvenc", "qsv", "amf", "mediafoundation"};
    for (const char* name : {"NVIDIA", "nvenc", "auto", "hardware", "hw", "unknown", "qcom"})
        EXPECT_EQ(host_media_capabilities("hevc", name, false, false).encoder_backends, base)
            << name;
}

TEST(HostMediaCapabilities, HardwareProbeMemberReplacesEarlierOne) {
    nlohmann::json target{{"keep", 1}, {"hardwareProbe", "old"}};
    write_hardware_media_probe(target, HardwareMediaProbe{-1, 1});
    EXPECT_EQ(target["keep"], 1);
    EXPECT_TRUE(target["hardwareProbe"]["h264Encode"].is_null());
    EXPECT_EQ(target["hardwareProbe"]["h264Decode"], true);
    EXPECT_EQ(target["hardwareProbe"]["source"], "startup-initialization");
    write_hardware_media_probe(target, HardwareMediaProbe{0, 2});
    EXPECT_EQ(target["hardwareProbe"]["h264Encode"], false);
    EXPECT_EQ(target["hardwareProbe"]["h264Decode"], false);
}

TEST(HostIpv6Candidates, BindAddressAndMachineAddresses) {
    const Strings machine{"2001:db8::1", "2001:db8::2", "2001:db8::3"};
    EXPECT_TRUE(local_ipv6_candidates_from("", 0, machine).empty());
    for (const char* refused : {"192.0.2.1", "fe80::1", "fd00::1", "ff02::1", "::1",
                                "2001:db8::1%eth0", "::ffff:198.51.100.1"}) {
        EXPECT_TRUE(local_ipv6_candidates_from(refused, 5000, machine).empty()) << refused;
    }
    const auto bound = local_ipv6_candidates_from("2001:DB8:0::7", 5000, machine);
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(
        bound[0],
        (nlohmann::json{
            {"type", "host"}, {"protocol", "udp"}, {"address", "2001:DB8:0::7"}, {"port", 5000}}));
    for (const char* any : {"", "::", "0.0.0.0"}) {
        const auto list = local_ipv6_candidates_from(any, 5000, machine);
        ASSERT_EQ(list.size(), 2u) << any;
        EXPECT_EQ(list[0]["address"], "2001:db8::1");
        EXPECT_EQ(list[1]["address"], "2001:db8::2");
    }
}

}  // namespace
}  // namespace tolm::integration
