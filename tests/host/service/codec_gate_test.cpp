#include "host/service/codec_gate.h"

#include <gtest/gtest.h>

#include "host/backend/scoped_env.h"

namespace tolm::testing {
namespace {

constexpr const char* kAv1Refusal =
    "AV1 hardware streaming is not active yet; set TOLM_ENABLE_AV1_STREAMING=1 to opt in";

TEST(StreamCodecGate, NamesAndAv1SwitchTable) {
    struct Row {
        const char* name;
        const char* av1_switch;  // nullptr: variable unset
        bool ok;
        const char* codec;  // the caller's variable afterwards
        const char* error;
    };
    const Row rows[] = {
        {"H.264", nullptr, true, "h264", ""},
        {"AVC", nullptr, true, "h264", ""},
        {"h264", nullptr, true, "h264", ""},
        {"H265", nullptr, true, "hevc", ""},
        {"HEVC", nullptr, true, "hevc", ""},
        {"AV1", nullptr, false, "AV1", kAv1Refusal},
        {"AV1", "", false, "AV1", kAv1Refusal},
        {"av1", "0", false, "av1", kAv1Refusal},
        {"AV1", "1", true, "av1", ""},
        {"av-1", "true", true, "av1", ""},
        {"AV1", "00", true, "av1", ""},
        {"VP-9", "1", false, "VP-9", "unsupported video codec: VP-9"},
        {"", nullptr, false, "", "unsupported video codec: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) +
                     " switch=" + (row.av1_switch ? row.av1_switch : "unset"));
        test::ScopedEnv env("TOLM_ENABLE_AV1_STREAMING", row.av1_switch);
        std::string codec = row.name;
        std::string error = "stale";
        EXPECT_EQ(normalize_supported_stream_video_codec(codec, error), row.ok);
        EXPECT_EQ(codec, row.codec);
        EXPECT_EQ(error, row.error);
    }
}

TEST(PathUtf8, KeepsNonAsciiBytes) {
    EXPECT_EQ(path_utf8(std::filesystem::path(u8"/tmp/\u00e9t\u00e9/a b")),
              "/tmp/\xc3\xa9t\xc3\xa9/a b");
}

}  // namespace
}  // namespace tolm::testing
