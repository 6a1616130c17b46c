// Broker-side authorizer of the development backend, loaded into mosquitto.
//
// The backend hands every enrolled client a short-lived MQTT identity (client
// ID, user name, the access token as password, one publish and one receive
// topic) and writes it to a credentials file that only this plugin reads. The
// file holds SHA-256 digests of the passwords, never the passwords themselves.
// Line forms:
//   service <user name> <sha256 hex>
//   client <client ID> <user name> <sha256 hex> <expiry unix ms> <publish topic> <receive topic>
// A client may publish only to its publish topic and read only its receive
// topic; the backend's own service account may use every topic below the root.
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

constexpr const char* kTopicRoot = "pellaro/v1/";

struct ClientEntry {
    std::string user;
    std::string digest;
    std::int64_t expires_at_ms = 0;
    std::string publish_topic;
    std::string receive_topic;
};

struct Table {
    std::string path;
    timespec mtime{};
    off_t size = -1;
    ino_t inode = 0;
    std::string service_user;
    std::string service_digest;
    std::map<std::string, ClientEntry> clients;
};

mosquitto_plugin_id_t* g_identifier = nullptr;

// Re-reads the file when it changed; the backend replaces it atomically.
void refresh(Table& table) {
    struct stat info {};
    if (stat(table.path.c_str(), &info) != 0) {
        table.clients.clear();
        table.service_user.clear();
        table.size = -1;
        return;
    }
    if (info.st_size == table.size && info.st_ino == table.inode &&
        info.st_mtim.tv_sec == table.mtime.tv_sec && info.st_mtim.tv_nsec == table.mtime.tv_nsec) {
        return;
    }
    table.size = info.st_size;
    table.inode = info.st_ino;
    table.mtime = info.st_mtim;
    table.clients.clear();
    table.service_user.clear();
    table.service_digest.clear();
    std::ifstream in(table.path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "service") {
            fields >> table.service_user >> table.service_digest;
        } else if (kind == "client") {
            std::string id;
            ClientEntry entry;
            fields >> id >> entry.user >> entry.digest >> entry.expires_at_ms >>
                entry.publish_topic >> entry.receive_topic;
            if (fields && !id.empty()) table.clients[id] = entry;
        }
    }
}

std::string sha256_hex(const char* text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text, std::strlen(text), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

bool same_digest(const std::string& a, const std::string& b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int on_basic_auth(int, void* event_data, void* userdata) {
    auto* event = static_cast<mosquitto_evt_basic_auth*>(event_data);
    auto& table = *static_cast<Table*>(userdata);
    refresh(table);
    if (event->username == nullptr || event->password == nullptr) return MOSQ_ERR_AUTH;
    const std::string user = event->username;
    const std::string digest = sha256_hex(event->password);
    if (!table.service_user.empty() && user == table.service_user) {
        return same_digest(digest, table.service_digest) ? MOSQ_ERR_SUCCESS : MOSQ_ERR_AUTH;
    }
    const char* id = mosquitto_client_id(event->client);
    if (id == nullptr) return MOSQ_ERR_AUTH;
    const auto found = table.clients.find(id);
    if (found == table.clients.end()) return MOSQ_ERR_AUTH;
    const ClientEntry& entry = found->second;
    if (entry.user != user || !same_digest(digest, entry.digest)) return MOSQ_ERR_AUTH;
    if (entry.expires_at_ms <= now_ms()) return MOSQ_ERR_AUTH;
    return MOSQ_ERR_SUCCESS;
}

int on_acl_check(int, void* event_data, void* userdata) {
    auto* event = static_cast<mosquitto_evt_acl_check*>(event_data);
    auto& table = *static_cast<Table*>(userdata);
    refresh(table);
    if (event->topic == nullptr) return MOSQ_ERR_ACL_DENIED;
    const std::string topic = event->topic;
    const char* user = mosquitto_client_username(event->client);
    if (user != nullptr && !table.service_user.empty() && table.service_user == user) {
        return topic.rfind(kTopicRoot, 0) == 0 ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ACL_DENIED;
    }
    const char* id = mosquitto_client_id(event->client);
    if (id == nullptr || user == nullptr) return MOSQ_ERR_ACL_DENIED;
    const auto found = table.clients.find(id);
    if (found == table.clients.end() || found->second.user != user) return MOSQ_ERR_ACL_DENIED;
    const ClientEntry& entry = found->second;
    switch (event->access) {
        case MOSQ_ACL_WRITE:
            return topic == entry.publish_topic ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ACL_DENIED;
        case MOSQ_ACL_READ:
        case MOSQ_ACL_SUBSCRIBE:
        case MOSQ_ACL_UNSUBSCRIBE:
            return topic == entry.receive_topic ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ACL_DENIED;
        default:
            return MOSQ_ERR_ACL_DENIED;
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int mosquitto_plugin_version(int count,
                                                                    const int* versions) {
    for (int i = 0; i < count; ++i) {
        if (versions[i] == 5) return 5;
    }
    return -1;
}

__attribute__((visibility("default"))) int mosquitto_plugin_init(mosquitto_plugin_id_t* identifier,
                                                                 void** userdata,
                                                                 struct mosquitto_opt* options,
                                                                 int option_count) {
    auto* table = new Table;
    for (int i = 0; i < option_count; ++i) {
        if (std::strcmp(options[i].key, "credentials") == 0) table->path = options[i].value;
    }
    if (table->path.empty()) {
        mosquitto_log_printf(MOSQ_LOG_ERR, "pellaro auth: plugin_opt_credentials is missing");
        delete table;
        return MOSQ_ERR_INVAL;
    }
    g_identifier = identifier;
    *userdata = table;
    if (mosquitto_callback_register(identifier, MOSQ_EVT_BASIC_AUTH, on_basic_auth, nullptr,
                                    table) != MOSQ_ERR_SUCCESS ||
        mosquitto_callback_register(identifier, MOSQ_EVT_ACL_CHECK, on_acl_check, nullptr, table) !=
            MOSQ_ERR_SUCCESS) {
        return MOSQ_ERR_UNKNOWN;
    }
    return MOSQ_ERR_SUCCESS;
}

__attribute__((visibility("default"))) int mosquitto_plugin_cleanup(void* userdata,
                                                                    struct mosquitto_opt*, int) {
    if (g_identifier != nullptr) {
        mosquitto_callback_unregister(g_identifier, MOSQ_EVT_BASIC_AUTH, on_basic_auth, nullptr);
        mosquitto_callback_unregister(g_identifier, MOSQ_EVT_ACL_CHECK, on_acl_check, nullptr);
    }
    delete static_cast<Table*>(userdata);
    return MOSQ_ERR_SUCCESS;
}

}  // extern "C"
