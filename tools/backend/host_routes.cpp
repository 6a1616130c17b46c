// Host endpoints: the device identity challenge, registration (binding a
// computer to a proven Ed25519 device key) and the nine-digit remote ID.
#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "backend_impl.h"
#include "crypto_util.h"
#include "routes.h"

namespace tolm::devbackend {

namespace {

constexpr std::int64_t kChallengeLifetimeMs = 120000;
constexpr std::size_t kMaxChallenges = 1024;

bool lower_hex(const std::string& text, std::size_t size) {
    return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string string_member(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

void DevBackend::Impl::route_identity_challenge(const httplib::Request& req,
                                                httplib::Response& res) {
    const Caller caller = caller_of(req);
    if (caller.token.empty() || caller.attended) {
        send_error(res, 401, "Login required");
        return;
    }
    nlohmann::json body;
    if (!json_body(req, res, body)) return;
    const std::string computer_id = string_member(body, "computerId");
    const auto identity = body.find("deviceIdentity");
    if (!valid_host_id(computer_id) || computer_id.rfind("attended-", 0) == 0 ||
        identity == body.end() || !identity->is_object()) {
        send_error(res, 400, "computerId and deviceIdentity are required", "INVALID_REQUEST");
        return;
    }
    const std::string public_key = string_member(*identity, "publicKey");
    const std::string binding = string_member(*identity, "platformBinding");
    if (identity->value("version", 0) != 1 || !lower_hex(public_key, 64) || binding.empty() ||
        binding.size() > 512 ||
        binding.find_first_of(std::string("\n\0", 2)) != std::string::npos) {
        send_error(res, 400, "Invalid device identity", "INVALID_REQUEST");
        return;
    }
    std::lock_guard lock(mutex);
    // The same device key answering from another platform is a copied identity.
    for (const auto& [id, computer] : computers) {
        if (computer.public_key == public_key && computer.platform_binding != binding) {
            send_error(res, 409, "This device identity is already in use on another computer",
                       "DEVICE_CLONE_DETECTED");
            return;
        }
    }
    const std::int64_t now = unix_ms();
    std::erase_if(challenges,
                  [now](const auto& entry) { return entry.second.expires_at_ms <= now; });
    if (challenges.size() >= kMaxChallenges) {
        send_error(res, 429, "Too many open challenges");
        return;
    }
    Challenge challenge;
    const std::string challenge_id = "ch_" + random_hex(16);
    challenge.computer_id = computer_id;
    challenge.public_key = public_key;
    challenge.platform_binding = binding;
    challenge.user = caller.user;
    challenge.expires_at_ms = now + kChallengeLifetimeMs;
    challenge.text = "pellaro-device-identity-v1\n" + challenge_id + "\n" + std::to_string(now) +
                     "\n" + computer_id + "\n" + public_key + "\n" + binding + "\n1\n" +
                     std::to_string(challenge.expires_at_ms);
    challenge.previous_remote_id = string_member(body, "previousRemoteId");
    challenges[challenge_id] = challenge;
    send_json(res, 200,
              {{"challengeId", challenge_id},
               {"challenge", challenge.text},
               {"computerId", computer_id},
               {"expiresAt", challenge.expires_at_ms}});
}

std::string DevBackend::Impl::new_remote_id_locked() {
    std::string id;
    do {
        id = random_digits(9);
    } while (remote_ids.count(id) != 0);
    remote_ids.insert(id);
    return id;
}

void DevBackend::Impl::route_register(const httplib::Request& req, httplib::Response& res,
                                      bool attended) {
    const Caller caller = caller_of(req);
    if (caller.token.empty() || caller.attended != attended) {
        send_error(res, 401, "Login required");
        return;
    }
    nlohmann::json body;
    if (!json_body(req, res, body)) return;
    const std::string computer_id = string_member(body, "id");
    if (!valid_host_id(computer_id) && !(attended && computer_id == caller.host_id)) {
        send_error(res, 400, "id is not a valid computer ID", "INVALID_REQUEST");
        return;
    }
    if (attended && computer_id != caller.host_id) {
        send_error(res, 403, "An attended host registers under its own ID");
        return;
    }
    std::lock_guard lock(mutex);
    Challenge proven;
    bool has_proof = false;
    const auto identity = body.find("deviceIdentity");
    if (identity != body.end() && !attended) {
        const std::string challenge_id =
            identity->is_object() ? string_member(*identity, "challengeId") : std::string();
        const auto challenge = challenges.find(challenge_id);
        if (challenge == challenges.end()) {
            send_error(res, 403, "Unknown or used device identity challenge",
                       "DEVICE_IDENTITY_INVALID");
            return;
        }
        proven = challenge->second;
        challenges.erase(challenge);  // one answer per challenge
        if (proven.expires_at_ms <= unix_ms() || proven.user != caller.user ||
            proven.computer_id != computer_id ||
            string_member(*identity, "publicKey") != proven.public_key ||
            string_member(*identity, "platformBinding") != proven.platform_binding ||
            !ed25519_verify(proven.public_key, string_member(*identity, "signature"),
                            proven.text)) {
            send_error(res, 403, "The device identity proof is not valid",
                       "DEVICE_IDENTITY_INVALID");
            return;
        }
        has_proof = true;
    }
    const auto existing = computers.find(computer_id);
    if (existing != computers.end() && !existing->second.registration.is_null()) {
        const Computer& known = existing->second;
        // A computer bound to a device key stays with whoever proves that key.
        if (!known.public_key.empty() && (!has_proof || proven.public_key != known.public_key) &&
            !(has_proof && identity->value("transferOwnership", false))) {
            send_error(res, 403, "This computer is bound to another device identity",
                       "DEVICE_IDENTITY_REQUIRED");
            return;
        }
        if (!attended && known.owner != caller.user && !has_proof) {
            send_error(res, 403, "This computer belongs to another account");
            return;
        }
    }
    Computer& computer = computers[computer_id];
    computer.owner = caller.user;
    computer.attended = attended;
    if (has_proof) {
        computer.public_key = proven.public_key;
        computer.platform_binding = proven.platform_binding;
    }
    nlohmann::json stored = body;
    stored.erase("deviceIdentity");
    computer.registration = stored;
    if (computer.remote_id.empty() && has_proof && proven.previous_remote_id.size() == 9) {
        // A re-created identity keeps the remote ID of its owner's earlier computer.
        for (auto& [id, other] : computers) {
            if (id != computer_id && other.remote_id == proven.previous_remote_id &&
                other.owner == caller.user) {
                computer.remote_id = other.remote_id;
                other.remote_id.clear();
                break;
            }
        }
    }
    if (computer.remote_id.empty()) computer.remote_id = new_remote_id_locked();
    log("registered " + computer_id + (has_proof ? " with a device identity proof" : ""));
    nlohmann::json reply = {{"id", computer_id},
                            {"remoteId", computer.remote_id},
                            {"budFingerprint", string_member(body, "budFingerprint")},
                            {"publicAddress", req.remote_addr}};
    changed.notify_all();
    send_json(res, 200, reply);
}

void DevBackend::Impl::route_remote_id(const httplib::Request& req, httplib::Response& res,
                                       bool attended) {
    const Caller caller = caller_of(req);
    // A signed-in host asks without a bearer; an attended host shows its credential.
    if (attended ? !caller.attended : (!bearer_of(req).empty() && caller.token.empty())) {
        send_error(res, 401, "Login required");
        return;
    }
    nlohmann::json body;
    if (!json_body(req, res, body)) return;
    const std::string computer_id = string_member(body, "computerId");
    if (attended && computer_id != caller.host_id) {
        send_error(res, 403, "An attended host asks for its own ID only");
        return;
    }
    std::lock_guard lock(mutex);
    const auto computer = computers.find(computer_id);
    if (computer == computers.end() || computer->second.registration.is_null()) {
        send_error(res, 404, "Unknown computer");
        return;
    }
    if (!caller.user.empty() && computer->second.owner != caller.user) {
        send_error(res, 403, "This computer belongs to another account");
        return;
    }
    send_json(res, 200, {{"remoteId", computer->second.remote_id}});
}

void DevBackend::Impl::route_certificate_rotate(const httplib::Request& req,
                                                httplib::Response& res) {
    const std::string computer_id = req.matches[1];
    const Caller caller = caller_of(req);
    if (caller.token.empty()) {
        send_error(res, 401, "Login required");
        return;
    }
    nlohmann::json body;
    if (!json_body(req, res, body)) return;
    const std::string fingerprint = string_member(body, "fingerprint");
    const bool hex = fingerprint.size() == 64 &&
                     std::all_of(fingerprint.begin(), fingerprint.end(),
                                 [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (!hex) {
        send_error(res, 400, "fingerprint must be 64 hexadecimal digits", "INVALID_REQUEST");
        return;
    }
    std::lock_guard lock(mutex);
    const auto computer = computers.find(computer_id);
    if (computer == computers.end() || computer->second.registration.is_null()) {
        send_error(res, 404, "Unknown computer");
        return;
    }
    if (!owns_computer_locked(caller, computer_id)) {
        send_error(res, 403, "This computer belongs to another account");
        return;
    }
    computer->second.certificate_fingerprint = fingerprint;
    log("certificate rotated for " + computer_id);
    send_json(res, 200, {{"id", computer_id}, {"fingerprint", fingerprint}});
}

void DevBackend::Impl::install_host_routes() {
    server->Post("/computer/identity/challenge",
                 [this](const httplib::Request& req, httplib::Response& res) {
                     route_identity_challenge(req, res);
                 });
    server->Post("/computer/register", [this](const httplib::Request& req, httplib::Response& res) {
        route_register(req, res, false);
    });
    server->Post("/computer/attended/register",
                 [this](const httplib::Request& req, httplib::Response& res) {
                     route_register(req, res, true);
                 });
    server->Post("/computer/remote-id",
                 [this](const httplib::Request& req, httplib::Response& res) {
                     route_remote_id(req, res, false);
                 });
    server->Post("/computer/attended/remote-id",
                 [this](const httplib::Request& req, httplib::Response& res) {
                     route_remote_id(req, res, true);
                 });
    server->Post(R"(/computer/([^/]+)/certificate/rotate)",
                 [this](const httplib::Request& req, httplib::Response& res) {
                     route_certificate_rotate(req, res);
                 });
}

}  // namespace tolm::devbackend
