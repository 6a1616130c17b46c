#include "transport/congestion/link_budget.h"

#include <cstring>
#include <mutex>
#include <new>

#include "transport/congestion/video_congestion.h"

struct TolmBudLink {
    std::uint8_t group[16];
    std::uint32_t endpoint;
    TolmBudWirePacer pacer;
    TolmBudLinkMember* members;
    std::uint64_t open_reservations;
    unsigned __int128 weighted_total;
    TolmBudLink* next;
};

namespace {

std::mutex g_mutex;
TolmBudLink* g_links = nullptr;

bool eligible(const TolmBudLinkMember* m) {
    return m->rate_kbps != 0 && m->current_rate_kbps != 0;
}

TolmBudLink* find_or_create(const std::uint8_t group[16], std::uint32_t endpoint) {
    for (TolmBudLink* l = g_links; l != nullptr; l = l->next) {
        if (l->endpoint == endpoint && std::memcmp(l->group, group, 16) == 0) return l;
    }
    auto* l = new (std::nothrow) TolmBudLink{};
    if (l == nullptr) return nullptr;
    std::memcpy(l->group, group, 16);
    l->endpoint = endpoint;
    tolm_bud_wire_pacer_reset(&l->pacer);
    l->next = g_links;
    g_links = l;
    return l;
}

void unlink_member(TolmBudLinkMember* m) {
    TolmBudLinkMember** p = &m->link->members;
    while (*p != nullptr && *p != m) p = &(*p)->next;
    if (*p == m) *p = m->next;
    m->next = nullptr;
}

void free_if_unused(TolmBudLink* link) {
    if (link->members != nullptr || link->open_reservations != 0) return;
    TolmBudLink** p = &g_links;
    while (*p != nullptr && *p != link) p = &(*p)->next;
    if (*p == link) *p = link->next;
    delete link;
}

void recompute(TolmBudLink* link, std::uint64_t now) {
    unsigned __int128 total = 0;
    std::uint64_t fastest = 0;
    // The most constrained member's fraction of its maximum, as num / den.
    std::uint64_t num = 1, den = 1;
    for (const TolmBudLinkMember* m = link->members; m != nullptr; m = m->next) {
        if (!eligible(m)) continue;
        total += static_cast<unsigned __int128>(m->rate_kbps) * m->weight;
        if (m->rate_kbps > fastest) fastest = m->rate_kbps;
        const std::uint64_t cur =
            m->current_rate_kbps < m->rate_kbps ? m->current_rate_kbps : m->rate_kbps;
        if (cur * den < num * m->rate_kbps) {
            num = cur;
            den = m->rate_kbps;
        }
    }
    link->weighted_total = total;
    std::uint64_t rate = fastest * num / den;
    if (rate == 0 && fastest != 0) rate = 1;
    tolm_bud_wire_pacer_configure(&link->pacer, static_cast<std::uint32_t>(rate), now);
}

}  // namespace

int tolm_bud_link_budget_join(const std::uint8_t group_key[16], std::uint32_t endpoint_key,
                              TolmBudLinkMember** out) {
    static const std::uint8_t kZero[16] = {};
    if (out == nullptr || group_key == nullptr || endpoint_key == 0 ||
        std::memcmp(group_key, kZero, 16) == 0) {
        return -1;
    }
    auto* m = new (std::nothrow) TolmBudLinkMember{};
    if (m == nullptr) return -2;
    m->weight = 256;
    std::lock_guard lock(g_mutex);
    TolmBudLink* link = find_or_create(group_key, endpoint_key);
    if (link == nullptr) {
        delete m;
        return -2;
    }
    m->link = link;
    m->next = link->members;
    link->members = m;
    *out = m;
    return 0;
}

void tolm_bud_link_budget_leave(TolmBudLinkMember* m, std::uint64_t now) {
    if (m == nullptr) return;
    {
        std::lock_guard lock(g_mutex);
        TolmBudLink* link = m->link;
        unlink_member(m);
        recompute(link, now);
        free_if_unused(link);
    }
    delete m;
}

int tolm_bud_link_budget_rebind(TolmBudLinkMember* m, std::uint32_t endpoint_key,
                                std::uint64_t now) {
    if (m == nullptr || endpoint_key == 0) return -1;
    std::lock_guard lock(g_mutex);
    TolmBudLink* old = m->link;
    if (old->endpoint == endpoint_key) return 0;
    TolmBudLink* fresh = find_or_create(old->group, endpoint_key);
    if (fresh == nullptr) return -2;
    unlink_member(m);
    m->link = fresh;
    m->next = fresh->members;
    fresh->members = m;
    recompute(old, now);
    recompute(fresh, now);
    free_if_unused(old);
    return 0;
}

void tolm_bud_link_budget_configure(TolmBudLinkMember* m, std::uint32_t rate,
                                    std::uint32_t current_rate, std::uint64_t now) {
    if (m == nullptr) return;
    std::lock_guard lock(g_mutex);
    m->rate_kbps = rate;
    m->current_rate_kbps = current_rate;
    recompute(m->link, now);
}

int tolm_bud_link_budget_set_weight(TolmBudLinkMember* m, std::uint32_t weight, std::uint64_t now) {
    if (m == nullptr || weight < 1 || weight > 256) return -1;
    std::lock_guard lock(g_mutex);
    m->weight = static_cast<std::uint16_t>(weight);
    recompute(m->link, now);
    return 0;
}

std::uint32_t tolm_bud_link_budget_share(const TolmBudLinkMember* m) {
    if (m == nullptr) return 0;
    std::lock_guard lock(g_mutex);
    if (!eligible(m) || m->link->weighted_total == 0) return 0;
    const unsigned __int128 share = static_cast<unsigned __int128>(m->rate_kbps) * m->weight *
                                    m->link->pacer.rate_kbps / m->link->weighted_total;
    return share > m->rate_kbps ? m->rate_kbps : static_cast<std::uint32_t>(share);
}

std::uint32_t tolm_bud_link_budget_rate(const TolmBudLinkMember* m) {
    if (m == nullptr) return 0;
    std::lock_guard lock(g_mutex);
    return m->link->pacer.rate_kbps;
}

std::uint64_t tolm_bud_link_budget_delay(TolmBudLinkMember* m, std::uint64_t bytes,
                                         std::uint64_t now) {
    if (m == nullptr) return 0;
    std::lock_guard lock(g_mutex);
    return tolm_bud_wire_pacer_delay(&m->link->pacer, bytes, now);
}

std::uint64_t tolm_bud_link_budget_reserve(TolmBudLinkMember* m, const std::uint64_t* sizes,
                                           std::uint64_t count, int force, std::uint64_t now,
                                           TolmBudLinkReservation* r) {
    if (r != nullptr) *r = TolmBudLinkReservation{};
    if (count == 0) return 0;
    if (m == nullptr) return count;
    if (sizes == nullptr || r == nullptr) return 0;
    std::lock_guard lock(g_mutex);
    TolmBudLink* link = m->link;
    std::uint64_t taken = 0;
    for (; taken < count; ++taken) {
        const std::uint64_t size = sizes[taken];
        if (r->reserved_bytes + size < r->reserved_bytes) break;
        if (!force && tolm_bud_wire_pacer_delay(&link->pacer, size, now) != 0) break;
        tolm_bud_wire_pacer_charge(&link->pacer, size, now);
        r->reserved_bytes += size;
        if (link->pacer.rate_kbps != 0) r->charged_bytes += size;
    }
    if (taken > 0) {
        r->link = link;
        r->packets = taken;
        ++link->open_reservations;
    }
    return taken;
}

void tolm_bud_link_budget_finish(TolmBudLinkReservation* r, std::uint64_t bytes_sent,
                                 std::uint64_t now) {
    if (r == nullptr || r->link == nullptr) return;
    std::lock_guard lock(g_mutex);
    TolmBudLink* link = r->link;
    TolmBudWirePacer& p = link->pacer;
    // Refill to now at the current rate (charging nothing).
    tolm_bud_wire_pacer_charge(&p, 0, now);
    if (r->charged_bytes > 0 && bytes_sent < r->reserved_bytes) {
        const __int128 back = static_cast<__int128>(r->reserved_bytes - bytes_sent) * 1000000;
        const __int128 tokens = static_cast<__int128>(p.tokens) + back;
        p.tokens = tokens > p.capacity ? p.capacity : static_cast<std::int64_t>(tokens);
    }
    --link->open_reservations;
    *r = TolmBudLinkReservation{};
    free_if_unused(link);
}
