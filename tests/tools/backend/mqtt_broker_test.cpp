// The broker: per-client credentials and topics over wss, events from the
// backend, commands acknowledged by the backend.
#include <fstream>
#include <sstream>

#include "backend_fixture.h"

namespace tolm::devbackend::testing {
namespace {

struct Enrolled {
    std::string token;
    nlohmann::json reply;
    std::string client_id() const { return reply.value("clientId", ""); }
    std::string publish_topic() const { return reply["topics"].value("publish", ""); }
    std::string receive_topic() const { return reply["topics"].value("receive", ""); }
    std::string username() const { return reply.value("username", ""); }
};

class BrokerTest : public BackendTest {
  protected:
    Enrolled enroll_host(const std::string& user, const std::string& host_id) {
        Enrolled out;
        out.token = access_token(user);
        out.reply = enroll(out.token, {{"role", "host"}, {"hostId", host_id}});
        return out;
    }
    // A session the host learns of only through its snapshot.
    bool open_quiet_session(const std::string& host_id, SessionGrant& grant) {
        SessionOptions quiet;
        quiet.push = false;
        std::string error;
        const bool opened = backend_->open_session(host_id, quiet, grant, error);
        EXPECT_TRUE(opened) << error;
        return opened;
    }
    void open_connected(MqttWsClient& client, const Enrolled& who) {
        std::string error;
        ASSERT_TRUE(client.open(*backend_, error)) << error;
        ASSERT_EQ(client.connect(who.client_id(), who.username(), who.token), 0);
        ASSERT_EQ(client.subscribe(1, who.receive_topic()), 1);
    }
};

TEST_F(BrokerTest, EnrolledClientConnectsAndReceivesEvents) {
    const Enrolled host = enroll_host("frank", "host-frank-001");
    MqttWsClient client;
    open_connected(client, host);
    std::string error;
    ASSERT_TRUE(backend_->publish_to_host("host-frank-001", "session:incoming",
                                          {{"sessionId", "s-1"}}, error))
        << error;
    std::string topic, payload;
    ASSERT_TRUE(client.next_publication(topic, payload, std::chrono::seconds(10)));
    EXPECT_EQ(topic, host.receive_topic());
    const auto envelope = nlohmann::json::parse(payload);
    EXPECT_EQ(envelope["type"], "session:incoming");
    EXPECT_EQ(envelope["version"], 1);
    EXPECT_EQ(envelope["generation"], host.reply["generation"]);
    EXPECT_EQ(envelope["payload"]["sessionId"], "s-1");
    EXPECT_EQ(envelope["expiresAt"].get<std::int64_t>() - envelope["issuedAt"].get<std::int64_t>(),
              60000);
}

TEST_F(BrokerTest, CommandsAreAcknowledgedOnTheReceiveTopic) {
    const Enrolled host = enroll_host("gina", "host-gina-0001");
    MqttWsClient client;
    open_connected(client, host);
    const std::string message_id = "6f1c8a52-2b7e-4c1d-9a3e-5b2d7c9e0f11";
    const nlohmann::json envelope = {{"version", 1},
                                     {"type", "host:metadata"},
                                     {"messageId", message_id},
                                     {"generation", host.reply["generation"]},
                                     {"issuedAt", 1},
                                     {"expiresAt", 60001},
                                     {"payload", {{"metadata", {{"hostname", "gina-pc"}}}}}};
    ASSERT_TRUE(client.publish(5, host.publish_topic(), envelope.dump()));
    const auto command = backend_->wait_for_command("host:metadata", std::chrono::seconds(10));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->host_id, "host-gina-0001");
    std::string topic, payload;
    ASSERT_TRUE(client.next_publication(topic, payload, std::chrono::seconds(10)));
    const auto ack = nlohmann::json::parse(payload);
    EXPECT_EQ(ack["type"], "ack");
    EXPECT_EQ(ack["replyTo"], message_id);
    EXPECT_TRUE(ack["payload"].contains("result"));
    EXPECT_EQ(backend_->host_metadata("host-gina-0001").value_or(nullptr)["hostname"], "gina-pc");
}

TEST_F(BrokerTest, WrongPasswordOrUnknownClientIsRefused) {
    const Enrolled host = enroll_host("hank", "host-hank-0001");
    struct Case {
        std::string client_id, user, password;
    };
    const Case cases[] = {
        {host.client_id(), host.username(), "pat_not-the-token"},
        {"pellaro-h-unknown", host.username(), host.token},
        {host.client_id(), "someone-else", host.token},
    };
    for (const auto& c : cases) {
        MqttWsClient client;
        std::string error;
        ASSERT_TRUE(client.open(*backend_, error)) << error;
        const int code = client.connect(c.client_id, c.user, c.password);
        EXPECT_TRUE(code == 4 || code == 5 || code == -1) << c.client_id << " got " << code;
    }
}

TEST_F(BrokerTest, AClientCannotUseAnotherClientsTopics) {
    const Enrolled a = enroll_host("ivan", "host-ivan-0001");
    const Enrolled b = enroll_host("judy", "host-judy-0001");
    MqttWsClient client;
    open_connected(client, a);
    // Reading b's events is refused.
    EXPECT_EQ(client.subscribe(2, b.receive_topic()), 0x80);
    EXPECT_EQ(client.subscribe(3, "pellaro/v1/down/#"), 0x80);
    // Publishing as b is dropped by the broker: the backend never sees it.
    const nlohmann::json envelope = {{"version", 1},
                                     {"type", "forged"},
                                     {"messageId", "6f1c8a52-2b7e-4c1d-9a3e-5b2d7c9e0f12"},
                                     {"generation", b.reply["generation"]},
                                     {"issuedAt", 1},
                                     {"expiresAt", 60001},
                                     {"payload", nlohmann::json::object()}};
    ASSERT_TRUE(client.publish(6, b.publish_topic(), envelope.dump()));
    // An own command afterwards arrives, so the forged one had its chance first.
    auto own = envelope;
    own["type"] = "own";
    own["generation"] = a.reply["generation"];
    ASSERT_TRUE(client.publish(7, a.publish_topic(), own.dump()));
    ASSERT_TRUE(backend_->wait_for_command("own", std::chrono::seconds(10)));
    for (const auto& command : backend_->commands()) EXPECT_NE(command.type, "forged");
}

TEST_F(BrokerTest, BrokerRestartKeepsEnrolledCredentials) {
    const Enrolled host = enroll_host("kate", "host-kate-0001");
    ASSERT_TRUE(backend_->stop_broker());
    std::string error;
    ASSERT_TRUE(backend_->start_broker(error)) << error;
    MqttWsClient client;
    open_connected(client, host);
    // The backend's own connection came back too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string topic, payload;
    bool delivered = false;
    while (!delivered && std::chrono::steady_clock::now() < deadline) {
        if (backend_->publish_to_host("host-kate-0001", "route:candidates",
                                      nlohmann::json::object(), error)) {
            delivered = client.next_publication(topic, payload, std::chrono::seconds(1));
        }
    }
    EXPECT_TRUE(delivered);
}

// Sends a command and returns the payload of its acknowledgement.
nlohmann::json command(MqttWsClient& client, const Enrolled& who, const std::string& type,
                       const nlohmann::json& payload, std::uint16_t packet_id) {
    static int counter = 0;
    char id[40];
    std::snprintf(id, sizeof id, "6f1c8a52-2b7e-4c1d-9a3e-%012d", ++counter);
    const nlohmann::json envelope = {{"version", 1},      {"type", type},
                                     {"messageId", id},   {"generation", who.reply["generation"]},
                                     {"issuedAt", 1},     {"expiresAt", 60001},
                                     {"payload", payload}};
    EXPECT_TRUE(client.publish(packet_id, who.publish_topic(), envelope.dump()));
    std::string topic, text;
    while (client.next_publication(topic, text, std::chrono::seconds(10))) {
        const auto ack = nlohmann::json::parse(text);
        if (ack["type"] == "ack" && ack["replyTo"] == id) return ack["payload"];
    }
    return nullptr;
}

TEST_F(BrokerTest, SessionsReachTheHostAndItsSnapshot) {
    const Enrolled host = enroll_host("lena", "host-lena-0001");
    MqttWsClient client;
    open_connected(client, host);
    SessionGrant grant;
    std::string error;
    ASSERT_TRUE(backend_->open_session("host-lena-0001", SessionOptions{}, grant, error)) << error;
    std::string topic, payload;
    ASSERT_TRUE(client.next_publication(topic, payload, std::chrono::seconds(10)));
    const auto incoming = nlohmann::json::parse(payload);
    EXPECT_EQ(incoming["type"], "session:incoming");
    const auto& binding = incoming["payload"]["budSessionBinding"];
    EXPECT_EQ(binding["bindingId"].get<std::string>().size(), 43u);
    EXPECT_EQ(binding["secret"].get<std::string>().size(), 43u);
    EXPECT_EQ(binding["kdf"], "HKDF-SHA256");
    EXPECT_EQ(binding["permissions"]["fileTransfer"], true);
    EXPECT_EQ(incoming["payload"]["sessionToken"], grant.session_token);

    auto snapshot = command(client, host, "host:sync", nlohmann::json::object(), 8);
    ASSERT_TRUE(snapshot.contains("result")) << snapshot.dump();
    EXPECT_EQ(snapshot["result"]["total"], 1);
    EXPECT_EQ(snapshot["result"]["budSessionBindings"][0]["binding"]["bindingId"],
              grant.binding_id);

    ASSERT_TRUE(backend_->end_session("host-lena-0001", grant, error)) << error;
    ASSERT_TRUE(client.next_publication(topic, payload, std::chrono::seconds(10)));
    const auto ended = nlohmann::json::parse(payload);
    EXPECT_EQ(ended["type"], "session:end");
    EXPECT_EQ(ended["payload"]["budSessionBindingId"], grant.binding_id);
    snapshot = command(client, host, "host:sync", nlohmann::json::object(), 9);
    EXPECT_EQ(snapshot["result"]["total"], 0);
}

TEST_F(BrokerTest, SnapshotPagesFollowCursorsAndConflictWhenTheListChanges) {
    const Enrolled host = enroll_host("mona", "host-mona-0001");
    MqttWsClient client;
    open_connected(client, host);
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 9; ++i) {
        list.push_back({{"binding", {{"bindingId", std::string(42, 'a') + char('0' + i)}}},
                        {"sessionToken", "t" + std::to_string(i)}});
    }
    backend_->set_host_bindings("host-mona-0001", list);
    std::vector<std::size_t> sizes;
    nlohmann::json request = nlohmann::json::object();
    std::uint16_t packet_id = 10;
    std::string revision;
    while (true) {
        const auto reply = command(client, host, "host:sync", request, packet_id++);
        ASSERT_TRUE(reply.contains("result")) << reply.dump();
        const auto& page = reply["result"];
        EXPECT_EQ(page["page"], sizes.size());
        EXPECT_EQ(page["total"], 9);
        sizes.push_back(page["budSessionBindings"].size());
        if (page["complete"] == true) {
            EXPECT_TRUE(page["nextCursor"].is_null());
            break;
        }
        revision = page["revision"];
        request = {{"cursor", page["nextCursor"]}, {"revision", revision}};
        ASSERT_LT(sizes.size(), 16u);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 1}));
    // The list changed under a paged read: the host must start again.
    backend_->set_host_bindings("host-mona-0001", nlohmann::json::array());
    const auto conflict =
        command(client, host, "host:sync", {{"cursor", "p1"}, {"revision", revision}}, packet_id++);
    EXPECT_EQ(conflict["error"]["statusCode"], 409);
}

TEST_F(BrokerTest, RevokedLoginIsToldAndLosesTheBroker) {
    Enrolled host;
    const std::string login = backend_->create_login("nina");
    host.token = post("/auth/refresh", {{"refreshToken", login}}).json().value("access_token", "");
    host.reply = enroll(host.token, {{"role", "host"}, {"hostId", "host-nina-0001"}});
    MqttWsClient client;
    open_connected(client, host);
    backend_->revoke_login(login);
    std::string topic, payload;
    ASSERT_TRUE(client.next_publication(topic, payload, std::chrono::seconds(10)));
    EXPECT_EQ(nlohmann::json::parse(payload)["type"], "auth.revoked");
    MqttWsClient again;
    std::string error;
    ASSERT_TRUE(again.open(*backend_, error)) << error;
    EXPECT_NE(again.connect(host.client_id(), host.username(), host.token), 0);
}

TEST_F(BrokerTest, HostEndsSessionsAndAnswersApprovals) {
    const Enrolled host = enroll_host("olga", "host-olga-0001");
    MqttWsClient client;
    open_connected(client, host);
    SessionGrant grant;
    ASSERT_TRUE(open_quiet_session("host-olga-0001", grant));
    std::string error;

    const auto ended = command(client, host, "session:end",
                               {{"hostId", "host-olga-0001"},
                                {"reason", "host-ended"},
                                {"sessionToken", grant.session_token}},
                               20);
    EXPECT_TRUE(ended.contains("result")) << ended.dump();
    EXPECT_EQ(command(client, host, "host:sync", nlohmann::json::object(), 21)["result"]["total"],
              0);
    const auto foreign = command(client, host, "session:end",
                                 {{"hostId", "host-someone-else"}, {"sessionToken", "x"}}, 22);
    EXPECT_EQ(foreign["error"]["statusCode"], 400);

    const std::string request = backend_->request_approval("host-olga-0001", "123456789", error);
    ASSERT_FALSE(request.empty()) << error;
    std::string topic, payload;
    ASSERT_TRUE(client.next_publication(topic, payload, std::chrono::seconds(10)));
    const auto asked = nlohmann::json::parse(payload);
    EXPECT_EQ(asked["type"], "session:approval-request");
    EXPECT_EQ(asked["payload"]["requestId"], request);
    EXPECT_FALSE(backend_->approval_decision(request));
    const auto decided = command(client, host, "session:approval:decision",
                                 {{"requestId", request}, {"allow", true}}, 23);
    EXPECT_TRUE(decided.contains("result")) << decided.dump();
    EXPECT_EQ(backend_->approval_decision(request), std::optional<bool>(true));
    const auto unknown = command(client, host, "session:approval:decision",
                                 {{"requestId", "ar_unknown"}, {"allow", false}}, 24);
    EXPECT_EQ(unknown["error"]["statusCode"], 404);
}

TEST_F(BrokerTest, ClientRelayRequestReachesTheHost) {
    const Enrolled host = enroll_host("pete", "host-pete-0001");
    ASSERT_EQ(post("/computer/register", {{"id", "host-pete-0001"}}, host.token).status, 200);
    MqttWsClient client;
    open_connected(client, host);
    SessionGrant grant;
    ASSERT_TRUE(open_quiet_session("host-pete-0001", grant));
    std::string error;
    const auto reply = post("/computer/host-pete-0001/session/relay",
                            {{"sessionToken", grant.session_token},
                             {"role", "client"},
                             {"reason", "direct_udp_failed"},
                             {"protocolVersion", 1}},
                            access_token("viewer"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::string topic, payload;
    ASSERT_TRUE(client.next_publication(topic, payload, std::chrono::seconds(10)));
    const auto pushed = nlohmann::json::parse(payload);
    EXPECT_EQ(pushed["type"], "relay:requested");
    EXPECT_EQ(pushed["payload"]["sessionBindingId"], grant.binding_id);
    EXPECT_EQ(pushed["payload"]["sessionToken"], grant.session_token);
    EXPECT_EQ(pushed["payload"]["connectionIndex"], 1);
    EXPECT_EQ(pushed["payload"]["protocolVersion"], 1);
}

// Local addresses (hex, as the kernel lists them) of listening TCP sockets on `port`.
std::vector<std::string> listening_addresses(int port) {
    std::vector<std::string> found;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == wanted) {
                found.push_back(local.substr(0, colon));
            }
        }
    }
    return found;
}

TEST_F(BrokerTest, EveryListenerIsOnLoopbackOnly) {
    for (const int port : {backend_->wss_port(), backend_->mqtt_port(), backend_->https_port()}) {
        const auto addresses = listening_addresses(port);
        EXPECT_FALSE(addresses.empty()) << port;
        for (const auto& address : addresses) EXPECT_EQ(address, "0100007F") << port;
    }
}

}  // namespace
}  // namespace tolm::devbackend::testing
