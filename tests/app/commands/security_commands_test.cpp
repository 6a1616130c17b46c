#include "app/commands/command_test_support.h"

namespace tolm::app {
namespace {

using testing::CommandTest;

TEST_F(CommandTest, ForgetHostTrustRemovesTheHostFromBothStores) {
    write("stores/client-trust-store.txt",
          "host-a " + std::string(64, 'a') + "\nhost-b " + std::string(64, 'b') + "\n");
    write("stores/client-bud-trust-store.txt", "host-a " + std::string(64, 'c') + "\n");
    const std::string store = (root_ / "stores" / "client-trust-store.txt").string();
    testing::BinaryRun r = run({"--forget-host-trust", "host-a", "--trust-store-path", store});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ToLM Trust Reset: host=host-a store=" + store + "\n");
    const std::string first = testing::read_whole(store);
    EXPECT_EQ(first.find("host-a"), std::string::npos) << first;
    EXPECT_NE(first.find("host-b"), std::string::npos) << first;
    EXPECT_EQ(testing::read_whole(root_ / "stores" / "client-bud-trust-store.txt").find("host-a"),
              std::string::npos);

    // A missing store counts as success; the default store is in the state directory.
    r = run({"--forget-host-trust=host-z"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ToLM Trust Reset: host=host-z store=" +
                         (root_ / "state" / "client-trust-store.txt").string() + "\n");
}

TEST_F(CommandTest, ForgetHostTrustRefusesNamesTheStoreCannotHold) {
    for (const char* host : {"bad;host", "bad|host", "bad\"host"}) {
        const testing::BinaryRun r = run({"--forget-host-trust", host});
        EXPECT_EQ(r.exit_code, 6) << host;
        EXPECT_EQ(r.out, std::string("ToLM Trust Reset failed: host=") + host + " result=-1\n");
    }
    // An empty name is no trust command: the next handler gets the arguments.
    const testing::BinaryRun r = run({"--forget-host-trust=", "--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Pellaro app v1.0.140 protocol ToLM QUIC v1\n");
}

}  // namespace
}  // namespace tolm::app

namespace tolm::app {
namespace {

using testing::CommandTest;

TEST_F(CommandTest, ResetHostCertificateRemovesTheBundleOnce) {
    testing::BinaryRun r = run({"--reset-host-certificate"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string prefix = "ToLM Host Cert Reset: certificate=";
    ASSERT_TRUE(r.out.starts_with(prefix)) << r.out;
    const std::string cert = r.out.substr(prefix.size(), r.out.find(" removed=") - prefix.size());
    const std::string key_at = "; privateKey=";
    const std::size_t k = r.out.find(key_at) + key_at.size();
    const std::string key = r.out.substr(k, r.out.find(" removed=", k) - k);
    EXPECT_TRUE(cert.ends_with("/tolm-host-cert.pem")) << cert;
    EXPECT_TRUE(key.ends_with("/tolm-host-key.pem")) << key;

    testing::write_whole(cert, "cert");
    testing::write_whole(key, "key");
    r = run({"--reset-host-certificate"});
    EXPECT_EQ(r.exit_code, 0);
    const std::string advice =
        "Restart the host service to regenerate a fresh certificate. Any client that previously "
        "trusted the old fingerprint must call --forget-host-trust <host-id> and reconnect to "
        "accept the new one.\n";
    EXPECT_EQ(r.out, prefix + cert + " removed=yes; privateKey=" + key + " removed=yes\n" + advice);
    EXPECT_FALSE(std::filesystem::exists(cert));
    r = run({"--reset-host-certificate"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, prefix + cert + " removed=no; privateKey=" + key + " removed=no\n" + advice);
}

}  // namespace
}  // namespace tolm::app
