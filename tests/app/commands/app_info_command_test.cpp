#include "app/commands/command_test_support.h"

namespace tolm::app {
namespace {

using testing::CommandTest;

TEST_F(CommandTest, VersionProbeAndPermissions) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
    };
    const Case cases[] = {
        {{"--version"}, 0, "Pellaro app v1.0.140 protocol ToLM QUIC v1\n"},
        {{"--check-update", "--version"}, 0, "Pellaro app v1.0.140 protocol ToLM QUIC v1\n"},
        {{"--stream-session", "--version"}, 0, "Pellaro app v1.0.140 protocol ToLM QUIC v1\n"},
        {{"--windows-ffmpeg-codec-probe"},
         31,
         "TOLM_WINDOWS_FFMPEG_CODEC runtime=0 x264=0 x265=0 directories=\n"},
        {{"--macos-permission-check", "--include-mic"},
         0,
         "TOLM_PERMISSIONS screen=1 accessibility=1 microphone=1 remoteDesktop=1 "
         "inputMonitoring=1 systemAudio=0\n"},
    };
    for (const Case& c : cases) {
        const testing::BinaryRun r = run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
}

class UpdateCommandTest : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        std::filesystem::create_directories(root_ / "pki");
        pki_ = std::make_unique<testing::TestPki>(root_ / "pki");
        server_ = std::make_unique<testing::TlsTestServer>(*pki_);
        write("state/settings.conf", "update.publisherKey=" + pki_->publisher_public_base64 + "\n");
    }
    void TearDown() override {
        server_.reset();
        CommandTest::TearDown();
    }
    testing::BinaryRun check(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--check-update", "--backend=" + server_->origin()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args, {{"TOLM_UPDATE_CA_BUNDLE", pki_->ca_cert.string()}});
    }
    std::string offer(const std::string& installer) {
        server_->set("/dl/Pellaro-Setup.exe", {200, installer, "", std::nullopt});
        server_->set("/dl/Pellaro-Setup.exe.sig", {200, pki_->sign(installer), "", std::nullopt});
        return R"({"latestVersion":"1.0.150","downloadUrl":")" + server_->origin() +
               R"(/dl/Pellaro-Setup.exe","installerType":"nsis","platform":"windows","arch":"arm64",)"
               R"("channel":"stable","updateAvailable":true,"sha256":")" +
               testing::sha256_hex(installer) + R"(","sizeBytes":)" +
               std::to_string(installer.size()) + "}";
    }
    std::unique_ptr<testing::TestPki> pki_;
    std::unique_ptr<testing::TlsTestServer> server_;
};

TEST_F(UpdateCommandTest, CheckLinesAndExitCodes) {
    server_->set(
        "/updates/remote/latest",
        {200,
         R"({"latestVersion":"1.0.140","platform":"windows","arch":"arm64","channel":"stable"})",
         "", std::nullopt});
    testing::BinaryRun r = check();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "ToLM Update: checked=1 current=1.0.140 latest=1.0.140 available=0 mandatory=0 "
              "launched=0\n");

    server_->set("/updates/remote/latest", {200, offer("payload"), "", std::nullopt});
    r = check();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "ToLM Update: checked=1 current=1.0.140 latest=1.0.150 available=1 "
              "mandatory=0 launched=0 download=" +
                  server_->origin() + "/dl/Pellaro-Setup.exe\n");

    server_->set("/updates/remote/latest", {204, "", "", std::nullopt});
    r = check();
    EXPECT_EQ(r.exit_code, 30);
    EXPECT_EQ(r.out,
              "ToLM Update: checked=0 current=1.0.140 latest= available=0 mandatory=0 "
              "launched=0 error=Update server returned HTTP 204\n");
}

TEST_F(UpdateCommandTest, ApplyRefusesAnInstallerWithoutAValidSignature) {
    server_->set("/updates/remote/latest", {200, offer("#!/bin/sh\nexit 0\n"), "", std::nullopt});
    server_->set("/dl/Pellaro-Setup.exe.sig",
                 {200, pki_->sign("something else"), "", std::nullopt});
    testing::BinaryRun r = check({"--apply-update"});
    EXPECT_EQ(r.exit_code, 30);
    EXPECT_NE(r.out.find(" launched=0 "), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("error=The installer does not have the trusted Pellaro publisher signature."),
        std::string::npos)
        << r.out;

    // The same installer with its genuine signature starts.
    const std::filesystem::path marker = root_ / "ran";
    const std::string script = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
    server_->set("/updates/remote/latest", {200, offer(script), "", std::nullopt});
    r = check({"--apply-update"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find(" launched=1 "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tolm::app
