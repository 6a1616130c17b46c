#include "host/service/enterprise_relays.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/backend/fake_signaling_channel.h"
#include "host/service/fake_owned_transports.h"
#include "transport/hub/hub_test_support.h"
#include "transport/stun/coturn_server.h"
#include "transport/turn/relay_test_backend.h"

namespace tolm::host {
namespace {

using Clock = std::chrono::steady_clock;
using testing::base64url;

SessionPermissions full() {
    SessionPermissions p;
    p.valid = p.input = p.audio = true;
    return p;
}

// A relay worker over a fake host-owned list and a real binding cache; the
// carrier is scripted unless a test opens a real one.
class EnterpriseRelaysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SessionBindingCacheHooks cache_hooks;
        cache_hooks.owned = &owned;
        cache_hooks.now = [this] { return Clock::now() + clock_offset.load(); };
        cache = std::make_unique<SessionBindingCache>(cache_hooks);
        binding_text = testing::random_binding_text(&binding_id);
        testing::random_binding_text(&secret);
        cache->authorize_bud_session_binding(binding_id.data(), secret.data(), full(), {},
                                             Clock::now() + std::chrono::hours(1));
    }
    void TearDown() override { relays.reset(); }

    EnterpriseRelayHooks hooks() {
        EnterpriseRelayHooks h;
        h.owned = &owned;
        h.bindings = cache.get();
        h.stopping = [this] { return stopping.load(); };
        h.session_port = [this](std::uint32_t index) -> std::uint16_t {
            return base_port == 0 ? 0 : static_cast<std::uint16_t>(base_port + index - 1);
        };
        h.direct_session_active = [this](std::uint32_t) { return direct_active.load(); };
        h.install_exchanges = [this] { ++installs; };
        h.open_carrier = [this](const integration::EnterpriseRelayRequest&, std::uint16_t,
                                const std::function<bool()>&, TolmBudSocket**, std::string& error) {
            ++carriers;
            error = "no relay in this test";
            return false;
        };
        return h;
    }

    integration::EnterpriseRelayRequest request(std::uint64_t index = 1) {
        integration::EnterpriseRelayRequest r;
        r.role = "host";
        r.session_token = "session-token";
        r.session_binding = binding_text;
        r.access_token = "access-token";
        r.connection_index = index;
        return r;
    }

    testing::FakeOwnedTransports owned;
    std::unique_ptr<SessionBindingCache> cache;
    std::unique_ptr<EnterpriseRelays> relays;
    BindingBytes binding_id{}, secret{};
    std::string binding_text;
    std::atomic<Clock::duration> clock_offset{Clock::duration::zero()};
    std::atomic<bool> stopping{false};
    std::atomic<bool> direct_active{false};
    std::uint16_t base_port = 47000;
    std::atomic<int> installs{0};
    std::atomic<int> carriers{0};
};

TEST_F(EnterpriseRelaysTest, QueueAcceptsOnlyUsableRequestsOnce) {
    auto h = hooks();
    int starts = 0;
    h.start_thread = [&](std::function<void()>) {
        ++starts;
        return std::thread();  // no worker: the queue stays as enqueued
    };
    relays = std::make_unique<EnterpriseRelays>(h);
    const struct {
        const char* name;
        void (*shape)(integration::EnterpriseRelayRequest&);
    } ignored[] = {
        {"client role", [](integration::EnterpriseRelayRequest& r) { r.role = "client"; }},
        {"index 0", [](integration::EnterpriseRelayRequest& r) { r.connection_index = 0; }},
        {"index 9", [](integration::EnterpriseRelayRequest& r) { r.connection_index = 9; }},
        {"no binding", [](integration::EnterpriseRelayRequest& r) { r.session_binding.clear(); }},
        {"no token", [](integration::EnterpriseRelayRequest& r) { r.session_token.clear(); }},
    };
    for (const auto& row : ignored) {
        auto r = request();
        row.shape(r);
        relays->enqueue_enterprise_relay_request(r);
        EXPECT_EQ(relays->queued(), 0u) << row.name;
    }
    EXPECT_EQ(installs.load(), 0);

    relays->enqueue_enterprise_relay_request(request(8));
    relays->enqueue_enterprise_relay_request(request(2));  // same binding: ignored
    EXPECT_EQ(relays->queued(), 1u);
    EXPECT_EQ(installs.load(), 1);  // before the first request is worked on
    for (int i = 0; i < 40; ++i) {
        auto r = request();
        r.session_binding = "binding-" + std::to_string(i);
        relays->enqueue_enterprise_relay_request(r);
    }
    EXPECT_EQ(relays->queued(), kMaxQueuedRelayRequests);
    EXPECT_EQ(installs.load(), 1);

    stopping = true;
    relays->stop_enterprise_relay_worker();
    EXPECT_EQ(relays->queued(), 0u);
    auto r = request();
    r.session_binding = "after-stop";
    relays->enqueue_enterprise_relay_request(r);
    EXPECT_EQ(relays->queued(), 0u);  // the host is stopping
    EXPECT_GT(starts, 0);
}

TEST_F(EnterpriseRelaysTest, ThreadCreationFailureDropsTheQueue) {
    auto h = hooks();
    bool fail = true;
    h.start_thread = [&](std::function<void()> body) -> std::thread {
        if (fail)
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    relays = std::make_unique<EnterpriseRelays>(h);
    relays->enqueue_enterprise_relay_request(request());
    EXPECT_EQ(relays->queued(), 0u);
    EXPECT_FALSE(relays->worker_running());

    fail = false;  // the next request tries again
    relays->enqueue_enterprise_relay_request(request());
    EXPECT_TRUE(relays->worker_running());
    for (int i = 0; i < 2000 && carriers.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(carriers.load(), 1);  // worked on, and failed at the scripted carrier
    relays->stop_enterprise_relay_worker();
    EXPECT_FALSE(relays->worker_running());
}

TEST_F(EnterpriseRelaysTest, AttemptsThatFailBeforeAnyCarrier) {
    relays = std::make_unique<EnterpriseRelays>(hooks());
    const struct {
        const char* name;
        std::function<void(integration::EnterpriseRelayRequest&, std::uint64_t&)> shape;
    } rows[] = {
        {"binding id not base64url of 32 bytes",
         [](auto& r, auto&) { r.session_binding = "not-a-binding"; }},
        {"binding id with padding bits set",
         [](auto& r, auto&) { r.session_binding.back() = 'B'; }},
        {"host stopping", [this](auto&, auto&) { stopping = true; }},
        {"queued before a restart (older generation)",
         [this](auto&, auto& generation) {
             owned.tear_down();
             generation = 0;
         }},
        {"no session port", [this](auto&, auto&) { base_port = 0; }},
        {"a direct session holds the slot", [this](auto&, auto&) { direct_active = true; }},
        {"binding revoked",
         [this](auto&, auto&) { cache->revoke_bud_session_binding(binding_id.data(), true); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = request();
        std::uint64_t generation = 0;
        {
            auto lock = owned.lock();
            generation = owned.generation();
        }
        row.shape(r, generation);
        EXPECT_FALSE(relays->start_enterprise_relay_for_session(r, generation));
        EXPECT_EQ(carriers.load(), 0);
        stopping = false;
        direct_active = false;
        base_port = 47000;
    }
    // With everything in order the scripted carrier is asked, and fails.
    std::uint64_t generation = 0;
    {
        auto lock = owned.lock();
        generation = owned.generation();
    }
    cache->authorize_bud_session_binding(binding_id.data(), secret.data(), full(), {},
                                         Clock::now() + std::chrono::hours(1));
    EXPECT_FALSE(relays->start_enterprise_relay_for_session(request(), generation));
    EXPECT_EQ(carriers.load(), 1);
}

// The whole road through coturn on loopback: the relay request builds the
// relay transport, a client attaches through it, and when the binding's lease
// stops allowing the relay the worker retires it with close reason 3.
TEST_F(EnterpriseRelaysTest, RelayThroughCoturnServesAClientUntilItsLeaseEnds) {
    test::CoturnServer server;
    if (!server.running()) GTEST_SKIP() << "coturn: " << server.why();
    test::Routing routing(server.port());
    test::FakeBackend backend({std::string("turn:") + test::kTestTurnHost + ":3478?transport=udp"});
    base_port = test::free_loopback_port();
    ASSERT_NE(base_port, 0);

    test::Identity identity;
    test::Recorder host_side;
    test::Recorder client_side;
    auto h = hooks();
    h.open_carrier = {};  // the real carrier
    h.install_exchanges = [&] {
        ++installs;
        integration::set_enterprise_relay_exchanges(backend.exchanges());
    };
    std::atomic<int> recorded{0};
    h.make_context = [&](std::uint32_t, std::uint16_t) {
        RelayTransportContext context;
        context.owner = RelayContextOwner(&host_side, [](void*) {});  // the test owns it
        context.config.context = &host_side;
        context.config.identity = reinterpret_cast<const std::uint8_t*>(&identity.key);
        context.peer_callbacks = test::Recorder::callbacks();
        context.record = [&](TolmBudTransport*, TolmQuicSession*) { ++recorded; };
        return context;
    };
    relays = std::make_unique<EnterpriseRelays>(h);
    const std::uint32_t index = 3;
    relays->enqueue_enterprise_relay_request(request(index));

    // The client's side of the same session, as the client program does it.
    TolmBudSocket* client_carrier = nullptr;
    TolmBudEndpoint host_relayed{};
    std::string client_error;
    ASSERT_TRUE(integration::open_enterprise_relay_carrier(
        test::request_for("client"), 0, nullptr, &client_carrier, &host_relayed, &client_error))
        << client_error;
    // The client transport's hub takes a reference of its own.
    const std::unique_ptr<TolmBudSocket, decltype(&tolm_bud_socket_close)> carrier_owner(
        client_carrier, &tolm_bud_socket_close);
    ASSERT_TRUE(host_side.wait([&] { return owned.relay_count() == 1; }));
    EXPECT_EQ(installs.load(), 1);
    EXPECT_EQ(recorded.load(), 1);

    TolmBudTransportConfig c{};
    c.context = &client_side;
    c.pinned_peer_key = identity.key.public_key;
    c.hub_socket = client_carrier;
    c.binding_id = binding_id.data();
    c.binding_key = secret.data();
    const TolmBudTransportPeerCallbacks callbacks = test::Recorder::callbacks();
    TolmBudTransport* raw_client = nullptr;
    ASSERT_EQ(tolm_bud_transport_create_with_peer_callbacks(&c, &callbacks, &raw_client), 0);
    test::Transport client(raw_client);
    const std::string host_text = integration::enterprise_relay_endpoint_host(host_relayed);
    ASSERT_EQ(tolm_bud_transport_callbacks(client.get())
                  .connect(client.get(), host_text.c_str(),
                           integration::enterprise_relay_endpoint_port(host_relayed), 0, nullptr),
              0);
    ASSERT_TRUE(host_side.wait([&] { return !host_side.connected.empty(); }));
    EXPECT_EQ(host_side.connected[0].first, index);
    ASSERT_TRUE(client_side.wait([&] { return !client_side.connected.empty(); }));

    // The lease runs out: the next worker cycle retires the relay.
    clock_offset = std::chrono::hours(2);
    ASSERT_TRUE(client_side.wait([&] { return !client_side.closed.empty(); }));
    EXPECT_EQ(client_side.closed[0].reason, TOLM_BUD_CLOSE_PEER_REASON_3);
    EXPECT_TRUE(host_side.wait([&] { return owned.relay_count() == 0; }));
    relays->stop_enterprise_relay_worker();
}

}  // namespace
}  // namespace tolm::host
