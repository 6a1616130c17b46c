// The program's "--rotate-host-cert" run for real: without a token, against
// this backend with a good and a bad token, and with a certificate path that
// cannot be written.
#include <filesystem>
#include <fstream>

#include "app/binary_runner.h"
#include "backend_fixture.h"
#include "platform/fs/test_env.h"

namespace tolm::devbackend::testing {
namespace {

namespace fs = std::filesystem;

class HostCertificateRotationTest : public BackendTest {
  protected:
    tolm::testing::BinaryRun run(std::vector<std::string> args) {
        args.insert(args.begin(), PELLARO_BINARY);
        return tolm::testing::run_binary(args,
                                         {{"TOLM_STATE_DIR", (dir_.path() / "state").string()},
                                          {"TOLM_UPDATE_URL", ""},
                                          {"TOLM_CURL_CA_BUNDLE", backend_->ca_file()}});
    }
    // The rotation's lines: fingerprint, notice (may be two lines), advice.
    static std::string fingerprint_of(const std::string& out) {
        const std::string prefix = "ToLM Host Cert Rotate: fingerprint=";
        const auto at = out.find(prefix);
        return at == std::string::npos ? std::string() : out.substr(at + prefix.size(), 64);
    }
    static std::string host_of(const std::string& out) {
        const std::string prefix = "--forget-host-trust ";
        const auto at = out.rfind(prefix);
        if (at == std::string::npos) return {};
        return out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
    }
    static std::string expected(const std::string& fingerprint, const std::string& notice,
                                const std::string& host) {
        return "ToLM Host Cert Rotate: fingerprint=" + fingerprint + "\n" + notice +
               "Any client that previously trusted the old fingerprint must run: "
               "--forget-host-trust " +
               host + "\n";
    }

    tolm::testing::TempDir dir_;
};

TEST_F(HostCertificateRotationTest, RotatesAndTellsTheBackend) {
    // Without a token: rotated locally, nothing sent.
    auto r = run({"--rotate-host-cert"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string first = fingerprint_of(r.out);
    const std::string host = host_of(r.out);
    ASSERT_EQ(first.size(), 64u) << r.out;
    ASSERT_FALSE(host.empty()) << r.out;
    EXPECT_EQ(r.out, expected(first,
                              "ToLM Host Cert Rotate: skipping backend notify (no --auth-token "
                              "provided)\n",
                              host));

    const std::string token = access_token("owner");
    ASSERT_EQ(post("/computer/register", {{"id", host}}, token).status, 200);

    // A good token: a new certificate, and the backend records its fingerprint.
    r = run(
        {"--rotate-host-cert", "--backend", backend_->base_url() + "//", "--auth-token", token});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string second = fingerprint_of(r.out);
    EXPECT_NE(second, first);
    EXPECT_EQ(r.out, expected(second, "ToLM Host Cert Rotate: backend updated ok\n", host));
    EXPECT_EQ(backend_->certificate_fingerprint(host), second);

    // A bad token: rotated locally all the same, the backend keeps the old one.
    r = run(
        {"--rotate-host-cert", "--backend", backend_->base_url(), "--auth-token", "not-a-token"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string third = fingerprint_of(r.out);
    EXPECT_NE(third, second);
    EXPECT_NE(r.out.find("ToLM Host Cert Rotate: backend notify failed: "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nFingerprint updated locally. Provide --auth-token to sync backend.\n"
                         "Any client"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("not-a-token"), std::string::npos) << "the token is never printed";
    EXPECT_EQ(backend_->certificate_fingerprint(host), second);

    // Another account's token is refused by the backend.
    r = run({"--rotate-host-cert", "--backend", backend_->base_url(), "--auth-token",
             access_token("someone-else")});
    EXPECT_NE(r.out.find("backend notify failed: "), std::string::npos) << r.out;
    EXPECT_EQ(backend_->certificate_fingerprint(host), second);
}

TEST_F(HostCertificateRotationTest, ClaimsItsCommandLineBeforeTheRouteSummary) {
    // An empty host name is no trust command, so rotation gets the arguments;
    // rotation comes before the route summary.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--forget-host-trust=", "--rotate-host-cert"},
          std::vector<std::string>{"--print-route-summary", "--rotate-host-cert"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(r.out.starts_with("ToLM Host Cert Rotate: fingerprint=")) << r.out;
    }
}

TEST_F(HostCertificateRotationTest, UnwritableCertificatePathExitsWithSix) {
    auto r = run({"--reset-host-certificate"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::string prefix = "ToLM Host Cert Reset: certificate=";
    ASSERT_TRUE(r.out.starts_with(prefix)) << r.out;
    const fs::path cert = r.out.substr(prefix.size(), r.out.find(" removed=") - prefix.size());
    // A folder that is not empty stands where the certificate must go: it can
    // neither be removed nor written, whoever runs the test.
    fs::create_directories(cert / "keep");
    std::ofstream(cert / "keep" / "file") << "x";
    r = run({"--rotate-host-cert"});
    EXPECT_EQ(r.exit_code, 6) << r.out;
    EXPECT_TRUE(r.out.starts_with("ToLM Host Cert Rotate failed: ")) << r.out;
    EXPECT_EQ(r.out.find("fingerprint="), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tolm::devbackend::testing
