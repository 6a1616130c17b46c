#include "transport/trust/trust_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "transport/security/security_test_support.h"
#include "transport/trust/sha256.h"

using tolm::test::TempDir;

namespace {

const std::string kFpA(64, 'a');
const std::string kFpB = std::string(32, '0') + std::string(32, 'F');

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string lookup(const std::string& store, const char* host) {
    char fp[65];
    uint8_t found = 9;
    EXPECT_EQ(tolm_trust_store_lookup(store.c_str(), host, fp, sizeof(fp), &found), 0);
    return found ? fp : "";
}

}  // namespace

TEST(Sha256, Fips180Vectors) {
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000, 'a'),
         "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const auto& c : cases) {
        TolmSha256Context ctx;
        tolm_sha256_init(&ctx);
        // Fed in uneven pieces to cross block boundaries.
        const auto* p = reinterpret_cast<const uint8_t*>(c.input.data());
        size_t done = 0, step = 1;
        while (done < c.input.size()) {
            const size_t n = std::min(step, c.input.size() - done);
            tolm_sha256_update(&ctx, p + done, n);
            done += n;
            step = step * 3 + 1;
        }
        uint8_t digest[32];
        tolm_sha256_final(&ctx, digest);
        EXPECT_EQ(tolm::test::to_hex(digest, 32), c.digest) << c.input.size();
    }
}

TEST(CertFingerprint, PemBodyAndRawBytes) {
    TempDir dir;
    const std::string der = "\x30\x82\x01\x0a some certificate bytes \xff";
    TolmCertFingerprint of_bytes{}, of_pem{}, of_raw{};
    ASSERT_EQ(tolm_cert_fingerprint_bytes(reinterpret_cast<const uint8_t*>(der.data()), der.size(),
                                          &of_bytes),
              0);
    EXPECT_EQ(std::string(of_bytes.hex).find_first_of("abcdef"), std::string::npos);
    // base64 of the bytes above, folded over two lines.
    const std::string pem =
        "junk before\n-----BEGIN CERTIFICATE-----\nMIIBCiBzb21lIGNlcnRp\r\nZmljYXRlIGJ5dGVzIP8="
        "\n-----END CERTIFICATE-----\n";
    write_all(dir.file("cert.pem"), pem);
    ASSERT_EQ(tolm_cert_fingerprint_file(dir.file("cert.pem").c_str(), &of_pem), 0);
    EXPECT_STREQ(of_pem.hex, of_bytes.hex);

    const std::string broken = "-----BEGIN CERTIFICATE-----\nMII*\n-----END CERTIFICATE-----\n";
    write_all(dir.file("broken.pem"), broken);
    ASSERT_EQ(tolm_cert_fingerprint_file(dir.file("broken.pem").c_str(), &of_raw), 0);
    TolmCertFingerprint expected{};
    ASSERT_EQ(tolm_cert_fingerprint_bytes(reinterpret_cast<const uint8_t*>(broken.data()),
                                          broken.size(), &expected),
              0);
    EXPECT_STREQ(of_raw.hex, expected.hex);

    struct Bad {
        const char* body;
    } bad_bodies[] = {{""}, {"=AAA"}, {"A=AA"}, {"AAA"}, {"AA=A"}, {"AA==AAAA"}};
    for (const auto& b : bad_bodies) {
        const std::string text =
            std::string("-----BEGIN CERTIFICATE-----\n") + b.body + "\n-----END CERTIFICATE-----";
        uint8_t* out = nullptr;
        uint64_t n = 0;
        EXPECT_FALSE(tolm::transport::trust::pem_base64_decode(text.data(), text.size(), &out, &n))
            << b.body;
    }
    write_all(dir.file("empty"), "");
    EXPECT_EQ(tolm_cert_fingerprint_file(dir.file("empty").c_str(), &of_raw), -5);
    EXPECT_EQ(tolm_cert_fingerprint_file(dir.file("missing").c_str(), &of_raw), -5);

    TolmHostCertificatePaths paths{};
    ASSERT_EQ(tolm_cert_default_paths(dir.path().c_str(), &paths), 0);
    EXPECT_EQ(std::string(paths.certificate_path), dir.path() + "/tolm-host-cert.pem");
    EXPECT_FALSE(tolm_cert_files_exist(&paths));
    write_all(paths.certificate_path, pem);
    write_all(paths.key_path, "key");
    EXPECT_TRUE(tolm_cert_files_exist(&paths));
    EXPECT_EQ(tolm_cert_default_paths(std::string(242, 'd').c_str(), &paths), -3);
}

TEST(TrustStore, PinsReadBackInUpperCaseAndReplaceInPlace) {
    TempDir dir;
    const std::string store = dir.file("client-bud-trust-store.txt");
    EXPECT_EQ(lookup(store, "host-a"), "");
    write_all(store, "first " + kFpB + "\nhost-a " + std::string(64, 'c') + "\nlast " +
                         std::string(64, 'd') + "\n");
    ASSERT_EQ(tolm_trust_store_save(store.c_str(), "host-a", kFpA.c_str()), 0);
    EXPECT_EQ(read_all(store), "first " + kFpB + "\nhost-a " + std::string(64, 'A') + "\nlast " +
                                   std::string(64, 'd') + "\n");
    EXPECT_EQ(lookup(store, "host-a"), std::string(64, 'A'));
    uint8_t matched = 0;
    ASSERT_EQ(tolm_trust_store_verify(store.c_str(), "host-a", kFpA.c_str(), &matched), 0);
    EXPECT_EQ(matched, 1);
    ASSERT_EQ(
        tolm_trust_store_verify(store.c_str(), "host-a", std::string(64, 'A').c_str(), &matched),
        0);
    EXPECT_EQ(matched, 1);
    ASSERT_EQ(tolm_trust_store_verify(store.c_str(), "host-a", kFpB.c_str(), &matched), 0);
    EXPECT_EQ(matched, 0);

    ASSERT_EQ(tolm_trust_store_save(store.c_str(), "new-host", kFpB.c_str()), 0);
    ASSERT_EQ(tolm_trust_store_remove(store.c_str(), "host-a"), 0);
    EXPECT_EQ(read_all(store),
              "first " + kFpB + "\nlast " + std::string(64, 'd') + "\nnew-host " + kFpB + "\n");
    struct stat st {};
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tolm_trust_store_remove(dir.file("absent").c_str(), "x"), 0);
}

TEST(TrustStore, RefusesNamesThatCannotRoundTrip) {
    TempDir dir;
    const std::string store = dir.file("store.txt");
    ASSERT_EQ(tolm_trust_store_save(store.c_str(), "good", kFpA.c_str()), 0);
    const std::string before = read_all(store);
    char fp[65];
    uint8_t flag = 0;
    for (const char* bad : {"a;b", "a|b", "", "a<b", "a\nb", "a'b"}) {
        EXPECT_EQ(tolm_trust_store_save(store.c_str(), bad, kFpA.c_str()), -1) << bad;
        EXPECT_EQ(tolm_trust_store_remove(store.c_str(), bad), -1) << bad;
        EXPECT_EQ(tolm_trust_store_lookup(store.c_str(), bad, fp, sizeof(fp), &flag), -1) << bad;
        EXPECT_EQ(tolm_trust_store_verify(store.c_str(), bad, kFpA.c_str(), &flag), -1) << bad;
    }
    // Names with whitespace or over 255 bytes would corrupt later pairs: refused on save.
    EXPECT_EQ(tolm_trust_store_save(store.c_str(), "two words", kFpB.c_str()), -1);
    EXPECT_EQ(tolm_trust_store_save(store.c_str(), std::string(256, 'h').c_str(), kFpB.c_str()),
              -1);
    EXPECT_EQ(tolm_trust_store_save(store.c_str(), std::string(255, 'h').c_str(), kFpB.c_str()), 0);
    EXPECT_EQ(lookup(store, "good"), std::string(64, 'A'));
    EXPECT_EQ(lookup(store, std::string(255, 'h').c_str()), kFpB);
    EXPECT_EQ(tolm_trust_store_save(store.c_str(), "good", "xyz"), -1);
    EXPECT_EQ(tolm_trust_store_save(store.c_str(), "good", (kFpA + "a").c_str()), -1);

    const std::string long_path = dir.path() + "/" + std::string(315 - dir.path().size(), 'p');
    ASSERT_EQ(long_path.size(), 316u);
    EXPECT_EQ(tolm_trust_store_save(long_path.c_str(), "good", kFpA.c_str()), -3);
    EXPECT_EQ(tolm_trust_store_remove(long_path.c_str(), "good"), -3);
}

TEST(TrustStore, AFailedRewriteKeepsEveryPin) {
    TempDir dir;
    const std::string store = dir.file("store.txt");
    ASSERT_EQ(tolm_trust_store_save(store.c_str(), "a", kFpA.c_str()), 0);
    ASSERT_EQ(tolm_trust_store_save(store.c_str(), "b", kFpB.c_str()), 0);
    const std::string before = read_all(store);
    // The temporary name is taken by a folder: the write cannot happen.
    ASSERT_EQ(mkdir((store + ".tmp").c_str(), 0700), 0);
    EXPECT_EQ(tolm_trust_store_save(store.c_str(), "c", kFpA.c_str()), -5);
    EXPECT_EQ(tolm_trust_store_remove(store.c_str(), "a"), -5);
    EXPECT_EQ(read_all(store), before);
    ASSERT_EQ(rmdir((store + ".tmp").c_str()), 0);
    // A temporary file left by a crash is simply replaced.
    write_all(store + ".tmp", "half-writ");
    ASSERT_EQ(tolm_trust_store_save(store.c_str(), "c", kFpA.c_str()), 0);
    EXPECT_EQ(lookup(store, "a"), std::string(64, 'A'));
    EXPECT_EQ(lookup(store, "b"), kFpB);
    EXPECT_EQ(lookup(store, "c"), std::string(64, 'A'));
    struct stat st {};
    EXPECT_NE(stat((store + ".tmp").c_str(), &st), 0);
}

TEST(SessionTrust, FirstUseThenMatchThenMismatch) {
    TempDir dir;
    const std::string store = dir.file("client-bud-trust-store.txt");
    TolmSessionTrustRequest r{"session-1",   "host-1", kFpA.c_str(), kFpA.c_str(), 1,
                              store.c_str(), 1};
    TolmSessionTrustResult result{};
    ASSERT_EQ(tolm_session_trust_binding_verify(&r, &result), 0);
    EXPECT_EQ(result.status, TOLM_TRUST_FIRST_USE);
    EXPECT_EQ(result.stored, 1);
    EXPECT_EQ(result.matched, 1);
    EXPECT_EQ(std::string(result.fingerprint), std::string(64, 'A'));
    ASSERT_EQ(tolm_session_trust_binding_verify(&r, &result), 0);
    EXPECT_EQ(result.status, TOLM_TRUST_MATCHED);
    EXPECT_EQ(result.stored, 0);

    r.binding_fingerprint = kFpB.c_str();
    r.presented_fingerprint = kFpB.c_str();
    ASSERT_EQ(tolm_session_trust_binding_verify(&r, &result), 0);
    EXPECT_EQ(result.status, TOLM_TRUST_NOT_TRUSTED);
    EXPECT_EQ(result.matched, 0);
    EXPECT_EQ(lookup(store, "host-1"), std::string(64, 'A'));  // the pin is never replaced

    struct Case {
        TolmSessionTrustRequest request;
        uint32_t status;
    } cases[] = {
        {{"", "h", kFpA.c_str(), kFpA.c_str(), 1, store.c_str(), 1}, TOLM_TRUST_BAD_SESSION},
        {{"bad id", "h", kFpA.c_str(), kFpA.c_str(), 1, store.c_str(), 1}, TOLM_TRUST_BAD_SESSION},
        {{"s", "h|x", kFpA.c_str(), kFpA.c_str(), 1, store.c_str(), 1}, TOLM_TRUST_BAD_HOST},
        {{"s", "h", "abc", kFpA.c_str(), 1, store.c_str(), 1}, TOLM_TRUST_BAD_FINGERPRINT},
        {{"s", "h", kFpA.c_str(), kFpB.c_str(), 1, store.c_str(), 1}, TOLM_TRUST_BINDING_MISMATCH},
        {{"s", "h", kFpA.c_str(), kFpA.c_str(), 0, store.c_str(), 1}, TOLM_TRUST_BINDING_MISMATCH},
        {{"s", "h", kFpA.c_str(), kFpA.c_str(), 1, "", 1}, TOLM_TRUST_NOT_TRUSTED},
        {{"s", "unknown", kFpA.c_str(), kFpA.c_str(), 1, store.c_str(), 0}, TOLM_TRUST_NOT_TRUSTED},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(tolm_session_trust_binding_verify(&c.request, &result), 0);
        EXPECT_EQ(result.status, c.status) << c.request.session_id << " " << c.request.host_name;
    }
    EXPECT_EQ(lookup(store, "unknown"), "");
    // A host that cannot be stored is not pinned on first use.
    TolmSessionTrustRequest spaced{"s", "two words", kFpA.c_str(), kFpA.c_str(), 1, store.c_str(),
                                   1};
    EXPECT_EQ(tolm_session_trust_binding_verify(&spaced, &result), -1);
}
