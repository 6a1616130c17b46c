#include "integration/transport_runtime/bud_runtime_adapter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>

#include "transport/video/video_header.h"

namespace tolm::integration {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A transport session that records what it is given and hands out what the test
// queued.
class FakeSession final : public BudRuntimeSession {
  public:
    std::atomic<bool> ready{true};
    std::atomic<int> control_refusals{0};  // control sends refused before one is taken
    std::atomic<bool> block_receive{false};
    std::uint16_t port = 40123;
    int port_status = 0;
    BudRuntimeSessionStats counters;

    int local_port(std::uint16_t* out) override {
        *out = port;
        return port_status;
    }
    int poll() override {
        ++polls;
        return 0;
    }
    bool is_ready() override { return ready.load(); }
    int send(BudRuntimeChannel channel, const std::uint8_t* data, std::uint64_t size) override {
        if (channel == BudRuntimeChannel::kControl && control_refusals.load() > 0) {
            --control_refusals;
            return -4;
        }
        std::lock_guard lock(mutex);
        sent.emplace_back(channel, Bytes(data, data + size));
        changed.notify_all();
        return 0;
    }
    int receive(BudRuntimeChannel channel, std::uint8_t* buffer, std::uint64_t capacity,
                std::uint64_t* size) override {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !block_receive.load(); });
        auto& queue = inbox[channel];
        if (queue.empty() || queue.front().size() > capacity) return -6;
        std::copy(queue.front().begin(), queue.front().end(), buffer);
        *size = queue.front().size();
        queue.pop_front();
        return 0;
    }
    int send_video_parts(const TolmQuicVideoDatagramPart* parts, std::uint32_t count) override {
        std::lock_guard lock(mutex);
        batches.emplace_back(parts, parts + count);
        return 0;
    }
    int wait_readable(std::uint32_t timeout_ms) override { return static_cast<int>(timeout_ms); }
    void interrupt_wait() override { ++interrupts; }
    int stats(BudRuntimeSessionStats* out) override {
        *out = counters;
        return 0;
    }
    int bulk_feedback(BudBulkFeedback* out) override {
        out->window = 64;
        return 0;
    }

    void release_receive() {
        block_receive = false;
        std::lock_guard lock(mutex);
        changed.notify_all();
    }
    std::vector<std::pair<BudRuntimeChannel, Bytes>> sent_copy() {
        std::lock_guard lock(mutex);
        return sent;
    }
    // Waits (bounded) until `count` payloads were sent; the adapter's owner thread
    // sends them on its own time.
    bool wait_sent(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return sent.size() >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<BudRuntimeChannel, Bytes>> sent;
    std::map<BudRuntimeChannel, std::deque<Bytes>> inbox;
    std::vector<std::vector<TolmQuicVideoDatagramPart>> batches;
    std::atomic<int> polls{0};
    std::atomic<int> interrupts{0};
};

// Hands out prepared sessions and remembers how it was asked.
struct FakeOpener {
    std::deque<std::shared_ptr<FakeSession>> sessions;
    std::vector<BudRuntimeOpen> calls;
    std::vector<TolmBudEndpoint> remotes;
    std::vector<std::string> binds;  // the texts live only during the call
    int status = 0;

    BudRuntimeOpener opener() {
        return [this](const BudRuntimeOpen& options, std::shared_ptr<BudRuntimeSession>& out) {
            calls.push_back(options);
            binds.push_back(options.bind_address != nullptr ? options.bind_address : "(any)");
            if (options.remote != nullptr) remotes.push_back(*options.remote);
            if (status != 0 || sessions.empty()) return status != 0 ? status : -5;
            out = sessions.front();
            sessions.pop_front();
            return 0;
        };
    }
    std::shared_ptr<FakeSession> add() {
        sessions.push_back(std::make_shared<FakeSession>());
        return sessions.back();
    }
};

const std::uint8_t kPeerKey[32] = {7, 7, 7};

TolmBudIdentity identity() {
    TolmBudIdentity id{};
    id.public_key[0] = 1;
    return id;
}

class OwnerSwitch {
  public:
    explicit OwnerSwitch(bool on) {
        if (on) {
            setenv("TOLM_BUD_USE_SEND_OWNER", "1", 1);
        } else {
            unsetenv("TOLM_BUD_USE_SEND_OWNER");
        }
    }
    ~OwnerSwitch() { unsetenv("TOLM_BUD_USE_SEND_OWNER"); }
};

std::unique_ptr<BudRuntimeAdapter> responder(FakeOpener& opener, bool owner) {
    OwnerSwitch env(owner);
    auto adapter = std::make_unique<BudRuntimeAdapter>(opener.opener());
    adapter->set_role(BudRuntimeAdapter::Role::kResponder);
    adapter->set_identity(identity());
    return adapter;
}

TEST(BudRuntimeAdapterTest, OpeningNeedsWhatTheRoleRequires) {
    FakeOpener opener;
    BudRuntimeAdapter fresh(opener.opener());
    std::string error;
    EXPECT_FALSE(fresh.open_udp_ipv4("", 5000, true, error));
    EXPECT_EQ(error, "BudRuntimeAdapter: initiator requires peer fingerprint before open");
    EXPECT_EQ(fresh.local_port(), 0);

    BudRuntimeAdapter no_identity(opener.opener());
    no_identity.set_role(BudRuntimeAdapter::Role::kResponder);
    EXPECT_FALSE(no_identity.open_udp_ipv4("", 5000, true, error));
    EXPECT_EQ(error, "BudRuntimeAdapter: responder requires identity before open");
    EXPECT_TRUE(opener.calls.empty());

    auto adapter = responder(opener, false);
    EXPECT_FALSE(adapter->open_udp_ipv4("", 5000, true, error));
    EXPECT_EQ(error, "BudRuntimeAdapter: session open failed");

    opener.add()->port_status = -5;
    EXPECT_FALSE(adapter->open_udp_ipv4("", 5000, true, error));
    EXPECT_EQ(error, "BudRuntimeAdapter: local-port query failed");
    EXPECT_EQ(adapter->local_port(), 0);
    EXPECT_EQ(adapter->send(TOLM_BUD_LANE_CONTROL, kPeerKey, 4), -1);  // no session kept

    opener.add();
    ASSERT_TRUE(adapter->open_udp_ipv4("127.0.0.1", 5000, true, error)) << error;
    EXPECT_EQ(adapter->local_port(), 40123);
    const BudRuntimeOpen& call = opener.calls.back();
    EXPECT_TRUE(call.responder);
    EXPECT_EQ(call.port, 5000);
    EXPECT_EQ(opener.binds.back(), "127.0.0.1");
    EXPECT_NE(call.identity, nullptr);
    EXPECT_EQ(call.remote, nullptr);
}

TEST(BudRuntimeAdapterTest, InitiatorOpensItsSessionWhenThePeerIsKnown) {
    FakeOpener opener;
    BudRuntimeAdapter adapter(opener.opener());
    adapter.set_peer_public_key(kPeerKey);
    std::string error;
    ASSERT_TRUE(adapter.open_udp_ipv4("", 5001, true, error)) << error;
    EXPECT_EQ(adapter.local_port(), 5001);
    EXPECT_TRUE(opener.calls.empty());
    EXPECT_FALSE(adapter.remote_configured());

    EXPECT_FALSE(adapter.set_remote_ipv4("not an address", 6000, error));
    EXPECT_EQ(error, "BudRuntimeAdapter: endpoint resolve failed");
    EXPECT_FALSE(adapter.set_remote_ipv4("127.0.0.1", 6000, error));
    EXPECT_EQ(error, "BudRuntimeAdapter: initiator session open failed");

    opener.add()->port = 5001;
    ASSERT_TRUE(adapter.set_remote_ipv4("127.0.0.1", 6000, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_TRUE(adapter.remote_configured());
    const BudRuntimeOpen& call = opener.calls.back();
    EXPECT_FALSE(call.responder);
    EXPECT_EQ(call.port, 5001);
    EXPECT_EQ(opener.binds.back(), "(any)");
    ASSERT_NE(call.peer_public_key, nullptr);
    EXPECT_EQ(opener.remotes.back().port, htons(6000));

    adapter.close();
    EXPECT_FALSE(adapter.remote_configured());
    EXPECT_EQ(adapter.local_port(), 0);
}

TEST(BudRuntimeAdapterTest, ResponderKeepsItsSessionWhenThePeerAddressIsBad) {
    FakeOpener opener;
    auto session = opener.add();
    auto adapter = responder(opener, false);
    std::string error;
    ASSERT_TRUE(adapter->open_udp_ipv4("", 0, true, error));
    EXPECT_FALSE(adapter->set_remote_ipv4("300.1.1.1", 6000, error));
    EXPECT_EQ(error, "BudRuntimeAdapter: endpoint resolve failed");
    const Bytes control = {9, 9, 9, 9};
    EXPECT_EQ(adapter->send(TOLM_BUD_LANE_CONTROL, control.data(), control.size()), 0);
    EXPECT_TRUE(adapter->set_remote_ipv4("127.0.0.1", 6000, error));
    EXPECT_EQ(opener.calls.size(), 1u);  // the listening session stays
}

TEST(BudRuntimeAdapterTest, DirectSendsGoToTheirLane) {
    FakeOpener opener;
    auto session = opener.add();
    auto adapter = responder(opener, false);
    const Bytes input_datagram = {3, 0, 0, 1};  // classed as realtime input
    const Bytes other = {0x55, 1, 2, 3};
    const Bytes large(1230, 4);
    const struct {
        std::uint32_t lane;
        const Bytes* data;
        int status;
        BudRuntimeChannel channel;
    } cases[] = {
        {TOLM_BUD_LANE_INPUT, &input_datagram, 0, BudRuntimeChannel::kInputRealtime},
        {TOLM_BUD_LANE_INPUT, &other, 0, BudRuntimeChannel::kInputReliable},
        {TOLM_BUD_LANE_CONTROL, &other, 0, BudRuntimeChannel::kControl},
        {TOLM_BUD_LANE_AUDIO, &large, 0, BudRuntimeChannel::kAudio},
        {TOLM_BUD_LANE_VIDEO, &other, 0, BudRuntimeChannel::kVideo},
        {TOLM_BUD_LANE_BULK, &other, 0, BudRuntimeChannel::kBulk},
        {6, &other, -1, BudRuntimeChannel::kBulk},
    };
    EXPECT_EQ(adapter->send(TOLM_BUD_LANE_CONTROL, other.data(), other.size()), -1);  // closed
    std::string error;
    ASSERT_TRUE(adapter->open_udp_ipv4("", 0, true, error));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lane);
        const auto before = session->sent_copy().size();
        EXPECT_EQ(adapter->send(c.lane, c.data->data(), c.data->size()), c.status);
        const auto sent = session->sent_copy();
        if (c.status != 0) {
            EXPECT_EQ(sent.size(), before);
            continue;
        }
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().first, c.channel);
        EXPECT_EQ(sent.back().second, *c.data);
    }
    session->ready = false;
    EXPECT_EQ(adapter->send(TOLM_BUD_LANE_CONTROL, other.data(), other.size()), -6);
}

TEST(BudRuntimeAdapterTest, ReceiveTakesLanesInPriorityOrder) {
    FakeOpener opener;
    auto session = opener.add();
    auto adapter = responder(opener, false);
    std::uint8_t buffer[64];
    std::uint64_t size = 99;
    std::uint32_t lane = 99;
    EXPECT_EQ(adapter->receive(buffer, sizeof(buffer), &size, &lane), -1);
    std::string error;
    ASSERT_TRUE(adapter->open_udp_ipv4("", 0, true, error));
    session->inbox[BudRuntimeChannel::kBulk].push_back({5});
    session->inbox[BudRuntimeChannel::kVideo].push_back({4});
    session->inbox[BudRuntimeChannel::kControl].push_back({2});
    session->inbox[BudRuntimeChannel::kInputReliable].push_back({1, 1});
    session->inbox[BudRuntimeChannel::kInputRealtime].push_back({1});
    const std::pair<std::uint32_t, Bytes> expected[] = {
        {1, {1}}, {1, {1, 1}}, {2, {2}}, {4, {4}}, {5, {5}}};
    for (const auto& [want_lane, want] : expected) {
        ASSERT_EQ(adapter->receive(buffer, sizeof(buffer), &size, &lane), 0);
        EXPECT_EQ(lane, want_lane);
        EXPECT_EQ(Bytes(buffer, buffer + size), want);
    }
    EXPECT_EQ(adapter->receive_ordered(buffer, sizeof(buffer), &size, &lane), -6);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(lane, 0u);
    EXPECT_GE(session->polls.load(), 1);
    session->ready = false;
    EXPECT_EQ(adapter->receive(buffer, sizeof(buffer), &size, &lane), -6);
}

TEST(BudRuntimeAdapterTest, StatisticsFeedbackAndWaits) {
    FakeOpener opener;
    auto session = opener.add();
    session->counters.packets_sent[0] = 1;
    session->counters.packets_sent[1] = 2;
    session->counters.packets_sent[2] = 3;
    session->counters.packets_sent[3] = 4;
    session->counters.packets_sent[4] = 5;
    session->counters.packets_sent[5] = 6;
    session->counters.packets_received[1] = 10;
    session->counters.packets_received[5] = 20;
    session->counters.bytes_sent = 1000;
    session->counters.bytes_received = 2000;
    session->counters.packet_type_bytes[2] = 7;
    session->counters.packet_type_bytes[3] = 8;
    auto adapter = responder(opener, false);
    TolmBudPacketEngineStats stats{};
    stats.oversize = 5;
    EXPECT_FALSE(adapter->stats(&stats));
    EXPECT_EQ(stats.oversize, 0u);
    EXPECT_EQ(adapter->wait_for_recv(10), -6);
    std::string error;
    ASSERT_TRUE(adapter->open_udp_ipv4("", 0, true, error));
    ASSERT_TRUE(adapter->stats(&stats));
    EXPECT_EQ(stats.packets_sent, 21u);
    EXPECT_EQ(stats.packets_received, 30u);
    EXPECT_EQ(stats.lane_packets_sent[0], 3u);
    EXPECT_EQ(stats.lane_packets_sent[4], 6u);
    EXPECT_EQ(stats.lane_packets_received[0], 10u);
    EXPECT_EQ(stats.lane_packets_received[4], 20u);
    EXPECT_EQ(stats.bytes_sent, 1000u);
    EXPECT_EQ(stats.bytes_received, 2000u);
    EXPECT_EQ(stats.lane_bytes_sent[2], 15u);

    TolmBudAckMetadata meta{};
    meta.valid = 1;
    meta.received = 3;
    EXPECT_FALSE(adapter->ack_metadata(&meta));
    EXPECT_EQ(meta.valid, 0);
    EXPECT_EQ(meta.received, 0u);

    BudBulkFeedback feedback;
    EXPECT_TRUE(adapter->bulk_feedback(&feedback));
    EXPECT_EQ(feedback.window, 64u);
    EXPECT_EQ(adapter->wait_for_recv(10), 10);
    adapter->interrupt_recv_wait();
    EXPECT_EQ(session->interrupts.load(), 1);
}

TolmQuicVideoDatagramPart part(const TolmVideoHeader& header, const Bytes& payload,
                               std::uint32_t deadline_us) {
    TolmQuicVideoDatagramPart p{};
    p.header = &header;
    p.payload = payload.data();
    p.payload_length = payload.size();
    p.delivery_budget_us = deadline_us;
    return p;
}

TEST(BudRuntimeAdapterTest, VideoBatchesAreBoundedAndKeepTheirDeadlines) {
    FakeOpener opener;
    auto session = opener.add();
    auto adapter = responder(opener, false);
    std::string error;
    ASSERT_TRUE(adapter->open_udp_ipv4("", 0, true, error));
    TolmVideoHeader header{};
    const Bytes payload(100, 1);
    std::vector<TolmQuicVideoDatagramPart> parts(65, part(header, payload, 0));
    EXPECT_EQ(adapter->send_video_datagram_parts_batch(parts.data(), 65), -1);
    EXPECT_EQ(adapter->send_video_datagram_parts_batch(parts.data(), 0), -1);
    EXPECT_EQ(adapter->send_video_datagram_parts_batch(nullptr, 1), -1);
    ASSERT_EQ(adapter->send_video_datagram_parts_batch(parts.data(), 64), 0);
    ASSERT_EQ(session->batches.size(), 1u);
    EXPECT_EQ(session->batches[0].size(), 64u);

    // A deadline shrinks by the time spent; a long one survives.
    parts[0] = part(header, payload, 60'000'000);
    ASSERT_EQ(adapter->send_video_datagram_parts_batch(parts.data(), 1), 0);
    EXPECT_LE(session->batches.back()[0].delivery_budget_us, 60'000'000u);
    EXPECT_GT(session->batches.back()[0].delivery_budget_us, 0u);

    // While the adapter is busy past the deadline, nothing is sent.
    session->block_receive = true;
    std::thread reader([&] {
        std::uint8_t buffer[8];
        std::uint64_t size = 0;
        std::uint32_t lane = 0;
        adapter->receive(buffer, sizeof(buffer), &size, &lane);
    });
    while (session->polls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    parts[0] = part(header, payload, 2000);
    EXPECT_EQ(adapter->send_video_datagram_parts_batch(parts.data(), 1), -4);
    session->release_receive();
    reader.join();
    EXPECT_EQ(session->batches.size(), 2u);
}

TEST(BudRuntimeAdapterTest, SendOwnerCarriesMediaAndReliableData) {
    FakeOpener opener;
    auto session = opener.add();
    auto adapter = responder(opener, true);
    const Bytes audio = {2, 0, 0, 1};
    const Bytes control = {4, 0, 0, 2};
    const Bytes large(1230, 4);
    EXPECT_EQ(adapter->send(TOLM_BUD_LANE_CONTROL, control.data(), control.size()), -6);
    EXPECT_EQ(adapter->send(TOLM_BUD_LANE_AUDIO, audio.data(), audio.size()), -4);
    std::string error;
    ASSERT_TRUE(adapter->open_udp_ipv4("", 0, true, error));
    ASSERT_TRUE(adapter->send_owner_running());
    EXPECT_EQ(adapter->send(TOLM_BUD_LANE_AUDIO, large.data(), large.size()), -4);
    EXPECT_EQ(adapter->send(TOLM_BUD_LANE_CONTROL, nullptr, 0), -1);
    EXPECT_EQ(adapter->send(TOLM_BUD_LANE_AUDIO, audio.data(), audio.size()), 0);
    EXPECT_EQ(adapter->send(TOLM_BUD_LANE_CONTROL, control.data(), control.size()), 0);
    EXPECT_EQ(adapter->send(TOLM_BUD_LANE_BULK, control.data(), control.size()), 0);
    TolmVideoHeader header{};
    const Bytes payload(100, 1);
    TolmQuicVideoDatagramPart parts[2] = {part(header, payload, 0), part(header, payload, 5000)};
    EXPECT_EQ(adapter->send_video_datagram_parts_batch(parts, 2), -6);  // a deadline
    EXPECT_EQ(adapter->send_video_datagram_parts_batch(parts, 1), 0);
    ASSERT_TRUE(session->wait_sent(4));
    std::map<BudRuntimeChannel, int> seen;
    for (const auto& [channel, bytes] : session->sent_copy()) ++seen[channel];
    EXPECT_EQ(seen[BudRuntimeChannel::kAudio], 1);
    EXPECT_EQ(seen[BudRuntimeChannel::kControl], 1);
    EXPECT_EQ(seen[BudRuntimeChannel::kBulk], 1);
    EXPECT_EQ(seen[BudRuntimeChannel::kVideo], 1);
    adapter->close();
    EXPECT_FALSE(adapter->send_owner_running());
    EXPECT_EQ(adapter->send(TOLM_BUD_LANE_CONTROL, control.data(), control.size()), -6);
}

TEST(BudRuntimeAdapterTest, AReliableItemWaitsAtTheHeadWhileTheWindowIsFull) {
    FakeOpener opener;
    auto session = opener.add();
    session->control_refusals = 3;
    auto adapter = responder(opener, true);
    std::string error;
    ASSERT_TRUE(adapter->open_udp_ipv4("", 0, true, error));
    const Bytes first = {4, 0, 0, 1}, second = {4, 0, 0, 2};
    ASSERT_EQ(adapter->send(TOLM_BUD_LANE_CONTROL, first.data(), first.size()), 0);
    ASSERT_EQ(adapter->send(TOLM_BUD_LANE_CONTROL, second.data(), second.size()), 0);
    // Receiving polls the session and wakes the owner to try again.
    std::uint8_t buffer[8];
    std::uint64_t size = 0;
    std::uint32_t lane = 0;
    for (int i = 0; i < 200'000 && session->sent_copy().size() < 2; ++i) {
        adapter->receive(buffer, sizeof(buffer), &size, &lane);
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    const auto sent = session->sent_copy();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].second, first);
    EXPECT_EQ(sent[1].second, second);
}

TEST(BudRuntimeAdapterTest, ItemsQueuedForAnOldSessionAreDropped) {
    FakeOpener opener;
    auto old_session = opener.add();
    old_session->ready = false;
    auto new_session = opener.add();
    auto adapter = responder(opener, true);
    std::string error;
    ASSERT_TRUE(adapter->open_udp_ipv4("", 0, true, error));
    const Bytes stale = {4, 0, 0, 1}, fresh = {4, 0, 0, 2};
    ASSERT_EQ(adapter->send(TOLM_BUD_LANE_CONTROL, stale.data(), stale.size()), 0);
    ASSERT_TRUE(adapter->open_udp_ipv4("", 0, true, error));
    ASSERT_EQ(adapter->send(TOLM_BUD_LANE_CONTROL, fresh.data(), fresh.size()), 0);
    ASSERT_TRUE(new_session->wait_sent(1));
    adapter->close();
    const auto sent = new_session->sent_copy();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second, fresh);
    EXPECT_TRUE(old_session->sent_copy().empty());
}

TEST(BudRuntimeAdapterTest, ManyProducersKeepTheirOwnOrder) {
    FakeOpener opener;
    auto session = opener.add();
    auto adapter = responder(opener, true);
    std::string error;
    ASSERT_TRUE(adapter->open_udp_ipv4("", 0, true, error));
    constexpr int kThreads = 4, kEach = 300;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const Bytes payload = {4, static_cast<std::uint8_t>(t),
                                       static_cast<std::uint8_t>(i >> 8),
                                       static_cast<std::uint8_t>(i)};
                const std::uint32_t lane = i % 2 == 0 ? TOLM_BUD_LANE_BULK : TOLM_BUD_LANE_AUDIO;
                int attempts = 0;
                while (adapter->send(lane, payload.data(), payload.size()) != 0 &&
                       ++attempts < 100'000) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& p : producers) p.join();
    ASSERT_TRUE(session->wait_sent(kThreads * kEach));
    std::map<std::pair<BudRuntimeChannel, int>, int> last;
    for (const auto& [channel, bytes] : session->sent_copy()) {
        const int index = bytes[2] << 8 | bytes[3];
        auto key = std::make_pair(channel, static_cast<int>(bytes[1]));
        auto it = last.find(key);
        if (it != last.end()) {
            EXPECT_GT(index, it->second);
        }
        last[key] = index;
    }
}

// The real transport session on loopback: a responder and an initiator adapter
// complete the handshake and carry a control message.
TEST(BudRuntimeAdapterTest, RealSessionsTalkOverLoopback) {
    OwnerSwitch env(false);
    TolmBudIdentity host{};
    ASSERT_EQ(tolm_bud_identity_generate(&host), 0);
    BudRuntimeAdapter listener;
    listener.set_role(BudRuntimeAdapter::Role::kResponder);
    listener.set_identity(host);
    std::string error;
    ASSERT_TRUE(listener.open_udp_ipv4("127.0.0.1", 0, true, error)) << error;
    ASSERT_NE(listener.local_port(), 0);

    BudRuntimeAdapter caller;
    caller.set_peer_public_key(host.public_key);
    ASSERT_TRUE(caller.open_udp_ipv4("", 0, true, error)) << error;
    ASSERT_TRUE(caller.set_remote_ipv4("127.0.0.1", listener.local_port(), error)) << error;
    EXPECT_NE(caller.local_port(), 0);

    const Bytes hello = {4, 0, 0, 42};
    bool sent = false;
    Bytes got;
    std::uint32_t got_lane = 0;
    std::uint8_t buffer[2048];
    for (int round = 0; round < 4000 && got.empty(); ++round) {
        std::uint64_t size = 0;
        std::uint32_t lane = 0;
        caller.receive(buffer, sizeof(buffer), &size, &lane);
        if (listener.receive(buffer, sizeof(buffer), &size, &lane) == 0) {
            got.assign(buffer, buffer + size);
            got_lane = lane;
        }
        if (!sent) sent = caller.send(TOLM_BUD_LANE_CONTROL, hello.data(), hello.size()) == 0;
        listener.wait_for_recv(2);
    }
    EXPECT_TRUE(sent);
    EXPECT_EQ(got, hello);
    EXPECT_EQ(got_lane, static_cast<std::uint32_t>(TOLM_BUD_LANE_CONTROL));
    TolmBudPacketEngineStats stats{};
    ASSERT_TRUE(caller.stats(&stats));
    EXPECT_GE(stats.lane_packets_sent[1], 1u);
}

}  // namespace
}  // namespace tolm::integration
