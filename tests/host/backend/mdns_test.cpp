#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "host/backend/mdns_packet.h"
#include "host/backend/mdns_service.h"
#include "host/backend/mdns_socket.h"
#include "mdns_fake_sockets.h"

namespace tolm::host {
namespace {

// A small reader of the uncompressed messages the announcer writes.
struct Record {
    std::string owner;
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
    std::uint32_t ttl = 0;
    std::vector<std::uint8_t> rdata;
};

struct Reader {
    const std::vector<std::uint8_t>& b;
    std::size_t at = 0;
    std::uint16_t u16() {
        EXPECT_LE(at + 2, b.size());
        const std::uint16_t v = static_cast<std::uint16_t>(b.at(at) << 8 | b.at(at + 1));
        at += 2;
        return v;
    }
    std::uint32_t u32() {
        const std::uint32_t hi = u16();
        return hi << 16 | u16();
    }
    std::string name() {
        std::string out;
        while (b.at(at) != 0) {
            const std::size_t len = b.at(at++);
            if (!out.empty()) out += '.';
            out.append(reinterpret_cast<const char*>(&b.at(at)), len);
            at += len;
        }
        ++at;
        return out;
    }
};

struct Message {
    std::uint16_t flags = 0;
    std::vector<Record> answers;
};

Message parse(const std::vector<std::uint8_t>& bytes) {
    Reader r{bytes};
    Message m;
    r.u16();
    m.flags = r.u16();
    r.u16();
    const std::uint16_t an = r.u16();
    r.u16();
    r.u16();
    for (std::uint16_t i = 0; i < an; ++i) {
        Record rec;
        rec.owner = r.name();
        rec.type = r.u16();
        rec.klass = r.u16();
        rec.ttl = r.u32();
        const std::uint16_t len = r.u16();
        rec.rdata.assign(bytes.begin() + static_cast<long>(r.at),
                         bytes.begin() + static_cast<long>(r.at + len));
        r.at += len;
        m.answers.push_back(rec);
    }
    EXPECT_EQ(r.at, bytes.size());
    return m;
}

std::vector<std::string> txt_strings(const Record& rec) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rec.rdata.size();) {
        const std::size_t len = rec.rdata[i];
        out.emplace_back(reinterpret_cast<const char*>(rec.rdata.data() + i + 1), len);
        i += 1 + len;
    }
    return out;
}

TEST(MdnsLabel, SanitisesNames) {
    const struct {
        std::string text;
        std::string instance;
        std::string host;
    } cases[] = {
        {"Living Room PC #2", "Living-Room-PC-2", "Living-Room-PC-2"},
        {"\xe5\xb1\x85\xe9\x96\x93", "ToLM-Host", "tolm-host"},
        {"", "ToLM-Host", "tolm-host"},
        {std::string(100, 'a'), std::string(63, 'a'), std::string(63, 'a')},
        {"a_b-c.d", "a_b-cd", "a_b-cd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_label(c.text, "ToLM-Host"), c.instance) << c.text;
        EXPECT_EQ(sanitize_label(c.text, "tolm-host"), c.host) << c.text;
    }
}

TEST(MdnsName, EncodesLabelsAndCutsLongOnes) {
    std::vector<std::uint8_t> out;
    put_name(out, "ab.c.");
    EXPECT_EQ(out, (std::vector<std::uint8_t>{2, 'a', 'b', 1, 'c', 0}));
    out.clear();
    put_name(out, std::string(70, 'x') + ".local");
    ASSERT_EQ(out.size(), 1u + 63 + 1 + 5 + 1);
    EXPECT_EQ(out[0], 63);
    // Empty labels inside a name would end it early and shift every field after.
    out.clear();
    put_name(out, "a..b");
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 'a', 1, 'b', 0}));
}

TEST(MdnsPacket, CarriesServiceRecordsAndTxt) {
    MdnsServiceConfig config;
    config.instance_name = "Living Room PC #2";
    config.host_id = "h-1";
    config.fingerprint = "ab:cd";
    config.bud_fingerprint = "ef01";
    config.address = "192.168.1.20";
    config.port = 48123;
    const auto bytes = build_announcement_packet(config, "Living-Room-PC-2._tolm._udp.local",
                                                 "Living-Room-PC-2.local", config.address, 120);
    const Message m = parse(bytes);
    EXPECT_EQ(m.flags, 0x8400);
    ASSERT_EQ(m.answers.size(), 4u);
    EXPECT_EQ(m.answers[0].owner, "_tolm._udp.local");
    EXPECT_EQ(m.answers[0].type, 12);
    EXPECT_EQ(m.answers[0].klass, 1);
    EXPECT_EQ(m.answers[1].type, 33);
    EXPECT_EQ(m.answers[1].klass, 0x8001);
    EXPECT_EQ(m.answers[1].rdata[4] << 8 | m.answers[1].rdata[5], 48123);
    EXPECT_EQ(txt_strings(m.answers[2]),
              (std::vector<std::string>{"txtvers=1", "proto=tolm-quic", "id=h-1",
                                        "name=Living Room PC #2", "port=48123", "addr=192.168.1.20",
                                        "fingerprint=ab:cd", "budfingerprint=ef01"}));
    EXPECT_EQ(m.answers[3].owner, "Living-Room-PC-2.local");
    EXPECT_EQ(m.answers[3].rdata, (std::vector<std::uint8_t>{192, 168, 1, 20}));
    for (const auto& rec : m.answers) EXPECT_EQ(rec.ttl, 120u);
}

TEST(MdnsPacket, LeavesOutAbsentFieldsAndNonIpv4ARecord) {
    MdnsServiceConfig config;
    config.address = "fe80::1";
    const Message m = parse(
        build_announcement_packet(config, "x._tolm._udp.local", "x.local", config.address, 120));
    ASSERT_EQ(m.answers.size(), 3u);
    EXPECT_EQ(txt_strings(m.answers[2]),
              (std::vector<std::string>{"txtvers=1", "proto=tolm-quic", "name=Pellaro Host",
                                        "port=48000", "addr=fe80::1"}));
    // A TXT string over 255 bytes cannot be written and is dropped.
    config.address.clear();
    config.fingerprint = std::string(300, 'f');
    EXPECT_EQ(mdns_txt_strings(config).size(), 4u);
}

TEST(MdnsAddress, ChoosesFirstUsableAdapterAndChecksLink) {
    const std::vector<MdnsLocalAddress> adapters{
        {ip("127.0.0.1"), ip("255.0.0.0"), true, true},
        {ip("10.0.0.5"), ip("255.255.255.0"), false, false},
        {ip("192.168.7.9"), ip("255.255.255.0"), true, false},
    };
    EXPECT_EQ(choose_announce_address(adapters), "192.168.7.9");
    EXPECT_EQ(choose_announce_address({adapters[0]}), "");

    const struct {
        const char* sender;
        bool on_link;
    } cases[] = {
        {"192.168.7.200", true}, {"127.0.0.1", true},
        {"192.168.8.1", false},  {"10.0.0.7", false},  // that adapter is down
        {"8.8.8.8", false},      {"0.0.0.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mdns_sender_on_link(ip(c.sender), adapters), c.on_link) << c.sender;
    }
}

std::vector<std::uint8_t> query_for(const std::string& name) {
    std::vector<std::uint8_t> q{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    put_name(q, name);
    q.insert(q.end(), {0, 12, 0, 1});
    return q;
}

class MdnsServiceTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeSockets::Shared> shared = std::make_shared<FakeSockets::Shared>();
    MdnsService service{std::make_unique<FakeSockets>(shared)};
    MdnsServiceConfig config;

    void SetUp() override { config.address = "192.168.7.9"; }
};

TEST_F(MdnsServiceTest, AnnouncesAnswersOnLinkOnlyAndSaysGoodbye) {
    std::string error = "stale";
    config.instance_name = "Desk";
    ASSERT_TRUE(service.start(config, error));
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(service.running());
    {
        std::lock_guard lock(shared->mutex);
        ASSERT_EQ(shared->multicast.size(), 1u);
        for (const auto& rec : parse(shared->multicast[0]).answers) EXPECT_EQ(rec.ttl, 120u);
        shared->inbox.push_back({query_for("_tolm._udp.local"), ip("8.8.8.8"), 5353});
        shared->inbox.push_back({query_for("_other._udp.local"), ip("192.168.7.50"), 5353});
        shared->inbox.push_back({query_for("Desk.local"), ip("192.168.7.77"), 40000});
        shared->cv.notify_all();
    }
    {
        // The on-link query is the last one; once it is answered all are handled.
        std::unique_lock lock(shared->mutex);
        shared->cv.wait(lock, [&] { return shared->inbox.empty() && !shared->unicast.empty(); });
        ASSERT_EQ(shared->unicast.size(), 1u);
        EXPECT_EQ(shared->unicast[0].address, ip("192.168.7.77"));
        EXPECT_EQ(shared->unicast[0].port, 40000);
        EXPECT_EQ(parse(shared->unicast[0].bytes).answers.size(), 4u);
    }
    service.stop();
    EXPECT_FALSE(service.running());
    std::lock_guard lock(shared->mutex);
    ASSERT_EQ(shared->multicast.size(), 2u);
    for (const auto& rec : parse(shared->multicast[1]).answers) EXPECT_EQ(rec.ttl, 0u);
    EXPECT_EQ(shared->unicast.size(), 1u);
}

TEST_F(MdnsServiceTest, FailedFirstAnnouncementLeavesItStopped) {
    shared->fail_multicast = true;
    std::string error;
    EXPECT_FALSE(service.start(config, error));
    EXPECT_EQ(error, "mDNS announcement send failed");
    EXPECT_FALSE(service.running());
    service.stop();  // nothing to stop: no goodbye
    EXPECT_TRUE(shared->multicast.empty());
}

TEST_F(MdnsServiceTest, RestartSaysGoodbyeForTheOldConfiguration) {
    std::string error;
    config.instance_name = "Old";
    ASSERT_TRUE(service.start(config, error));
    config.instance_name = "New";
    ASSERT_TRUE(service.start(config, error));
    service.stop();
    std::lock_guard lock(shared->mutex);
    ASSERT_EQ(shared->multicast.size(), 4u);
    const Message goodbye = parse(shared->multicast[1]);
    EXPECT_EQ(goodbye.answers[1].owner, "Old._tolm._udp.local");
    EXPECT_EQ(goodbye.answers[1].ttl, 0u);
    EXPECT_EQ(parse(shared->multicast[2]).answers[1].owner, "New._tolm._udp.local");
}

}  // namespace
}  // namespace tolm::host
