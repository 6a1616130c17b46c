#include "transport/security/bud_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "transport/security/security_test_support.h"

using tolm::test::TempDir;

namespace {

void write_bytes(const std::string& path, size_t count, char fill) {
    std::ofstream(path, std::ios::binary) << std::string(count, fill);
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(BudIdentity, DefaultPathRules) {
    char path[TOLM_BUD_IDENTITY_PATH_MAX];
    ASSERT_EQ(tolm_bud_identity_default_paths("/state\\//", path), 0);
    EXPECT_STREQ(path, "/state/bud_identity.seed");
    const std::string longest(241, 'd');
    ASSERT_EQ(tolm_bud_identity_default_paths(longest.c_str(), path), 0);
    EXPECT_EQ(std::strlen(path), 259u);
    EXPECT_EQ(tolm_bud_identity_default_paths(std::string(242, 'd').c_str(), path), -3);
    EXPECT_EQ(tolm_bud_identity_default_paths("", path), -1);
    EXPECT_EQ(tolm_bud_identity_default_paths("/x", nullptr), -1);
}

TEST(BudIdentity, LoadOrGenerateCreatesOncePrivately) {
    TempDir dir;
    const std::string seed = dir.file("bud_identity.seed");
    TolmBudIdentity first{}, second{};
    int created = -1;
    ASSERT_EQ(tolm_bud_identity_load_or_generate(seed.c_str(), &first, &created), 0);
    EXPECT_EQ(created, 1);
    struct stat st {};
    ASSERT_EQ(stat(seed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(read_all(seed), std::string(reinterpret_cast<char*>(first.private_seed), 32));

    ASSERT_EQ(tolm_bud_identity_load_or_generate(seed.c_str(), &second, &created), 0);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(std::memcmp(&first, &second, sizeof(first)), 0);

    char hex[65];
    EXPECT_EQ(tolm_bud_identity_fingerprint_hex(&first, hex, 64), -3);
    ASSERT_EQ(tolm_bud_identity_fingerprint_hex(&first, hex, sizeof(hex)), 0);
    uint8_t fp[32];
    ASSERT_EQ(tolm_bud_identity_fingerprint(first.public_key, fp), 0);
    EXPECT_EQ(std::string(hex), tolm::test::to_hex(fp, 32));
}

TEST(BudIdentity, ShortSeedIsAnErrorAndKept) {
    TempDir dir;
    const std::string seed = dir.file("seed");
    write_bytes(seed, 31, 'a');
    TolmBudIdentity id{};
    int created = -1;
    EXPECT_EQ(tolm_bud_identity_load(seed.c_str(), &id), -5);
    EXPECT_EQ(tolm_bud_identity_load_or_generate(seed.c_str(), &id, &created), -5);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(read_all(seed), std::string(31, 'a'));

    write_bytes(seed, 33, 'b');
    TolmBudIdentity from_prefix{};
    ASSERT_EQ(tolm_bud_identity_load(seed.c_str(), &from_prefix), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(from_prefix.private_seed), 32),
              std::string(32, 'b'));
}

TEST(BudIdentity, SaveReplacesWholeAndFailsWithoutFolder) {
    TempDir dir;
    const std::string seed = dir.file("seed");
    TolmBudIdentity a{}, loaded{};
    ASSERT_EQ(tolm_bud_identity_generate(&a), 0);
    ASSERT_EQ(tolm_bud_identity_save(seed.c_str(), &a), 0);
    ASSERT_EQ(tolm_bud_identity_load(seed.c_str(), &loaded), 0);
    EXPECT_EQ(std::memcmp(&a, &loaded, sizeof(a)), 0);
    EXPECT_TRUE(tolm_bud_identity_files_exist(seed.c_str()));
    EXPECT_FALSE(tolm_bud_identity_files_exist((seed + ".tmp").c_str()));
    EXPECT_EQ(tolm_bud_identity_save(dir.file("missing/seed").c_str(), &a), -5);
    EXPECT_EQ(tolm_bud_identity_save("", &a), -1);
    EXPECT_EQ(tolm_bud_identity_save(std::string(263, 'p').c_str(), &a), -3);
}
