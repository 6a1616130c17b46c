#include "integration/cert_bundle/certificate_bundle.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolm::platform {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class CertificateBundleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/pellaro-cert-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        ASSERT_EQ(tolm_cert_default_paths((dir_ + "/nested").c_str(), &paths_), 0);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string pfx() const { return std::string(paths_.certificate_path) + ".pfx"; }

    std::string dir_;
    TolmHostCertificatePaths paths_{};
};

TEST_F(CertificateBundleTest, CreatesAFullBundleWithAPrivatePfx) {
    std::string error;
    ASSERT_FALSE(windows_certificate_bundle_exists(paths_));
    ASSERT_TRUE(ensure_windows_self_signed_certificate_bundle(paths_, "Desk (#1) é", error))
        << error;
    EXPECT_TRUE(windows_certificate_bundle_exists(paths_));
    EXPECT_EQ(std::string(paths_.certificate_path).substr(dir_.size()),
              "/nested/tolm-host-cert.pem");

    const std::string pem = read_file(paths_.certificate_path);
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_EQ(pem.find('\n'), pem.size() - 1);
    EXPECT_EQ(pem.find('\0'), std::string::npos);
    EXPECT_EQ(read_file(paths_.key_path), kCertificateKeyNote);
    EXPECT_EQ(std::string(kCertificateKeyNote).size(), 59u);

    struct stat info {};
    ASSERT_EQ(::stat(pfx().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The PKCS#12 opens with the empty password and holds the certificate's key.
    const std::string der = read_file(pfx());
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(p12, nullptr);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ASSERT_EQ(PKCS12_parse(p12, "", &key, &cert, nullptr), 1);
    EXPECT_EQ(X509_check_private_key(cert, key), 1);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Desk 1 ");
    // About ten years of validity.
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)),
              1);
    EXPECT_EQ(days, 3650);
    EVP_PKEY_free(key);
    X509_free(cert);
    PKCS12_free(p12);

    TolmCertFingerprint fingerprint{};
    EXPECT_EQ(tolm_cert_fingerprint_file(paths_.certificate_path, &fingerprint), 0);
}

TEST_F(CertificateBundleTest, KeepsAnExistingBundleAndReplacesAHalfOne) {
    std::string error;
    ASSERT_TRUE(ensure_windows_self_signed_certificate_bundle(paths_, "Host", error)) << error;
    std::filesystem::remove(paths_.key_path);
    const std::string first = read_file(paths_.certificate_path);
    ASSERT_TRUE(ensure_windows_self_signed_certificate_bundle(paths_, "Host", error));
    EXPECT_EQ(read_file(paths_.certificate_path), first);
    EXPECT_FALSE(std::filesystem::exists(paths_.key_path));

    // A wider mode left on an old file is narrowed when the bundle is remade.
    std::filesystem::remove(paths_.certificate_path);
    ::chmod(pfx().c_str(), 0644);
    ASSERT_TRUE(ensure_windows_self_signed_certificate_bundle(paths_, "Host", error));
    EXPECT_NE(read_file(paths_.certificate_path), first);
    struct stat info {};
    ASSERT_EQ(::stat(pfx().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(CertificateBundleTest, UnwritableFolderReportsTheCertificatePath) {
    if (::geteuid() == 0) GTEST_SKIP() << "root can write anywhere";
    std::filesystem::create_directories(dir_ + "/nested");
    ::chmod((dir_ + "/nested").c_str(), 0500);
    std::string error;
    EXPECT_FALSE(ensure_windows_self_signed_certificate_bundle(paths_, "Host", error));
    EXPECT_EQ(error, std::string("failed to open ") + paths_.certificate_path);
    EXPECT_FALSE(std::filesystem::exists(pfx()));
    ::chmod((dir_ + "/nested").c_str(), 0700);
}

TEST(CertificateNamesTest, SubjectAndContainerNames) {
    EXPECT_EQ(certificate_subject_name("#()éü"), "ToLM Host");
    EXPECT_EQ(certificate_subject_name("My-PC_1.local"), "My-PC_1.local");
    EXPECT_EQ(certificate_key_container_name("a"), certificate_key_container_name("a"));
    EXPECT_NE(certificate_key_container_name("a"), certificate_key_container_name("b"));
    // FNV-1a from 0x14650fb0739d0383 over no bytes is the start value itself.
    EXPECT_EQ(certificate_key_container_name(""), "ToLM-Host-14650fb0739d0383");
}

}  // namespace
}  // namespace tolm::platform
