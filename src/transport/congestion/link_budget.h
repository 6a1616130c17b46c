// Lets sessions that send over the same path share one rate: members of a link
// (same group key and endpoint) pace through one wire pacer and get weighted shares.
#pragma once

#include <cstdint>

struct TolmBudLink;

struct TolmBudLinkMember {
    TolmBudLink* link;
    TolmBudLinkMember* next;
    std::uint32_t rate_kbps;
    std::uint32_t current_rate_kbps;
    std::uint16_t weight;  // 1 to 256
};

struct TolmBudLinkReservation {
    TolmBudLink* link;
    std::uint64_t reserved_bytes;
    std::uint64_t charged_bytes;
    std::uint64_t packets;
};

int tolm_bud_link_budget_join(const std::uint8_t group_key[16], std::uint32_t endpoint_key,
                              TolmBudLinkMember** out);
void tolm_bud_link_budget_leave(TolmBudLinkMember* member, std::uint64_t now);
int tolm_bud_link_budget_rebind(TolmBudLinkMember* member, std::uint32_t endpoint_key,
                                std::uint64_t now);
void tolm_bud_link_budget_configure(TolmBudLinkMember* member, std::uint32_t rate_kbps,
                                    std::uint32_t current_rate_kbps, std::uint64_t now);
int tolm_bud_link_budget_set_weight(TolmBudLinkMember* member, std::uint32_t weight,
                                    std::uint64_t now);
std::uint32_t tolm_bud_link_budget_share(const TolmBudLinkMember* member);
std::uint32_t tolm_bud_link_budget_rate(const TolmBudLinkMember* member);
std::uint64_t tolm_bud_link_budget_delay(TolmBudLinkMember* member, std::uint64_t bytes,
                                         std::uint64_t now);
std::uint64_t tolm_bud_link_budget_reserve(TolmBudLinkMember* member, const std::uint64_t* sizes,
                                           std::uint64_t count, int force, std::uint64_t now,
                                           TolmBudLinkReservation* reservation);
void tolm_bud_link_budget_finish(TolmBudLinkReservation* reservation, std::uint64_t bytes_sent,
                                 std::uint64_t now);
