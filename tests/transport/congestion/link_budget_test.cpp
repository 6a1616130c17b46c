#include "transport/congestion/link_budget.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Each test uses its own group key: links are process-wide.
struct Key {
    std::uint8_t bytes[16];
    explicit Key(std::uint8_t tag) {
        std::memset(bytes, 0, sizeof(bytes));
        bytes[0] = 0xA5;
        bytes[15] = tag;
    }
};

TEST(LinkBudget, JoiningAndSharing) {
    const Key zero(0);
    std::uint8_t zeros[16] = {};
    TolmBudLinkMember* a = nullptr;
    EXPECT_EQ(tolm_bud_link_budget_join(zeros, 7, &a), -1);
    EXPECT_EQ(tolm_bud_link_budget_join(zero.bytes, 0, &a), -1);
    const Key key(1);
    TolmBudLinkMember *b = nullptr, *c = nullptr;
    ASSERT_EQ(tolm_bud_link_budget_join(key.bytes, 7, &a), 0);
    ASSERT_EQ(tolm_bud_link_budget_join(key.bytes, 7, &b), 0);
    ASSERT_EQ(tolm_bud_link_budget_join(key.bytes, 8, &c), 0);
    EXPECT_EQ(a->link, b->link);
    EXPECT_NE(a->link, c->link);
    tolm_bud_link_budget_configure(a, 8000, 8000, 10);
    tolm_bud_link_budget_configure(b, 4000, 2000, 10);
    EXPECT_EQ(tolm_bud_link_budget_rate(a), 4000u);
    EXPECT_EQ(tolm_bud_link_budget_share(a), 2666u);
    EXPECT_EQ(tolm_bud_link_budget_share(b), 1333u);
    EXPECT_EQ(tolm_bud_link_budget_set_weight(a, 0, 10), -1);
    EXPECT_EQ(tolm_bud_link_budget_set_weight(a, 257, 10), -1);
    ASSERT_EQ(tolm_bud_link_budget_set_weight(b, 128, 10), 0);
    EXPECT_EQ(tolm_bud_link_budget_share(b), 800u);  // 4000*128*4000 / (8000*256 + 4000*128)
    // Moving b to c's endpoint leaves a alone on its link.
    ASSERT_EQ(tolm_bud_link_budget_rebind(b, 8, 20), 0);
    EXPECT_EQ(b->link, c->link);
    EXPECT_EQ(tolm_bud_link_budget_rate(a), 8000u);
    tolm_bud_link_budget_leave(a, 30);
    tolm_bud_link_budget_leave(b, 30);
    tolm_bud_link_budget_leave(c, 30);
    EXPECT_EQ(tolm_bud_link_budget_share(nullptr), 0u);
}

TEST(LinkBudget, ReservationsAndDebt) {
    const Key key(2);
    TolmBudLinkMember* m = nullptr;
    ASSERT_EQ(tolm_bud_link_budget_join(key.bytes, 9, &m), 0);
    tolm_bud_link_budget_configure(m, 8000, 8000, 0);  // bucket of 10,000 bytes
    const std::uint64_t sizes[] = {4000, 4000, 4000, 4000};
    TolmBudLinkReservation r;
    EXPECT_EQ(tolm_bud_link_budget_reserve(m, sizes, 4, 0, 0, &r), 2u) << "the third would wait";
    EXPECT_EQ(r.reserved_bytes, 8000u);
    // Finish having sent only half: 4,000 bytes of tokens come back.
    tolm_bud_link_budget_finish(&r, 4000, 0);
    EXPECT_EQ(tolm_bud_link_budget_delay(m, 6000, 0), 0u);
    EXPECT_EQ(tolm_bud_link_budget_delay(m, 6001, 0), 1u);
    // Forced: every packet, leaving the pacer in debt.
    EXPECT_EQ(tolm_bud_link_budget_reserve(m, sizes, 4, 1, 0, &r), 4u);
    EXPECT_EQ(tolm_bud_link_budget_delay(m, 1000, 0), 11000u);
    // The link outlives its last member while a reservation is open.
    tolm_bud_link_budget_leave(m, 0);
    tolm_bud_link_budget_finish(&r, 0, 0);  // returns tokens, capped, then frees the link
    EXPECT_EQ(r.link, nullptr);
    // Outside any link every packet may go.
    EXPECT_EQ(tolm_bud_link_budget_reserve(nullptr, sizes, 4, 0, 0, &r), 4u);
}

}  // namespace
