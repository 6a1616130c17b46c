#include "integration/upnp_mapper/upnp_port_mapper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "integration/upnp_mapper/fake_gateway.h"

namespace tolm::integration {
namespace {

using testing::FakeGateway;

constexpr std::uint64_t kSecond = 1'000'000'000ull;

UpnpMapping request(std::uint16_t port = 40000, std::uint32_t lease = 3600) {
    UpnpMapping mapping;
    mapping.internal_port = port;
    mapping.external_port = port;
    mapping.lease_seconds = lease;
    mapping.description = "pellaro test";
    mapping.local_address = "127.0.0.1";
    mapping.bind_to_local_address = true;
    return mapping;
}

class UpnpPortMapperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mapper_ = std::make_unique<UpnpPortMapper>();
        mapper_->set_ssdp_daemon_socket(gateway_.ssdp_socket());
        mapper_->set_clock([this] { return clock_.load(); });
    }
    void advance(std::uint64_t ns) { clock_ += ns; }

    FakeGateway gateway_;
    std::atomic<std::uint64_t> clock_{1000 * kSecond};
    std::unique_ptr<UpnpPortMapper> mapper_;
};

TEST_F(UpnpPortMapperTest, MapsReadsBackAndRemovesItsMapping) {
    std::string error = "stale";
    ASSERT_TRUE(mapper_->map_udp(request(), error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(mapper_->status(),
              "UPnP UDP 100.128.0.7:40000 -> 40000 | SSDP devices=1 igd=yes lan=127.0.0.1 "
              "wan=100.128.0.7");
    EXPECT_EQ(mapper_->external_wan_address(), "100.128.0.7");
    EXPECT_EQ(mapper_->external_port(), 40000);
    const auto entries = gateway_.entries();
    ASSERT_EQ(entries.count(40000), 1u);
    EXPECT_EQ(entries.at(40000).client, "127.0.0.1");
    EXPECT_EQ(entries.at(40000).internal_port, "40000");
    EXPECT_EQ(entries.at(40000).description, "pellaro test");
    EXPECT_EQ(entries.at(40000).lease, "3600");

    // The same request again only refreshes; it does not rediscover.
    EXPECT_TRUE(mapper_->refresh_if_due(request(), error));
    EXPECT_EQ(gateway_.discoveries(), 1);

    mapper_->unmap();
    EXPECT_TRUE(gateway_.entries().empty());
    EXPECT_EQ(mapper_->status(), "");
    EXPECT_EQ(mapper_->external_port(), 0);
}

TEST_F(UpnpPortMapperTest, UnusableRequestsNeverReachTheGateway) {
    const struct {
        const char* name;
        void (*shape)(UpnpMapping&);
        const char* error;
    } cases[] = {
        {"TCP", [](UpnpMapping& m) { m.protocol = "TCP"; },
         "UPnP requires stable local and external UDP ports"},
        {"no internal port", [](UpnpMapping& m) { m.internal_port = 0; },
         "UPnP requires stable local and external UDP ports"},
        {"no external port", [](UpnpMapping& m) { m.external_port = 0; },
         "UPnP requires stable local and external UDP ports"},
        {"any address", [](UpnpMapping& m) { m.local_address = "0.0.0.0"; },
         "UPnP requires a local IPv4 listener address"},
        {"not an address", [](UpnpMapping& m) { m.local_address = "gateway.lan"; },
         "UPnP requires a local IPv4 listener address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpnpMapping mapping = request();
        c.shape(mapping);
        std::string error;
        EXPECT_FALSE(mapper_->map_udp(mapping, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(mapper_->status(), c.error);
        EXPECT_EQ(mapper_->external_port(), 0);
    }
    EXPECT_EQ(gateway_.discoveries(), 0);
    EXPECT_EQ(gateway_.soap_requests(), 0);
}

TEST_F(UpnpPortMapperTest, TakenPortMovesOnOnlyWhenAllowed) {
    gateway_.put(65535, {"127.0.0.9", "5000", "someone else", "1", "0"});
    UpnpMapping mapping = request(65535);
    std::string error;
    EXPECT_FALSE(mapper_->map_udp(mapping, error));
    EXPECT_EQ(error, "UPnP external UDP port is owned by another mapping");

    mapping.allow_another_external_port = true;
    ASSERT_TRUE(mapper_->map_udp(mapping, error)) << error;
    EXPECT_EQ(mapper_->external_port(), 49152);
    EXPECT_EQ(gateway_.entries().at(49152).client, "127.0.0.1");
    EXPECT_EQ(gateway_.entries().at(65535).client, "127.0.0.9");
    // A refresh keeps the moved port: the request still matches.
    advance(31 * kSecond);
    EXPECT_TRUE(mapper_->refresh_if_due(mapping, error)) << error;
    EXPECT_EQ(mapper_->external_port(), 49152);
    EXPECT_EQ(gateway_.entries().size(), 2u);
}

TEST_F(UpnpPortMapperTest, ANewRequestReplacesTheOldMapping) {
    std::string error;
    ASSERT_TRUE(mapper_->map_udp(request(40000), error)) << error;
    // Only the lease differs: the same mapping, added again with the new lease.
    ASSERT_TRUE(mapper_->map_udp(request(40000, 7200), error)) << error;
    EXPECT_EQ(gateway_.entries().at(40000).lease, "7200");
    EXPECT_EQ(gateway_.deletes(), 0);
    // Another port: the old mapping goes before the new one is made.
    ASSERT_TRUE(mapper_->refresh_if_due(request(40001), error)) << error;
    EXPECT_EQ(gateway_.deletes(), 1);
    EXPECT_EQ(gateway_.entries().count(40000), 0u);
    EXPECT_EQ(gateway_.entries().count(40001), 1u);
    // An unusable request still removes what was mapped.
    UpnpMapping tcp = request(40001);
    tcp.protocol = "TCP";
    EXPECT_FALSE(mapper_->map_udp(tcp, error));
    EXPECT_TRUE(gateway_.entries().empty());
}

TEST_F(UpnpPortMapperTest, ItsOwnEarlierMappingIsTakenOver) {
    gateway_.put(40000, {"127.0.0.1", "40000", "pellaro test", "0", "100"});
    std::string error;
    ASSERT_TRUE(mapper_->map_udp(request(), error)) << error;
    EXPECT_EQ(gateway_.entries().at(40000).enabled, "1");
    EXPECT_EQ(gateway_.adds(), 1);
}

TEST_F(UpnpPortMapperTest, GatewayWithPermanentLeasesOnly) {
    gateway_.permanent_leases_only = true;
    std::string error;
    ASSERT_TRUE(mapper_->map_udp(request(), error)) << error;
    EXPECT_EQ(gateway_.adds(), 2);
    EXPECT_EQ(gateway_.entries().at(40000).lease, "0");
    advance(30 * 24 * 3600 * kSecond);
    EXPECT_EQ(mapper_->external_port(), 40000);  // never expires
}

TEST_F(UpnpPortMapperTest, ChecksEveryThirtySecondsAndRenewsAtHalfTheLease) {
    std::string error;
    ASSERT_TRUE(mapper_->map_udp(request(), error)) << error;
    ASSERT_EQ(gateway_.adds(), 1);
    const int after_map = gateway_.soap_requests();

    advance(29 * kSecond);
    EXPECT_TRUE(mapper_->refresh_if_due(error));
    EXPECT_EQ(gateway_.soap_requests(), after_map);  // not due yet

    advance(1 * kSecond);
    EXPECT_TRUE(mapper_->refresh_if_due(error));
    EXPECT_GT(gateway_.soap_requests(), after_map);  // checked
    EXPECT_EQ(gateway_.adds(), 1);                   // but not renewed

    advance(1770 * kSecond);  // 1800 s after the add
    EXPECT_TRUE(mapper_->refresh_if_due(error));
    EXPECT_EQ(gateway_.adds(), 2);
}

TEST_F(UpnpPortMapperTest, LeaseRunsOutWithoutRefresh) {
    std::string error;
    ASSERT_TRUE(mapper_->map_udp(request(60, 60), error)) << error;
    advance(60 * kSecond);
    EXPECT_EQ(mapper_->external_port(), 0);
}

TEST_F(UpnpPortMapperTest, GatewayFailuresAreReportedInWords) {
    const struct {
        const char* name;
        void (*shape)(FakeGateway&);
        const char* error;
        bool rediscovers;
    } cases[] = {
        {"WAN down", [](FakeGateway& g) { g.connected = false; },
         "UPnP IGD found but its WAN connection is down", true},
        {"not a gateway", [](FakeGateway& g) { g.is_igd = false; },
         "no UPnP IGD answered SSDP (router UPnP off or blocked; other UPnP devices=1)", true},
        {"add refused", [](FakeGateway& g) { g.add_error = 501; },
         "UPnP AddPortMapping failed: 501", true},
        {"description cut short", [](FakeGateway& g) { g.set_readback("pellaro", ""); },
         "UPnP mapping readback did not confirm the requested mapping", true},
        {"lease not a number", [](FakeGateway& g) { g.set_readback("", "12a"); },
         "UPnP mapping readback returned an invalid lease", false},
        {"lease beyond 32 bits", [](FakeGateway& g) { g.set_readback("", "4294967296"); },
         "UPnP mapping readback returned an invalid lease", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGateway gateway;
        c.shape(gateway);
        UpnpPortMapper mapper;
        std::atomic<std::uint64_t> clock{1000 * kSecond};
        mapper.set_clock([&clock] { return clock.load(); });
        mapper.set_ssdp_daemon_socket(gateway.ssdp_socket());
        std::string error;
        EXPECT_FALSE(mapper.map_udp(request(), error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(mapper.status(), c.error);
        EXPECT_EQ(mapper.external_port(), 0);
        // The next attempt waits five seconds, then discovers again where the
        // gateway choice may be stale.
        clock += 4 * kSecond;
        EXPECT_FALSE(mapper.refresh_if_due(error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(gateway.discoveries(), 1);
        clock += 1 * kSecond;
        EXPECT_FALSE(mapper.refresh_if_due(error));
        EXPECT_EQ(gateway.discoveries(), c.rediscovers ? 2 : 1);
    }
}

TEST_F(UpnpPortMapperTest, WideLeaseIsAccepted) {
    gateway_.set_readback("", "4294967295");
    std::string error;
    EXPECT_TRUE(mapper_->map_udp(request(), error)) << error;
}

TEST_F(UpnpPortMapperTest, ReservedWanAddressStillMaps) {
    gateway_.set_wan_address("10.0.0.2");
    std::string error;
    ASSERT_TRUE(mapper_->map_udp(request(), error)) << error;
    EXPECT_EQ(mapper_->external_wan_address(), "10.0.0.2");
}

TEST_F(UpnpPortMapperTest, LocalAddressWithoutBindingIsOnlyAPreference) {
    UpnpMapping mapping = request();
    mapping.bind_to_local_address = false;
    std::string error;
    ASSERT_TRUE(mapper_->map_udp(mapping, error)) << error;
    EXPECT_EQ(mapper_->external_port(), 40000);
}

TEST_F(UpnpPortMapperTest, StopCancelsAndTheLastRemovalStillHappens) {
    std::string error;
    ASSERT_TRUE(mapper_->map_udp(request(), error)) << error;
    mapper_->request_stop();
    EXPECT_FALSE(mapper_->map_udp(request(), error));
    EXPECT_EQ(error, "UPnP operation cancelled");
    EXPECT_FALSE(mapper_->refresh_if_due(error));
    EXPECT_EQ(error, "UPnP operation cancelled");
    mapper_.reset();
    EXPECT_TRUE(gateway_.entries().empty());
    EXPECT_EQ(gateway_.deletes(), 1);
}

TEST_F(UpnpPortMapperTest, StopFromAnotherThreadEndsABlockedExchange) {
    gateway_.hang_on_add = true;
    std::thread stopper([this] {
        while (!gateway_.add_in_progress())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        mapper_->request_stop();
    });
    std::string error;
    EXPECT_FALSE(mapper_->map_udp(request(), error));
    stopper.join();
    EXPECT_EQ(error, "UPnP operation cancelled");
    mapper_->reset_stop();
    gateway_.hang_on_add = false;
    EXPECT_TRUE(mapper_->map_udp(request(), error)) << error;
}

TEST(UpnpDefaultRouteTest, IsEmptyOrAUsableAddress) {
    const std::string address = upnp_default_ipv4_route_address();
    if (address.empty()) GTEST_SKIP() << "no IPv4 default route on this machine";
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1);
    EXPECT_NE(address, "0.0.0.0");
}

}  // namespace
}  // namespace tolm::integration
