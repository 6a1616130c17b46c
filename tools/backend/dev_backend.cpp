#include "dev_backend.h"

#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "backend_impl.h"
#include "crypto_util.h"
#include "process.h"

namespace tolm::devbackend {

namespace {

constexpr int kStartTries = 3;

bool make_private_dir(DevBackend::Impl& impl, std::string& error) {
    if (impl.options.state_dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellaro-backend-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            error = "could not make a temporary folder";
            return false;
        }
        impl.dir = pattern;
        impl.own_dir = true;
    } else {
        impl.dir = impl.options.state_dir;
        std::error_code ec;
        std::filesystem::create_directories(impl.dir, ec);
        if (ec) {
            error = "could not make " + impl.dir;
            return false;
        }
    }
    chmod(impl.dir.c_str(), 0700);
    return true;
}

}  // namespace

void DevBackend::Impl::log(const std::string& line) {
    std::lock_guard lock(log_mutex);
    const std::string stamped = iso_utc(unix_ms() / 1000) + " " + line;
    if (log_file) log_file << stamped << std::endl;
    if (options.log_to_stderr) std::cerr << stamped << std::endl;
}

std::unique_ptr<DevBackend> DevBackend::start(const DevBackendOptions& options,
                                              std::string& error) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->options.access_token_seconds = std::clamp(options.access_token_seconds, 61, 259200);
    impl->options.mqtt_credential_seconds = std::clamp(options.mqtt_credential_seconds, 296, 86400);
    impl->relay_secret = options.relay_secret.empty() ? random_hex(32) : options.relay_secret;
    // From here on the backend owns the folder and removes it on failure too.
    std::unique_ptr<DevBackend> backend(new DevBackend(std::move(impl)));
    Impl& self = *backend->impl_;
    if (!make_private_dir(self, error)) return nullptr;
    self.log_file.open(self.dir + "/backend.log", std::ios::app);
    chmod((self.dir + "/backend.log").c_str(), 0600);
    const std::string endpoint = self.options.broker_label + ".iot." + self.options.region + "." +
                                 self.options.broker_domain;
    if (!make_test_certificates(self.dir, {endpoint, "localhost"}, self.certs, error)) {
        return nullptr;
    }
    self.service_password = random_hex(24);
    bool broker_up = false;
    for (int attempt = 0; attempt < kStartTries && !broker_up; ++attempt) {
        self.mqtt_port = free_loopback_port();
        self.wss_port = free_loopback_port();
        if (self.mqtt_port == 0 || self.wss_port == 0 || self.mqtt_port == self.wss_port) continue;
        if (!self.write_broker_config(error)) return nullptr;
        broker_up = self.launch_broker(error);
    }
    if (!broker_up) return nullptr;
    if (!self.start_service_client(error)) return nullptr;

    self.server = std::make_unique<httplib::SSLServer>(self.certs.cert_file.c_str(),
                                                       self.certs.key_file.c_str());
    if (!self.server->is_valid()) {
        error = "the HTTPS server could not load its certificate";
        return nullptr;
    }
    self.install_routes();
    self.https_port = self.server->bind_to_any_port("127.0.0.1");
    if (self.https_port <= 0) {
        error = "the HTTPS server could not bind a loopback port";
        return nullptr;
    }
    self.server_thread = std::thread([&self] { self.server->listen_after_bind(); });
    // The socket already listens; stop() only works once the accept loop runs.
    for (int i = 0; i < 5000 && !self.server->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    self.log("backend at https://127.0.0.1:" + std::to_string(self.https_port));
    return backend;
}

DevBackend::DevBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevBackend::~DevBackend() {
    if (impl_->server) impl_->server->stop();
    if (impl_->server_thread.joinable()) impl_->server_thread.join();
    impl_->stop_service_client();
    impl_->kill_broker();
    impl_->log_file.close();
    if (impl_->own_dir && !impl_->dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(impl_->dir, ec);
    }
}

std::string DevBackend::base_url() const {
    return "https://127.0.0.1:" + std::to_string(impl_->https_port);
}
int DevBackend::https_port() const {
    return impl_->https_port;
}
int DevBackend::wss_port() const {
    return impl_->wss_port;
}
int DevBackend::mqtt_port() const {
    return impl_->mqtt_port;
}
std::string DevBackend::ca_file() const {
    return impl_->certs.ca_file;
}
std::string DevBackend::state_dir() const {
    return impl_->dir;
}
std::string DevBackend::broker_domain() const {
    return impl_->options.broker_domain;
}
std::string DevBackend::broker_endpoint() const {
    const auto& o = impl_->options;
    return o.broker_label + ".iot." + o.region + "." + o.broker_domain;
}
std::string DevBackend::broker_url() const {
    return "wss://" + broker_endpoint() + "/mqtt";
}
std::string DevBackend::broker_connect_to() const {
    return "127.0.0.1:" + std::to_string(impl_->wss_port);
}

std::string DevBackend::create_login(const std::string& user) {
    const std::string credential = "plr1." + random_hex(32);
    std::lock_guard lock(impl_->mutex);
    impl_->logins[credential] = {user, false};
    return credential;
}

std::string DevBackend::issue_access_token(const std::string& user) {
    const std::string token = "pat_" + random_hex(24);
    std::lock_guard lock(impl_->mutex);
    impl_->tokens[token] = {
        user, unix_ms() + static_cast<std::int64_t>(impl_->options.access_token_seconds) * 1000};
    return token;
}

void DevBackend::revoke_login(const std::string& login_credential) {
    std::vector<std::string> connected;
    {
        std::lock_guard lock(impl_->mutex);
        const auto found = impl_->logins.find(login_credential);
        if (found == impl_->logins.end()) return;
        found->second.revoked = true;
        // Access tokens of that user end with the login.
        for (auto& [token, entry] : impl_->tokens) {
            if (entry.user == found->second.user) entry.revoked = true;
        }
        for (const auto& [id, client] : impl_->clients) {
            if (client.user == found->second.user) connected.push_back(id);
        }
    }
    // Tell the clients first, then take their broker credentials away.
    std::string error;
    for (const auto& id : connected) {
        if (!impl_->publish_envelope(id, "auth.revoked", nlohmann::json::object(), "", error,
                                     true)) {
            impl_->log("auth.revoked not delivered to " + id + ": " + error);
        }
    }
    std::lock_guard lock(impl_->mutex);
    for (const auto& id : connected) impl_->clients.erase(id);
    impl_->write_credentials_locked();
}

void DevBackend::revoke_access_token(const std::string& token) {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->tokens.find(token);
    if (found != impl_->tokens.end()) found->second.revoked = true;
}

std::string DevBackend::make_attended_credential() const {
    return impl_->options.attended_prefix + random_hex(32);
}

bool DevBackend::stop_broker() {
    impl_->kill_broker();
    return true;
}

bool DevBackend::start_broker(std::string& error) {
    if (impl_->broker_pid > 0) return true;
    return impl_->launch_broker(error);
}

std::string DevBackend::host_client_id(const std::string& host_id) const {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->host_clients.find(host_id);
    return found == impl_->host_clients.end() ? std::string() : found->second;
}

bool DevBackend::wait_for_enrollment(const std::string& host_id,
                                     std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout,
                                   [&] { return impl_->host_clients.count(host_id) != 0; });
}

bool DevBackend::publish_to_client(const std::string& client_id, const std::string& type,
                                   const nlohmann::json& payload, std::string& error) {
    return impl_->publish_envelope(client_id, type, payload, "", error);
}

bool DevBackend::publish_to_host(const std::string& host_id, const std::string& type,
                                 const nlohmann::json& payload, std::string& error) {
    const std::string client_id = host_client_id(host_id);
    if (client_id.empty()) {
        error = "host " + host_id + " has not enrolled";
        return false;
    }
    return publish_to_client(client_id, type, payload, error);
}

bool DevBackend::publish_raw(const std::string& client_id, const std::string& payload,
                             std::string& error) {
    std::string topic;
    {
        std::lock_guard lock(impl_->mutex);
        const auto found = impl_->clients.find(client_id);
        if (found == impl_->clients.end()) {
            error = "no enrolled client " + client_id;
            return false;
        }
        topic = found->second.receive_topic;
    }
    return impl_->publish_bytes(topic, payload, error);
}

std::optional<ReceivedCommand> DevBackend::wait_for_command(const std::string& type,
                                                            std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    std::optional<ReceivedCommand> found;
    impl_->changed.wait_for(lock, timeout, [&] {
        for (const auto& command : impl_->received) {
            if (command.type == type) {
                found = command;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<ReceivedCommand> DevBackend::commands() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

void DevBackend::set_command_handler(const std::string& type,
                                     std::function<CommandReply(const ReceivedCommand&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers[type] = std::move(handler);
}

std::optional<nlohmann::json> DevBackend::registration(const std::string& computer_id) const {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->computers.find(computer_id);
    if (found == impl_->computers.end() || found->second.registration.is_null()) return {};
    return found->second.registration;
}

std::string DevBackend::certificate_fingerprint(const std::string& computer_id) const {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->computers.find(computer_id);
    return found == impl_->computers.end() ? std::string() : found->second.certificate_fingerprint;
}

std::string DevBackend::remote_id(const std::string& computer_id) const {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->computers.find(computer_id);
    return found == impl_->computers.end() ? std::string() : found->second.remote_id;
}

std::optional<nlohmann::json> DevBackend::host_metadata(const std::string& host_id) const {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->computers.find(host_id);
    if (found == impl_->computers.end() || found->second.metadata.is_null()) return {};
    return found->second.metadata;
}

void DevBackend::set_host_bindings(const std::string& host_id, const nlohmann::json& entries) {
    std::lock_guard lock(impl_->mutex);
    impl_->host_bindings[host_id] = entries.is_array() ? entries : nlohmann::json::array();
}

std::string DevBackend::open_relay_session(const std::string& computer_id) {
    const std::string token = "rs_" + random_hex(24);
    std::lock_guard lock(impl_->mutex);
    RelaySession session;
    session.computer_id = computer_id;
    session.expires_at_ms = unix_ms() + 2 * 3600 * 1000;
    impl_->relay_sessions[token] = session;
    return token;
}

}  // namespace tolm::devbackend
