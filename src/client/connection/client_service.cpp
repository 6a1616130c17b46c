#include "client/connection/client_service.h"

namespace tolm::client {

ClientService::ClientService(ClientConfig config) : config_(std::move(config)) {}

bool ClientService::login(const std::string& email, const std::string& password) {
    if (email.empty() || password.empty()) {
        status_text_ = "email and password are required";
        return false;
    }
    if (!config_.backend_url.empty()) {
        status_text_ = "signing in to a backend is not available in this build";
        return false;
    }
    config_.auth_token = "local-offline-token";
    status_text_.clear();
    return true;
}

bool ClientService::refresh_hosts(const std::string&) {
    if (!config_.backend_url.empty()) {
        status_text_ = "the computer list of a backend is not available in this build";
        return false;
    }
    hosts_.clear();
    status_text_.clear();
    return true;
}

bool ClientService::start_session(std::size_t host_index) {
    if (host_index >= hosts_.size()) {
        status_text_ = "host index out of range";
        return false;
    }
    status_text_ = "client sessions are not available in this build";
    return false;
}

void ClientService::stop_session() {
    status_ = ClientStatus{};
}

}  // namespace tolm::client
