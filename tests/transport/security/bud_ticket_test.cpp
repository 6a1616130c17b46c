#include "transport/security/bud_ticket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "transport/security/security_test_support.h"

using tolm::test::TempDir;

namespace {

struct Keys {
    uint8_t tek[32];
    uint8_t psk[32];
    Keys() {
        for (int i = 0; i < 32; ++i) {
            tek[i] = static_cast<uint8_t>(i);
            psk[i] = static_cast<uint8_t>(0xa0 + i);
        }
    }
};

int open_at(const Keys& k, const uint8_t* ticket, uint64_t length, uint64_t now) {
    uint8_t psk[32];
    return tolm_bud_ticket_open(k.tek, ticket, length, now, nullptr, nullptr, nullptr, psk);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

TEST(BudTicket, SealOpenAndExpiry) {
    Keys k;
    uint8_t ticket[TOLM_BUD_TICKET_SIZE];
    ASSERT_EQ(tolm_bud_ticket_seal(k.tek, 1, 1000, 100, k.psk, ticket), 0);
    uint8_t cipher = 9, psk[32];
    uint64_t issued = 0;
    uint32_t lifetime = 0;
    ASSERT_EQ(tolm_bud_ticket_open(k.tek, ticket, 74, 1100, &cipher, &issued, &lifetime, psk), 0);
    EXPECT_EQ(cipher, 1);
    EXPECT_EQ(issued, 1000u);
    EXPECT_EQ(lifetime, 100u);
    EXPECT_EQ(std::memcmp(psk, k.psk, 32), 0);
    EXPECT_EQ(open_at(k, ticket, 74, 1101), -1);
    EXPECT_EQ(open_at(k, ticket, 74, 0), 0);
    EXPECT_EQ(open_at(k, ticket, 73, 1000), -1);
    EXPECT_EQ(open_at(k, ticket, 75, 1000), -1);

    uint8_t forever[TOLM_BUD_TICKET_SIZE];
    ASSERT_EQ(tolm_bud_ticket_seal(k.tek, 0, 5, 0, k.psk, forever), 0);
    EXPECT_EQ(open_at(k, forever, 74, UINT64_MAX), 0);
    // Two tickets of the same contents differ by their nonce.
    EXPECT_NE(std::memcmp(ticket, forever, 12), 0);
}

TEST(BudTicket, EveryByteIsAuthenticatedAndKeyRotationRetiresTickets) {
    Keys k;
    uint8_t ticket[TOLM_BUD_TICKET_SIZE];
    ASSERT_EQ(tolm_bud_ticket_seal(k.tek, 0, 1, 0, k.psk, ticket), 0);
    for (int i = 0; i < TOLM_BUD_TICKET_SIZE; ++i) {
        uint8_t bad[TOLM_BUD_TICKET_SIZE];
        std::memcpy(bad, ticket, sizeof(bad));
        bad[i] ^= 0x01;
        EXPECT_EQ(open_at(k, bad, 74, 0), -1) << i;
    }
    Keys rotated;
    rotated.tek[0] ^= 0xff;
    EXPECT_EQ(open_at(rotated, ticket, 74, 0), -1);
}

TEST(BudTicketKey, PathsAndLoadOrGenerate) {
    char path[TOLM_BUD_TEK_PATH_MAX];
    ASSERT_EQ(tolm_bud_tek_default_paths("dir\\\\", path), 0);
    EXPECT_STREQ(path, "dir/bud_tek.seed");
    ASSERT_EQ(tolm_bud_tek_default_paths("//\\", path), 0);
    EXPECT_STREQ(path, "/bud_tek.seed");
    EXPECT_EQ(tolm_bud_tek_default_paths(std::string(246, 'a').c_str(), path), 0);
    EXPECT_EQ(tolm_bud_tek_default_paths(std::string(247, 'a').c_str(), path), -3);

    TempDir dir;
    ASSERT_EQ(tolm_bud_tek_default_paths(dir.path().c_str(), path), 0);
    uint8_t key[32], again[32];
    uint32_t generated = 9;
    ASSERT_EQ(tolm_bud_tek_load_or_generate(path, key, &generated), 0);
    EXPECT_EQ(generated, 1u);
    struct stat st {};
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(tolm_bud_tek_load_or_generate(path, again, &generated), 0);
    EXPECT_EQ(generated, 0u);
    EXPECT_EQ(std::memcmp(key, again, 32), 0);

    write_file(path, std::string(31, 'x'));
    ASSERT_EQ(tolm_bud_tek_load_or_generate(path, key, &generated), 0);
    EXPECT_EQ(generated, 1u);
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_size, 32);
    write_file(path, std::string(33, 'y'));
    ASSERT_EQ(tolm_bud_tek_load_or_generate(path, key, &generated), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 32), std::string(32, 'y'));

    const std::string missing = dir.file("nope/bud_tek.seed");
    std::memset(key, 0x77, 32);
    EXPECT_EQ(tolm_bud_tek_load_or_generate(missing.c_str(), key, &generated), -5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 32), std::string(32, '\0'));
}

TEST(BudPskCache, SaveLoadDeleteAndDamagedFiles) {
    TempDir dir;
    Keys k;
    uint8_t fp[32];
    std::memset(fp, 0xab, 32);
    uint8_t ticket[TOLM_BUD_TICKET_SIZE];
    std::memset(ticket, 0x11, sizeof(ticket));
    const std::string folder = dir.path() + "\\";
    ASSERT_EQ(tolm_bud_psk_cache_save_initiator_ticket(folder.c_str(), fp, ticket, 74, k.psk), 0);
    const std::string file =
        dir.path() + "/bud_psk_cache/by_fp/" + tolm::test::to_hex(fp, 32) + ".ticket";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 110);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir.path() + "/bud_psk_cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    uint8_t out[TOLM_BUD_TICKET_SIZE], psk[32];
    uint64_t length = 64;
    EXPECT_EQ(tolm_bud_psk_cache_load_initiator_ticket(dir.path().c_str(), fp, out, &length, psk),
              -3);
    EXPECT_EQ(length, 74u);
    length = sizeof(out);
    ASSERT_EQ(tolm_bud_psk_cache_load_initiator_ticket(dir.path().c_str(), fp, out, &length, psk),
              0);
    EXPECT_EQ(std::memcmp(out, ticket, 74), 0);
    EXPECT_EQ(std::memcmp(psk, k.psk, 32), 0);

    // One byte too many for the length field: damaged, reported and left in place.
    std::ifstream in(file, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), {});
    write_file(file, image + "z");
    length = sizeof(out);
    EXPECT_EQ(tolm_bud_psk_cache_load_initiator_ticket(dir.path().c_str(), fp, out, &length, psk),
              -5);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 111);

    tolm_bud_psk_cache_delete_initiator(dir.path().c_str(), fp);
    EXPECT_NE(stat(file.c_str(), &st), 0);
    EXPECT_EQ(tolm_bud_psk_cache_load_initiator_ticket(dir.path().c_str(), fp, out, &length, psk),
              -5);
    EXPECT_EQ(tolm_bud_psk_cache_save_initiator_ticket(dir.path().c_str(), fp, ticket, 0, k.psk),
              -1);
    EXPECT_EQ(tolm_bud_psk_cache_save_initiator_ticket(std::string(498, 'p').c_str(), fp, ticket,
                                                       74, k.psk),
              -3);

    TolmBudPskCache* cache = nullptr;
    EXPECT_EQ(tolm_bud_psk_cache_create(std::string(512, 'c').c_str(), &cache), -3);
    ASSERT_EQ(tolm_bud_psk_cache_create(dir.path().c_str(), &cache), 0);
    EXPECT_STREQ(cache->folder, dir.path().c_str());
    tolm_bud_psk_cache_destroy(cache);
}
