#include "app/commands/command_test_support.h"
#include "app/commands/status_fields.h"

namespace tolm::app {
namespace {

using testing::CommandTest;

TEST(StatusFields, ReadersFollowTheTextRules) {
    const std::string line =
        R"({"event":"a\"b\\c\nd","bytes": 42,"big":99999999999999999999999,"none":"x"})";
    EXPECT_EQ(status_json_line_string_field(line, "event"), "a\"b\\cnd");
    EXPECT_EQ(status_json_line_string_field(line, "missing"), "");
    EXPECT_EQ(status_json_line_u64_field(line, "bytes"), 42u);
    EXPECT_EQ(status_json_line_u64_field(line, "big"), UINT64_MAX);
    EXPECT_EQ(status_json_line_u64_field(line, "none"), 0u);
    EXPECT_EQ(status_json_line_u64_field(line, "missing"), 0u);
}

TEST_F(CommandTest, ClientCapturesStatus) {
    write("state/captures/shot.png", "12345");
    write("state/captures/shot.json", "{}");
    write("state/captures/other.Png", "x");
    write("state/captures/rec1/manifest.jsonl",
          "{\"event\":\"frame\"}\n{\"event\": \"frame\",\"event\":\"audio_packet\"}\n"
          "{\"event\":\"stop\"}\n");
    write("state/captures/rec1/inside.PNG", "ab");
    write("state/captures/rec2/recording.avi", "");
    testing::BinaryRun r = run({"--client-captures-status"});
    EXPECT_EQ(r.exit_code, 0);
    const std::string root = (root_ / "state" / "captures").string();
    EXPECT_TRUE(r.out.starts_with("TOLM_CLIENT_CAPTURES_STATUS root=\"" + root +
                                  "\" exists=1 screenshots=2 screenshotMetadata=1 recordings=2 "
                                  "recordingComplete=1 recordingFrames=2 recordingAudioPackets=1 "
                                  "totalBytes="))
        << r.out;

    r = run({"--client-captures-status", "--captures-root", (root_ / "nowhere").string()});
    EXPECT_EQ(r.out, "TOLM_CLIENT_CAPTURES_STATUS root=\"" + (root_ / "nowhere").string() +
                         "\" exists=0 screenshots=0 screenshotMetadata=0 recordings=0 "
                         "recordingComplete=0 recordingFrames=0 recordingAudioPackets=0 "
                         "totalBytes=0 latest=\"\"\n");
}

TEST_F(CommandTest, RemotePrinterInboxStatus) {
    write("inbox/remote-printer-inbox-audit.jsonl",
          "{\"event\":\"start\",\"format\":5,\"bytes\":0}\n\n"
          "{\"event\":\"complete\",\"format\":5,\"bytes\":300,\"requestId\":7,\"sessionId\":9,"
          "\"path\":\"job \\\"one\\\".pdf\"}\n");
    write("inbox/job.pdf", "");
    testing::BinaryRun r =
        run({"--remote-printer-inbox-status", "--inbox-root=" + (root_ / "inbox").string()});
    EXPECT_EQ(r.exit_code, 0);
    const std::string root = (root_ / "inbox").string();
    EXPECT_EQ(r.out, "TOLM_REMOTE_PRINTER_INBOX ok=1 root=\"" + root +
                         "\" exists=1 rows=2 started=1 completed=1 cancelled=0 failed=0 raw=0 "
                         "pdf=3 files=1 fileBytes=0 totalBytes=300 lastEvent=\"complete\" "
                         "lastRequestId=7 lastSessionId=9 lastBytes=300 "
                         "lastFileName=\"job \\\"one\\\".pdf\" auditPath=\"" +
                         root + "/remote-printer-inbox-audit.jsonl\"\n");
}

TEST_F(CommandTest, RemoteTerminalAuditStatus) {
    const std::string state = (root_ / "state").string();
    testing::BinaryRun r = run({"--remote-terminal-audit-status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "TOLM_REMOTE_TERMINAL_AUDIT ok=1 exists=0 rows=0 opened=0 input=0 resize=0 "
              "reattach=0 closed=0 disconnectClosed=0 permissionPending=0 disabled=0 "
              "failed=0 auditRoot=\"" +
                  state + "/terminal\" auditPath=\"" + state +
                  "/terminal/terminal-audit.jsonl\"\n");

    // Found directly in the --state-dir folder.
    write("alt/terminal-audit.jsonl",
          "{\"event\":\"open\",\"status\":2,\"bytes\":5,\"requestId\":1,\"sessionId\":2,"
          "\"connectionIndex\":3}\n{\"event\":\"input-unsupported\",\"status\":0,\"bytes\":1}\n"
          "{\"event\":\"close\",\"status\":3}\n");
    const std::string alt = (root_ / "alt").string();
    r = run({"--remote-terminal-audit-status", "--state-dir", alt});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "TOLM_REMOTE_TERMINAL_AUDIT ok=1 exists=1 rows=3 opened=1 input=0 resize=0 "
              "reattach=0 closed=1 disconnectClosed=0 permissionPending=0 disabled=1 "
              "failed=3 totalBytes=6 lastEvent=\"close\" lastRequestId=0 lastSessionId=0 "
              "lastConnectionIndex=0 lastBytes=0 auditRoot=\"" +
                  alt + "\" auditPath=\"" + alt + "/terminal-audit.jsonl\"\n");

    // Present but not readable as a file.
    std::filesystem::create_directories(root_ / "audit" / "terminal-audit.jsonl");
    const std::string audit = (root_ / "audit").string();
    r = run({"--remote-terminal-audit-status", "--audit-root", audit});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "TOLM_REMOTE_TERMINAL_AUDIT ok=0 error=\"open failed\" auditRoot=\"" + audit +
                         "\" auditPath=\"" + audit + "/terminal-audit.jsonl\"\n");
}

TEST_F(CommandTest, ProductFeatureSessionIdMustBeAUint32) {
    const std::string error =
        "TOLM_PRODUCT_FEATURE_PERMISSION ok=0 error=\"--session-id must be a non-zero uint32\"\n";
    for (const char* id : {"4294967296", "0", "12abc"}) {
        const testing::BinaryRun r = run({"--revoke-product-feature-session", "--session-id", id});
        EXPECT_EQ(r.exit_code, 2) << id;
        EXPECT_EQ(r.out, error) << id;
    }
    const testing::BinaryRun r =
        run({"--approve-product-feature-session", "--session-id=4294967295"});
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("not available"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tolm::app
