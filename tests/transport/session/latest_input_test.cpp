#include "transport/session/latest_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../security/security_test_support.h"
#include "session_test_support.h"
#include "transport/codec/control/control_frame.h"
#include "transport/codec/input/input_packet.h"
#include "transport/session/bud_session.h"

namespace {

std::vector<uint8_t> datagram(uint8_t kind, const std::vector<uint8_t>& inner) {
    std::vector<uint8_t> out(4 + inner.size());
    TolmDatagramHeader h{};
    tolm_datagram_header_init(&h, kind, 0, inner.size());
    std::memcpy(out.data(), h.bytes, 4);
    std::memcpy(out.data() + 4, inner.data(), inner.size());
    return out;
}

template <typename Encode>
std::vector<uint8_t> input(Encode encode) {
    std::vector<uint8_t> inner(128);
    uint64_t n = 0;
    EXPECT_EQ(encode(inner.data(), inner.size(), &n), 0);
    inner.resize(n);
    return datagram(3, inner);
}

std::vector<uint8_t> abs_mouse(int16_t x) {
    return input([&](uint8_t* o, uint64_t c, uint64_t* n) {
        return tolm_input_encode_abs_mouse(x, 5, 1920, 1080, o, c, n);
    });
}
std::vector<uint8_t> rel_mouse(int16_t dx) {
    return input([&](uint8_t* o, uint64_t c, uint64_t* n) {
        return tolm_input_encode_rel_mouse(dx, 0, o, c, n);
    });
}
std::vector<uint8_t> touch(uint32_t pointer, float x) {
    return input([&](uint8_t* o, uint64_t c, uint64_t* n) {
        return tolm_input_encode_touch(1, pointer, 0, x, 0.5f, 0, 0, 0, o, c, n);
    });
}
std::vector<uint8_t> control(uint16_t type, uint8_t value) {
    std::vector<uint8_t> frame(64);
    uint64_t n = 0;
    EXPECT_EQ(tolm_control_encode(type, 0, &value, 1, frame.data(), frame.size(), &n), 0);
    frame.resize(n);
    return datagram(4, frame);
}

TolmBudInputKey key_of(const std::vector<uint8_t>& d) {
    return tolm_bud_latest_input_key(d.data(), d.size());
}

}  // namespace

TEST(BudLatestInput, KeysSameKindAlikeAndTellPointersApart) {
    EXPECT_NE(key_of(abs_mouse(1)).key, 0u);
    EXPECT_EQ(key_of(abs_mouse(1)).key, key_of(abs_mouse(900)).key);
    // Touches travel the reliable route: not keyed, so none stands for another.
    EXPECT_EQ(key_of(touch(1, 0.1f)).key, 0u);
    EXPECT_EQ(key_of(rel_mouse(3)).never_replace, 1);
    EXPECT_EQ(key_of(abs_mouse(3)).never_replace, 0);
    EXPECT_EQ(key_of(control(7, 1)).key, key_of(control(7, 2)).key);
    EXPECT_NE(key_of(control(7, 1)).key, key_of(control(8, 1)).key);
}

TEST(BudLatestInput, MalformedOrUnwrappedPayloadsHaveNoKey) {
    auto truncated = abs_mouse(1);
    truncated.pop_back();  // inner length no longer matches
    const auto junk = datagram(3, std::vector<uint8_t>(20, 0xEE));
    const std::vector<uint8_t> raw = {'h', 'i'};
    const auto other_kind = datagram(9, std::vector<uint8_t>(8, 1));
    const std::vector<uint8_t>* cases[] = {&truncated, &junk, &raw, &other_kind};
    for (const std::vector<uint8_t>* d : cases) {
        EXPECT_EQ(key_of(*d).key, 0u);
    }
    EXPECT_EQ(tolm_bud_latest_input_key(nullptr, 4).key, 0u);
}

namespace {

using tolm::test::Session;

struct LoopbackPair {
    TolmBudIdentity identity{};
    Session host, client;

    LoopbackPair() {
        EXPECT_EQ(tolm_bud_identity_generate(&identity), 0);
        TolmBudSessionOptions h{};
        h.role = TOLM_BUD_ROLE_RESPONDER;
        h.identity = &identity;
        h.bind_host = "127.0.0.1";
        TolmBudSession* s = nullptr;
        EXPECT_EQ(tolm_bud_session_open(&h, &s), 0);
        host.reset(s);
        uint16_t port = 0;
        EXPECT_EQ(tolm_bud_session_local_port(s, &port), 0);
        TolmBudSessionOptions c{};
        c.role = TOLM_BUD_ROLE_INITIATOR;
        c.pinned_peer_key = identity.public_key;
        c.bind_host = "127.0.0.1";
        EXPECT_EQ(tolm_bud_endpoint_from_ipv4("127.0.0.1", port, &c.remote), 0);
        s = nullptr;
        EXPECT_EQ(tolm_bud_session_open(&c, &s), 0);
        client.reset(s);
    }

    template <typename Done>
    bool drive(Done done) {
        for (int i = 0; i < 400; ++i) {
            tolm_bud_session_poll(host.get());
            tolm_bud_session_poll(client.get());
            if (done()) return true;
            tolm_bud_socket_wait_readable(tolm_bud_session_socket(host.get()), 5);
        }
        return false;
    }

    TolmBudSessionCounters counters() {
        TolmBudSessionCounters c{};
        EXPECT_EQ(tolm_bud_session_counters(host.get(), &c), 0);
        return c;
    }

    // Sends the payloads as realtime input, then lets the host take them all in (each
    // either queued or dropped) and reads what is delivered. False when a payload outlived
    // its deadline before the read (a stalled test machine): the caller tries again.
    bool deliver(const std::vector<std::vector<uint8_t>>& sent,
                 std::vector<std::vector<uint8_t>>* got) {
        got->clear();
        const auto before = counters();
        const uint64_t start = before.input_received;
        for (const auto& d : sent) {
            EXPECT_EQ(tolm_bud_session_send_input_realtime(client.get(), d.data(), d.size()), 0);
        }
        EXPECT_TRUE(drive([&] { return counters().input_received >= start + sent.size(); }));
        uint8_t buf[1229];
        uint64_t n = 0;
        while (tolm_bud_session_recv_input_realtime(host.get(), buf, sizeof(buf), &n) == 0) {
            got->emplace_back(buf, buf + n);
        }
        return counters().input_expired == before.input_expired;
    }
};

}  // namespace

TEST(BudLatestInput, ReaderGetsLatestPositionButEveryRelativeMove) {
    LoopbackPair p;
    ASSERT_TRUE(p.drive([&] {
        return tolm_bud_session_is_ready(p.host.get()) && tolm_bud_session_is_ready(p.client.get());
    }));
    const std::vector<uint8_t> plain = {'x'};
    std::vector<std::vector<uint8_t>> got;
    bool settled = false;
    for (int attempt = 0; attempt < 5 && !settled; ++attempt) {
        settled = p.deliver({abs_mouse(1), touch(1, 0.1f), abs_mouse(2), touch(2, 0.2f),
                             touch(1, 0.3f), plain, plain},
                            &got);
    }
    ASSERT_TRUE(settled);
    // Unkeyed payloads (touches, plain bytes) are never merged.
    const std::vector<std::vector<uint8_t>> want = {touch(1, 0.1f), abs_mouse(2), touch(2, 0.2f),
                                                    touch(1, 0.3f), plain,        plain};
    EXPECT_EQ(got, want);

    std::vector<std::vector<uint8_t>> moves;
    for (int i = 0; i < 65; ++i) moves.push_back(rel_mouse(static_cast<int16_t>(i + 1)));
    settled = false;
    for (int attempt = 0; attempt < 5 && !settled; ++attempt) settled = p.deliver(moves, &got);
    ASSERT_TRUE(settled);
    EXPECT_EQ(got, std::vector<std::vector<uint8_t>>(moves.begin() + 1, moves.end()));
}

TEST(BudLatestInput, SignalFollowsInputKind) {
    const auto key = input([](uint8_t* o, uint64_t c, uint64_t* n) {
        return tolm_input_encode_keyboard(0, 65, 0, 0, o, c, n);
    });
    const auto button = input([](uint8_t* o, uint64_t c, uint64_t* n) {
        return tolm_input_encode_mouse_button(0, 1, o, c, n);
    });
    const auto scroll = input([](uint8_t* o, uint64_t c, uint64_t* n) {
        return tolm_input_encode_scroll(120, 1, o, c, n);
    });
    const auto haptics = input(
        [](uint8_t* o, uint64_t c, uint64_t* n) { return tolm_input_encode_haptics(1, o, c, n); });
    const auto lift = input([](uint8_t* o, uint64_t c, uint64_t* n) {
        return tolm_input_encode_touch(5, 1, 0, 0.5f, 0.5f, 0, 0, 0, o, c, n);
    });
    const auto wrapped = abs_mouse(3);
    const std::vector<uint8_t> bare(wrapped.begin() + 4, wrapped.end());
    const struct {
        const char* name;
        std::vector<uint8_t> payload;
        uint8_t signal;
    } cases[] = {
        {"key", key, 4},
        {"absolute mouse", abs_mouse(3), 9},
        {"relative mouse", rel_mouse(3), 9},
        {"horizontal scroll", scroll, 9},
        {"button", button, 3},
        {"haptics", haptics, 10},
        {"touch lifted", lift, 8},
        {"touch moved", touch(1, 0.2f), 11},
        {"bare input packet", bare, 9},
        {"control datagram", control(7, 1), 99},
        {"junk", std::vector<uint8_t>(12, 0xEE), 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tolm_bud_input_signal(c.payload.data(), c.payload.size(), 99), c.signal);
    }
}
