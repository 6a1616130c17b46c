#include "transport/session/session_upload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "session_test_support.h"
#include "transport/session/bud_session.h"

// Upload arbitration runs across every host session of the process, so these tests open
// several pairs side by side and release every session before they end.

namespace {

using namespace tolm::test;

int activity(TolmBudSession* s) {
    int active = -1;
    int rc = -4;
    for (int i = 0; i < 1000 && rc == -4; ++i) rc = tolm_bud_session_video_activity(s, &active);
    EXPECT_EQ(rc, 0);
    return active;
}

// A pair over a clean link (no loss), connected.
struct CleanPair : LinkedPair {
    CleanPair() {
        link.lossless();
        EXPECT_TRUE(connect());
    }
    TolmBudSession* h() { return host.get(); }
    TolmBudSession* c() { return client.get(); }
};

// Polls every session of the pairs until done() holds, 1 ms apart.
bool run_all(std::initializer_list<CleanPair*> pairs, const std::function<bool()>& done,
             int rounds = 4000) {
    for (int i = 0; i < rounds; ++i) {
        for (CleanPair* p : pairs) {
            if (p->host) tolm_bud_session_poll(p->h());
            if (p->client) tolm_bud_session_poll(p->c());
        }
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void offer_upload(CleanPair& p) {
    const auto data = bytes("upload");
    ASSERT_EQ(tolm_bud_session_send_bulk(p.c(), data.data(), data.size()), 0);
}

// Keeps the client uploading until it holds a grant and counts as free of video.
bool upload_until_granted(CleanPair& p, std::initializer_list<CleanPair*> all) {
    int round = 0;
    return run_all(all, [&] {
        if (++round % 100 == 1) offer_upload(p);
        return counters(p.c()).upload_grants_received > 0 && activity(p.c()) == 0;
    });
}

// A header-less video datagram the host queues; true when the client received one.
void send_video(TolmBudSession* host) {
    const auto frame = bytes("header-less video payload");
    ASSERT_EQ(tolm_bud_session_send_video(host, frame.data(), frame.size()), 0);
}

bool client_got_video(TolmBudSession* client) {
    uint8_t buf[2048];
    uint64_t n = 0;
    return tolm_bud_session_recv_video(client, buf, sizeof(buf), &n) == 0;
}

TEST(BudSessionUpload, SubscriptionArgumentsAndRoles) {
    CleanPair p;
    struct Case {
        const char* name;
        TolmBudSession* session;
        int value;
        int expected;
    };
    const Case cases[] = {
        {"null session", nullptr, 0, -1},  {"value above 1", p.h(), 2, -1},
        {"negative value", p.h(), -1, -1}, {"client session", p.c(), 0, -6},
        {"unsubscribe", p.h(), 0, 0},      {"unsubscribe again", p.h(), 0, 0},
        {"subscribe", p.h(), 1, 0},        {"subscribe again", p.h(), 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tolm_bud_session_set_video_subscription(c.session, c.value), c.expected);
    }
    int active = 0;
    EXPECT_EQ(tolm_bud_session_video_activity(nullptr, &active), -1);
    EXPECT_EQ(tolm_bud_session_video_activity(p.h(), nullptr), -1);
}

// A host session yields bulk to video until its viewer unsubscribes; a client until the
// host grants its upload, and again once the grant is revoked.
TEST(BudSessionUpload, ActivityForBothRoles) {
    CleanPair p;
    // Past the first 250 ms after the ready transition, with no video anywhere.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(activity(p.h()), 1);  // subscribed since open
    EXPECT_EQ(activity(p.c()), 1);  // no grant
    ASSERT_EQ(tolm_bud_session_set_video_subscription(p.h(), 0), 0);
    EXPECT_EQ(activity(p.h()), 0);
    EXPECT_EQ(activity(p.c()), 1);

    ASSERT_TRUE(upload_until_granted(p, {&p}));
    EXPECT_GE(counters(p.c()).upload_requests_sent, 1u);
    EXPECT_GE(counters(p.h()).upload_grants_sent, 1u);

    // The viewer comes back: the host revokes, the client acknowledges and yields again.
    ASSERT_EQ(tolm_bud_session_set_video_subscription(p.h(), 1), 0);
    EXPECT_EQ(activity(p.h()), 1);
    ASSERT_TRUE(run_all({&p}, [&] { return counters(p.h()).upload_acks_received > 0; }));
    EXPECT_GE(counters(p.h()).upload_revokes_sent, 1u);
    EXPECT_GE(counters(p.c()).upload_acks_sent, 1u);
    EXPECT_EQ(activity(p.c()), 1);

    // Video sent lately makes both sides yield whatever the arbitration says.
    ASSERT_EQ(tolm_bud_session_set_video_subscription(p.h(), 0), 0);
    send_video(p.h());
    EXPECT_EQ(activity(p.h()), 1);
}

TEST(BudSessionUpload, NoGrantWhileAnotherHostSessionWantsVideo) {
    CleanPair a, b;
    ASSERT_EQ(tolm_bud_session_set_video_subscription(a.h(), 0), 0);  // b stays subscribed
    int round = 0;
    ASSERT_TRUE(run_all({&a, &b}, [&] {
        if (++round % 100 == 1) offer_upload(a);
        return counters(a.h()).upload_requests_received >= 2;
    }));
    EXPECT_EQ(counters(a.h()).upload_grants_sent, 0u);
    EXPECT_EQ(counters(a.c()).upload_grants_received, 0u);
    EXPECT_EQ(activity(a.c()), 1);
    EXPECT_EQ(activity(a.h()), 1);  // another host session wants video

    // Once nobody wants video the next request is granted.
    ASSERT_EQ(tolm_bud_session_set_video_subscription(b.h(), 0), 0);
    ASSERT_TRUE(upload_until_granted(a, {&a, &b}));
}

// After a grant, a second host session that subscribes makes the uploader's host revoke;
// host video waits until the uploader acknowledges, and again for the rest of the grant
// when the uploader's host session goes away.
TEST(BudSessionUpload, SubscribingRevokesAndHoldsVideoUntilAcknowledged) {
    CleanPair a, b;
    ASSERT_EQ(tolm_bud_session_set_video_subscription(a.h(), 0), 0);
    ASSERT_EQ(tolm_bud_session_set_video_subscription(b.h(), 0), 0);
    ASSERT_TRUE(upload_until_granted(a, {&a, &b}));

    // The uploader cannot hear the revoke for now.
    a.link.cut = true;
    ASSERT_EQ(tolm_bud_session_set_video_subscription(b.h(), 1), 0);
    send_video(b.h());
    ASSERT_TRUE(run_all({&a, &b}, [&] {
        return counters(b.h()).video_upload_holds >= 3 && counters(a.h()).upload_revokes_sent >= 2;
    }));
    EXPECT_FALSE(client_got_video(b.c()));
    EXPECT_EQ(counters(b.h()).video_packets_sent, 0u);

    a.link.cut = false;
    ASSERT_TRUE(run_all({&a, &b}, [&] { return client_got_video(b.c()); }));
    EXPECT_GE(counters(a.h()).upload_acks_received, 1u);
    EXPECT_EQ(activity(a.c()), 1);

    // The uploader's host session ends within its grant: video waits out the grant.
    const uint64_t holds = counters(b.h()).video_upload_holds;
    a.host.reset();
    send_video(b.h());
    EXPECT_GT(counters(b.h()).video_upload_holds, holds);
}

// Without an acknowledgement the hold ends with the last grant (1.25 s).
TEST(BudSessionUpload, HoldEndsWithTheGrantWhenTheUploaderStaysSilent) {
    CleanPair a, b;
    ASSERT_EQ(tolm_bud_session_set_video_subscription(a.h(), 0), 0);
    ASSERT_EQ(tolm_bud_session_set_video_subscription(b.h(), 0), 0);
    ASSERT_TRUE(upload_until_granted(a, {&a, &b}));
    a.link.cut = true;
    ASSERT_EQ(tolm_bud_session_set_video_subscription(b.h(), 1), 0);
    send_video(b.h());
    ASSERT_TRUE(run_all({&a, &b}, [&] { return client_got_video(b.c()); }));
    EXPECT_GE(counters(b.h()).video_upload_holds, 1u);
    EXPECT_EQ(counters(a.h()).upload_acks_received, 0u);
}

// A host session that starts over for a new client wants video again.
TEST(BudSessionUpload, ResetForANewClientSubscribesAgain) {
    CleanPair b;
    ASSERT_EQ(tolm_bud_session_set_video_subscription(b.h(), 0), 0);
    LinkedPair a;
    a.link.lossless();
    a.open();
    ASSERT_EQ(tolm_bud_session_set_video_subscription(a.host.get(), 0), 0);
    // The host takes the first client's hello and is half-way through the handshake.
    tolm_bud_session_poll(a.client.get());
    tolm_bud_session_poll(a.host.get());
    ASSERT_FALSE(tolm_bud_session_is_ready(a.host.get()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(run_all({&b}, [&] { return activity(b.h()) == 0; }));

    // Another client's hello from a new address restarts the host session.
    a.link.set_address(1, 3);
    TolmBudSessionOptions o{};
    o.role = TOLM_BUD_ROLE_INITIATOR;
    o.pinned_peer_key = a.identity.public_key;
    o.shared_socket = a.sockets[1];
    o.remote = a.link.address[0];
    TolmBudSession* raw = nullptr;
    ASSERT_EQ(tolm_bud_session_open(&o, &raw), 0);
    Session second(raw);
    a.client.reset();
    tolm_bud_session_poll(second.get());
    tolm_bud_session_poll(a.host.get());
    EXPECT_EQ(activity(b.h()), 1);
    // It can leave video again.
    ASSERT_EQ(tolm_bud_session_set_video_subscription(a.host.get(), 0), 0);
    EXPECT_EQ(activity(b.h()), 0);
}

std::vector<uint8_t> message(uint8_t kind, uint64_t generation, uint64_t request) {
    std::vector<uint8_t> m(tolm::bud::kUploadMessageSize);
    tolm::bud::encode_upload_message(kind, generation, request, m.data());
    return m;
}

TEST(BudSessionUpload, MalformedUploadMessagesAreIgnored) {
    using namespace tolm::bud;
    CleanPair p;
    ASSERT_EQ(tolm_bud_session_set_video_subscription(p.h(), 0), 0);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
    };
    const Case cases[] = {
        {"23 bytes", [](auto& m) { m.pop_back(); }},
        {"25 bytes", [](auto& m) { m.push_back(0); }},
        {"other magic", [](auto& m) { m[3] = '2'; }},
        {"reserved byte 5", [](auto& m) { m[5] = 1; }},
        {"reserved byte 6", [](auto& m) { m[6] = 1; }},
        {"reserved byte 7", [](auto& m) { m[7] = 0x80; }},
    };
    const auto host_before = counters(p.h());
    const auto client_before = counters(p.c());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = message(kUploadRequest, 0, 7);
        c.spoil(request);
        handle_upload_message(p.h(), request.data(), request.size());
        auto revoke = message(kUploadRevoke, 1, 0);
        c.spoil(revoke);
        handle_upload_message(p.c(), revoke.data(), revoke.size());
    }
    // Messages of the other role.
    for (uint8_t kind : {kUploadGrant, kUploadRevoke}) {
        const auto m = message(kind, 1, kind == kUploadGrant ? 7 : 0);
        handle_upload_message(p.h(), m.data(), m.size());
    }
    for (uint8_t kind : {kUploadRequest, kUploadAcknowledged}) {
        const auto m = message(kind, 1, kind == kUploadRequest ? 7 : 0);
        handle_upload_message(p.c(), m.data(), m.size());
    }
    // A revoke must carry request number 0.
    const auto odd_revoke = message(kUploadRevoke, 1, 9);
    handle_upload_message(p.c(), odd_revoke.data(), odd_revoke.size());
    const auto host_after = counters(p.h());
    const auto client_after = counters(p.c());
    EXPECT_EQ(host_after.upload_requests_received, host_before.upload_requests_received);
    EXPECT_EQ(host_after.upload_grants_sent, host_before.upload_grants_sent);
    EXPECT_EQ(host_after.upload_acks_received, host_before.upload_acks_received);
    EXPECT_EQ(client_after.upload_acks_sent, client_before.upload_acks_sent);
    EXPECT_EQ(client_after.upload_grants_received, client_before.upload_grants_received);
    EXPECT_EQ(client_after.upload_requests_received, client_before.upload_requests_received);
    EXPECT_EQ(host_after.upload_grants_received, host_before.upload_grants_received);
    EXPECT_EQ(host_after.upload_revokes_received, host_before.upload_revokes_received);

    // The same messages well formed are acted on.
    const auto request = message(kUploadRequest, 0, 7);
    handle_upload_message(p.h(), request.data(), request.size());
    EXPECT_EQ(counters(p.h()).upload_grants_sent, host_before.upload_grants_sent + 1);
    const auto revoke = message(kUploadRevoke, 1, 0);
    handle_upload_message(p.c(), revoke.data(), revoke.size());
    EXPECT_EQ(counters(p.c()).upload_acks_sent, client_before.upload_acks_sent + 1);
}

// A grant counts only for the request in flight, with a non-zero generation.
TEST(BudSessionUpload, GrantForAnotherRequestIsNotTaken) {
    using namespace tolm::bud;
    CleanPair p;  // the host stays subscribed: it grants nothing itself
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    offer_upload(p);
    ASSERT_TRUE(run_all({&p}, [&] { return counters(p.h()).upload_requests_received > 0; }));
    struct Case {
        const char* name;
        uint64_t generation, request;
        int activity;
    };
    const Case cases[] = {
        {"another request", 1, 2, 1},
        {"generation 0", 0, 1, 1},
        {"the request in flight", 3, 1, 0},
        {"an older generation", 2, 1, 0},  // ignored; the grant already held stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto grant = message(kUploadGrant, c.generation, c.request);
        handle_upload_message(p.c(), grant.data(), grant.size());
        EXPECT_EQ(activity(p.c()), c.activity);
    }
    // A revoke of an older generation than the grant's is ignored; the current one ends it.
    const auto old_revoke = message(kUploadRevoke, 2, 0);
    handle_upload_message(p.c(), old_revoke.data(), old_revoke.size());
    EXPECT_EQ(activity(p.c()), 0);
    const auto revoke = message(kUploadRevoke, 3, 0);
    handle_upload_message(p.c(), revoke.data(), revoke.size());
    EXPECT_EQ(activity(p.c()), 1);
}

}  // namespace
