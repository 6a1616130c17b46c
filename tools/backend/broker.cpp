// The broker: Debian's mosquitto with a secure WebSocket listener for clients
// and a plain listener for the backend's own service account, both on loopback.
// Who may connect and which topics they may use is decided by our authorizer
// plugin from the credentials file the backend writes at each enrolment.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "backend_impl.h"
#include "crypto_util.h"
#include "process.h"

#ifndef PELLARO_MOSQUITTO_AUTH_PLUGIN
#error "PELLARO_MOSQUITTO_AUTH_PLUGIN must name the authorizer plugin"
#endif

namespace tolm::devbackend {

namespace {

std::string current_user_name() {
    if (const passwd* entry = getpwuid(geteuid())) return entry->pw_name;
    return "root";
}

bool write_private_file(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        chmod(temp.c_str(), 0600);
        out << text;
        out.flush();
        if (!out) return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

bool DevBackend::Impl::write_broker_config(std::string& error) {
    broker_config = dir + "/mosquitto.conf";
    credentials_file = dir + "/mqtt-credentials";
    std::string text;
    // mosquitto started as root drops to this user; it must be able to read
    // the 0600 key and credentials in our folder.
    if (geteuid() == 0) text += "user " + current_user_name() + "\n";
    text += "per_listener_settings false\nallow_anonymous false\npersistence false\n";
    text += "log_dest file " + dir + "/mosquitto.log\n";
    text += "log_type error\nlog_type warning\nlog_type notice\nconnection_messages true\n";
    text += "plugin " + std::string(PELLARO_MOSQUITTO_AUTH_PLUGIN) + "\n";
    text += "plugin_opt_credentials " + credentials_file + "\n";
    text += "listener " + std::to_string(mqtt_port) + " 127.0.0.1\n";
    // The websockets listener hands its address to libwebsockets, which binds
    // every interface for an IP address but only loopback for the interface name.
    text += "listener " + std::to_string(wss_port) + " lo\nsocket_domain ipv4\n";
    text += "protocol websockets\n";
    text += "cafile " + certs.ca_file + "\ncertfile " + certs.cert_file + "\nkeyfile " +
            certs.key_file + "\n";
    if (!write_private_file(broker_config, text)) {
        error = "could not write the broker configuration";
        return false;
    }
    std::lock_guard lock(mutex);
    write_credentials_locked();
    return true;
}

void DevBackend::Impl::write_credentials_locked() {
    const std::int64_t now = unix_ms();
    std::string text = "service " + service_user + " " + sha256_hex(service_password) + "\n";
    for (auto it = clients.begin(); it != clients.end();) {
        const MqttClient& client = it->second;
        if (client.expires_at_ms <= now) {
            it = clients.erase(it);
            continue;
        }
        text += "client " + it->first + " " + client.username + " " + client.password_digest + " " +
                std::to_string(client.expires_at_ms) + " " + client.publish_topic + " " +
                client.receive_topic + "\n";
        ++it;
    }
    if (!write_private_file(credentials_file, text)) log("could not write the MQTT credentials");
}

bool DevBackend::Impl::launch_broker(std::string& error) {
    const std::string mosquitto = find_program("mosquitto");
    if (mosquitto.empty()) {
        error = "mosquitto is not installed";
        return false;
    }
    broker_pid = spawn_program({mosquitto, "-c", broker_config}, dir + "/mosquitto.out");
    if (broker_pid < 0) {
        error = "mosquitto could not be started";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        if (port_accepts(mqtt_port) && port_accepts(wss_port)) {
            log("broker listening: mqtt 127.0.0.1:" + std::to_string(mqtt_port) +
                ", wss 127.0.0.1:" + std::to_string(wss_port));
            return true;
        }
        int status = 0;
        if (waitpid(broker_pid, &status, WNOHANG) == broker_pid) {
            broker_pid = -1;
            error = "mosquitto exited at start (see " + dir + "/mosquitto.log)";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill_broker();
    error = "mosquitto did not open its listeners";
    return false;
}

void DevBackend::Impl::kill_broker() {
    stop_program(broker_pid);
    broker_pid = -1;
}

}  // namespace tolm::devbackend
