#pragma once

// The local development backend: an HTTPS server for the backend's REST
// endpoints and a real MQTT broker (mosquitto, secure WebSocket listener on
// loopback) with per-client credentials and topics, under a certificate
// authority made for this run. The `pellaro-dev-backend` program runs one for
// a developer; tests start their own through this class.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tolm::devbackend {

struct DevBackendOptions {
    // Folder for certificates, configuration, logs and credentials; empty means
    // a fresh 0700 temporary folder that is removed when the backend stops.
    std::string state_dir;
    std::string broker_domain = "pellaro.test";
    std::string region = "lo-dev-1";
    std::string broker_label = "broker";
    std::string authorizer = "pellaro-dev-authorizer";
    // Marker of attended support credentials (12 characters ending in ':').
    std::string attended_prefix = "rizurovu-r1:";
    // Lifetime of access tokens handed out by "/auth/refresh" (61..259200 s).
    int access_token_seconds = 3600;
    // Lifetime of an enrolled MQTT credential (295 s .. 24 h).
    int mqtt_credential_seconds = 3600;
    // Host name of the relay provider's TURN service, and the shared secret
    // for time-limited TURN credentials (a coturn "static-auth-secret"); a
    // random secret when empty.
    std::string relay_host = "turn.pellaro.test";
    std::string relay_secret;
    // Also write what happens (no secrets) to standard error.
    bool log_to_stderr = false;
};

// One envelope a client published on its publish topic.
struct ReceivedCommand {
    std::string client_id;
    std::string host_id;  // empty for a controller
    std::string type;
    std::string message_id;
    nlohmann::json payload;
};

// How the backend answers a command: a result object, or an error with an
// HTTP-like status and message.
struct CommandReply {
    nlohmann::json result = nlohmann::json::object();
    int error_status = 0;  // non-zero: answer with {"error":{"statusCode","message"}}
    std::string error_message;
    bool send = true;  // false: stay silent (no acknowledgement at all)
};

// A remote session the backend admits: what the controlling client needs to
// open its transport session to the host.
struct SessionOptions {
    std::string controller_user_id = "1001";  // 1 to 20 digits
    std::string client_computer_id = "client-computer-1";
    std::string client_computer_name = "Client";
    std::string user_email = "viewer@pellaro.test";
    bool input = true;
    bool audio = true;
    bool clipboard = true;
    bool file_transfer = true;
    std::optional<bool> remote_terminal;
    std::optional<bool> ai_mcp;
    int ttl_seconds = 600;
    bool disconnect_on_mqtt_loss = true;
    // Push "session:incoming" with the binding to the host (else it only shows
    // in the host's snapshot).
    bool push = true;
};

struct SessionGrant {
    std::string session_token;
    std::string binding_id;  // 43 characters of unpadded base64url
    std::string secret;      // likewise
    std::array<std::uint8_t, 32> binding_id_bytes{};
    std::array<std::uint8_t, 32> secret_bytes{};
    nlohmann::json binding;  // the binding object as the host receives it
};

class DevBackend {
  public:
    // Starts the broker and the HTTPS server. Null with `error` set on failure.
    static std::unique_ptr<DevBackend> start(const DevBackendOptions& options, std::string& error);
    ~DevBackend();
    DevBackend(const DevBackend&) = delete;
    DevBackend& operator=(const DevBackend&) = delete;

    // Where things are.
    std::string base_url() const;  // "https://127.0.0.1:<port>"
    int https_port() const;
    int wss_port() const;   // the broker's secure WebSocket listener on 127.0.0.1
    int mqtt_port() const;  // the broker's plain listener on 127.0.0.1 (backend service only)
    std::string ca_file() const;
    std::string state_dir() const;
    std::string broker_domain() const;
    std::string broker_endpoint() const;    // "<label>.iot.<region>.<domain>"
    std::string broker_url() const;         // "wss://" + endpoint + "/mqtt"
    std::string broker_connect_to() const;  // "127.0.0.1:<wss port>", where the endpoint is served

    // Sign-in material. A login credential is a refresh credential ("plr1."...)
    // accepted by "/auth/refresh"; an access token is accepted as a bearer.
    std::string create_login(const std::string& user);
    std::string issue_access_token(const std::string& user);
    // Ends a login and its access tokens; its enrolled clients lose their MQTT
    // credentials and receive "auth.revoked".
    void revoke_login(const std::string& login_credential);
    void revoke_access_token(const std::string& token);
    // A well-formed attended support credential (the host makes its own; this
    // one is for tests).
    std::string make_attended_credential() const;

    // Broker control, for reconnect tests.
    bool stop_broker();
    bool start_broker(std::string& error);

    // Signalling. The current MQTT client ID of a host (latest enrolment), or empty.
    std::string host_client_id(const std::string& host_id) const;
    // Waits until the client with this ID has enrolled (any host or controller).
    bool wait_for_enrollment(const std::string& host_id, std::chrono::milliseconds timeout);
    // Publishes one envelope of `type` with `payload` to a client's receive
    // topic (QoS 1), stamped with its enrolment generation and the backend's clock.
    bool publish_to_client(const std::string& client_id, const std::string& type,
                           const nlohmann::json& payload, std::string& error);
    // The same to the latest enrolment of a host.
    bool publish_to_host(const std::string& host_id, const std::string& type,
                         const nlohmann::json& payload, std::string& error);
    // Publishes raw bytes on a client's receive topic (for malformed-input tests).
    bool publish_raw(const std::string& client_id, const std::string& payload, std::string& error);

    // Commands clients sent, oldest first; waits until one of `type` arrives.
    std::optional<ReceivedCommand> wait_for_command(const std::string& type,
                                                    std::chrono::milliseconds timeout);
    std::vector<ReceivedCommand> commands() const;
    // Replaces the default answer to a command type.
    void set_command_handler(const std::string& type,
                             std::function<CommandReply(const ReceivedCommand&)> handler);

    // Host records (registration, remote ID, heartbeat metadata).
    std::optional<nlohmann::json> registration(const std::string& computer_id) const;
    std::string remote_id(const std::string& computer_id) const;
    std::optional<nlohmann::json> host_metadata(const std::string& host_id) const;
    // The host certificate fingerprint of its last rotation notice, or empty.
    std::string certificate_fingerprint(const std::string& computer_id) const;

    // Session bindings the backend holds for a host; "host:sync" serves them
    // in pages. Each entry is an object with a "binding" object whose
    // "bindingId" has 43 characters.
    void set_host_bindings(const std::string& host_id, const nlohmann::json& entries);

    // Issues a session binding for a host: kept in its snapshot list, pushed
    // with "session:incoming", and its session token opens relay requests.
    bool open_session(const std::string& host_id, const SessionOptions& options,
                      SessionGrant& grant, std::string& error);
    // Ends it: removed from the list and "session:end" pushed with its binding ID.
    bool end_session(const std::string& host_id, const SessionGrant& grant, std::string& error);

    // Asks the host to approve a connection from `remote_id`: pushes
    // "session:approval-request" and returns the request ID (empty on failure).
    std::string request_approval(const std::string& host_id, const std::string& remote_id,
                                 std::string& error);
    // The host's "session:approval:decision" for a request, once it came.
    std::optional<bool> approval_decision(const std::string& request_id) const;

    // Relay sessions: a session token a host and a client may use for relay
    // requests on that computer.
    std::string open_relay_session(const std::string& computer_id);

    struct Impl;

  private:
    explicit DevBackend(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolm::devbackend
