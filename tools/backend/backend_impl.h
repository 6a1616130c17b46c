#pragma once

// Inside of DevBackend, shared by its source files.

#include <sys/types.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "dev_backend.h"
#include "test_ca.h"

struct mosquitto;
namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace tolm::devbackend {

struct Login {
    std::string user;
    bool revoked = false;
};

struct AccessToken {
    std::string user;
    std::int64_t expires_at_ms = 0;
    bool revoked = false;
};

struct MqttClient {
    std::string role;  // "controller" or "host"
    std::string host_id;
    std::string user;  // the signed-in user, or empty for an attended host
    std::string generation;
    std::string username;
    std::string password_digest;
    std::int64_t expires_at_ms = 0;
    std::string publish_topic;
    std::string receive_topic;
};

struct Computer {
    std::string owner;  // user who registered it; empty for attended hosts
    bool attended = false;
    nlohmann::json registration;
    std::string remote_id;
    std::string public_key;  // proven device identity key (hex), empty without proof
    std::string platform_binding;
    nlohmann::json metadata;  // last "host:metadata" report
    std::string certificate_fingerprint;  // last rotation notice
};

struct Challenge {
    std::string text;
    std::string computer_id;
    std::string public_key;
    std::string platform_binding;
    std::string user;
    std::int64_t expires_at_ms = 0;
    std::string previous_remote_id;
};

struct RelayEndpoint {
    std::string address;
    std::uint16_t port = 0;
    std::uint64_t generation = 0;
};

struct RelaySession {
    std::string computer_id;
    std::string binding_id;  // of the session it serves, when the backend issued one
    std::map<std::string, std::uint64_t> generation;  // role -> granted generation
    std::map<std::string, RelayEndpoint> endpoint;    // role -> published endpoint
    std::int64_t expires_at_ms = 0;
};

// Who sent a REST request: a signed-in user (access token) or an attended
// host (its attended credential). `token` is empty when neither.
struct Caller {
    std::string token;
    std::string user;
    bool attended = false;
    std::string host_id;  // attended hosts only
};

struct Approval {
    std::string host_id;
    std::optional<bool> allowed;
};

struct DevBackend::Impl {
    DevBackendOptions options;
    std::string dir;
    bool own_dir = false;
    TestCertificates certs;
    int https_port = 0;
    int wss_port = 0;
    int mqtt_port = 0;

    // Broker process.
    pid_t broker_pid = -1;
    std::string broker_config;
    std::string credentials_file;
    std::string service_user = "pellaro-backend";
    std::string service_password;
    std::string service_client_id;

    std::unique_ptr<httplib::SSLServer> server;
    std::thread server_thread;
    struct mosquitto* mosq = nullptr;
    bool service_subscribed = false;  // guarded by mutex
    std::set<int> published_mids;     // broker-confirmed publications, guarded by mutex

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Login> logins;
    std::map<std::string, AccessToken> tokens;
    std::map<std::string, MqttClient> clients;
    std::map<std::string, std::string> host_clients;  // host ID -> latest client ID
    std::vector<ReceivedCommand> received;
    std::map<std::string, std::function<CommandReply(const ReceivedCommand&)>> handlers;
    std::map<std::string, Computer> computers;
    std::set<std::string> remote_ids;
    std::map<std::string, Challenge> challenges;
    std::map<std::string, RelaySession> relay_sessions;
    std::map<std::string, nlohmann::json> host_bindings;
    std::map<std::string, Approval> approvals;
    std::string relay_secret;

    std::mutex log_mutex;
    std::ofstream log_file;

    void log(const std::string& line);

    // Broker (broker.cpp).
    bool write_broker_config(std::string& error);
    bool launch_broker(std::string& error);
    void kill_broker();
    // Writes the authorizer's credentials file from `clients`; mutex held.
    void write_credentials_locked();

    // Signalling (signalling.cpp).
    bool start_service_client(std::string& error);
    void stop_service_client();
    // QoS 1; with `wait_for_broker` returns once the broker has taken the message.
    bool publish_envelope(const std::string& client_id, const std::string& type,
                          const nlohmann::json& payload, const std::string& reply_to,
                          std::string& error, bool wait_for_broker = false);
    bool publish_bytes(const std::string& topic, const std::string& payload, std::string& error,
                       bool wait_for_broker = false);
    void on_message(const std::string& topic, const std::string& payload);
    CommandReply default_reply(const ReceivedCommand& command);

    // HTTP (http_routes.cpp, host_routes.cpp).
    void install_routes();
    void install_host_routes();
    Caller caller_of(const httplib::Request& req) const;
    bool owns_computer_locked(const Caller& caller, const std::string& computer_id) const;
    void route_auth_refresh(const httplib::Request& req, httplib::Response& res);
    void route_enrollment(const httplib::Request& req, httplib::Response& res, bool attended);
    void route_relay(const httplib::Request& req, httplib::Response& res,
                     const std::string& operation);
    void route_identity_challenge(const httplib::Request& req, httplib::Response& res);
    void route_register(const httplib::Request& req, httplib::Response& res, bool attended);
    void route_remote_id(const httplib::Request& req, httplib::Response& res, bool attended);
    void route_certificate_rotate(const httplib::Request& req, httplib::Response& res);
    std::string new_remote_id_locked();

    // Access (http_routes.cpp): the user behind a bearer access token, or empty.
    std::string user_for_token_locked(const std::string& token) const;
};

}  // namespace tolm::devbackend
