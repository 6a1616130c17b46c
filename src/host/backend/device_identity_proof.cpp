#include "host/backend/device_identity_proof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "app/settings/device_identity/device_identity.h"
#include "app/settings/identifiers/local_identifiers.h"
#include "host/backend/host_metadata.h"
#include "integration/backend_http/backend_http.h"

namespace tolm {

bool valid_host_id(std::string_view id) {
    return id.size() >= 8 && id.size() <= 96 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
           });
}

}  // namespace tolm

namespace tolm::integration {
namespace {

constexpr std::string_view kChallengeHeader = "pellaro-device-identity-v1";
constexpr std::size_t kMaxChallenge = 4096;
constexpr std::int64_t kPastSlackMs = 30000;
constexpr std::int64_t kFutureSlackMs = 180000;
constexpr const char* kCloneDetected =
    "DEVICE_CLONE_DETECTED: Sign in on this computer to register its new device identity.";

// Wipes the identity's key bytes when the proof is done, on every path.
struct IdentityWipe {
    TolmBudIdentity& identity;
    ~IdentityWipe() { OPENSSL_cleanse(&identity, sizeof identity); }
};

bool decimal_without_leading_zero(std::string_view text, std::size_t max_digits) {
    return !text.empty() && text.size() <= max_digits && text.front() != '0' &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Integer from 0 to 2^63-1; anything else (string, negative, fraction) is 0.
std::int64_t expires_at_of(const nlohmann::json& reply) {
    const auto it = reply.find("expiresAt");
    if (it == reply.end()) return 0;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(value)
                                                              : 0;
    }
    if (it->is_number_integer()) return std::max<std::int64_t>(it->get<std::int64_t>(), 0);
    return 0;
}

std::string string_member(const nlohmann::json& reply, const char* name,
                          const std::string& fallback) {
    const auto it = reply.find(name);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool http_status_is(const std::string& error, std::string_view status) {
    return error == status || (error.starts_with(status) && error.size() > status.size() &&
                               error[status.size()] == ':');
}

std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

BackendPost default_backend_post() {
    return &host::http_post;
}

ChallengeCheck validate_device_registration_challenge(std::string_view challenge,
                                                      std::string_view challenge_id,
                                                      std::string_view computer_id,
                                                      std::string_view public_key,
                                                      std::string_view platform_binding,
                                                      std::int64_t expires_at, std::int64_t now) {
    if (challenge.empty() || challenge.size() > kMaxChallenge ||
        challenge.find('\0') != std::string_view::npos)
        return ChallengeCheck::invalid;
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = challenge.find('\n', start);
        lines.push_back(challenge.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (lines.size() != 8) return ChallengeCheck::invalid;
    if (lines[0] != kChallengeHeader || lines[1] != challenge_id ||
        !decimal_without_leading_zero(lines[2], 19) || lines[3] != computer_id ||
        lines[4] != public_key || lines[5] != platform_binding || lines[6] != "1")
        return ChallengeCheck::invalid;
    if (expires_at < 1 || lines[7] != std::to_string(expires_at)) return ChallengeCheck::invalid;
    if (now - kPastSlackMs <= expires_at && expires_at <= now + kFutureSlackMs)
        return ChallengeCheck::valid;
    return ChallengeCheck::clock_out_of_range;
}

bool sign_device_registration_challenge(const TolmBudIdentity& identity, std::string_view challenge,
                                        std::string& signature) {
    signature.clear();
    if (challenge.empty() || challenge.size() > kMaxChallenge) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, identity.private_seed,
                                     sizeof identity.private_seed),
        &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    std::array<unsigned char, 64> bytes{};
    std::size_t length = bytes.size();
    const bool signed_ok =
        context && EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestSign(context.get(), bytes.data(), &length,
                       reinterpret_cast<const unsigned char*>(challenge.data()),
                       challenge.size()) == 1 &&
        length == bytes.size();
    if (signed_ok) signature = device_identity_hex(bytes.data(), bytes.size());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return signed_ok;
}

std::string device_identity_hex(const std::uint8_t* bytes, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

std::string device_registration_base_url(std::string url) {
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    return url;
}

bool append_device_identity_proof(const std::string& backend_url, const std::string& credential,
                                  const std::string& host_id, bool controller_only,
                                  const std::string& remote_access_id, nlohmann::json& document,
                                  std::string& proven_id, bool& proved, std::string& error,
                                  const BackendPost& post) {
    proven_id = host_id;
    proved = false;
    if (credential.empty() || is_attended_host_credential(credential)) return true;

    const auto state = ensure_device_identity();
    if (state.sign_in_pending) {
        error = kCloneDetected;
        return false;
    }
    if (!controller_only && state.device_id != host_id) return true;

    TolmBudIdentity identity{};
    IdentityWipe wipe{identity};
    char seed_path[TOLM_BUD_IDENTITY_PATH_MAX] = {};
    if (tolm_bud_identity_default_paths(state.key_folder.string().c_str(), seed_path) != 0 ||
        tolm_bud_identity_load(seed_path, &identity) != 0) {
        error = "Could not load this device's registration key";
        return false;
    }

    const nlohmann::json device{
        {"version", 1},
        {"publicKey", device_identity_hex(identity.public_key, sizeof identity.public_key)},
        {"platformBinding", state.enrollment_binding}};
    std::string previous_remote_id = remote_access_id.size() == 9
                                         ? remote_access_id
                                         : (controller_only ? std::string() : state.remote_id);
    nlohmann::json request{{"computerId", host_id},
                           {"controllerOnly", controller_only},
                           {"deviceIdentity", device},
                           {"transferOwnership", true}};
    if (previous_remote_id.size() == 9) request["previousRemoteId"] = previous_remote_id;

    std::string reply_text;
    std::string post_error;
    const bool posted =
        post(device_registration_base_url(backend_url) + "/computer/identity/challenge",
             compact(request), credential, reply_text, post_error);
    auto reply = nlohmann::json::parse(reply_text, nullptr, false);
    if (!reply.is_object()) reply = nlohmann::json::object();

    if (!posted) {
        OPENSSL_cleanse(&identity, sizeof identity);
        if (http_status_is(post_error, "HTTP 409") &&
            string_member(reply, "code", "") == "DEVICE_CLONE_DETECTED") {
            fork_device_identity_after_server_clone(state.device_id);
            error = kCloneDetected;
            return false;
        }
        if (http_status_is(post_error, "HTTP 404") || http_status_is(post_error, "HTTP 405")) {
            error.clear();
            return true;
        }
        error = post_error;
        return false;
    }

    const auto challenge_id = string_member(reply, "challengeId", "");
    const auto challenge = string_member(reply, "challenge", "");
    const auto computer_id = string_member(reply, "computerId", host_id);
    const auto expires_at = expires_at_of(reply);
    auto check = ChallengeCheck::invalid;
    std::string signature;
    if (challenge_id.size() >= 8 && challenge_id.size() <= 128 && valid_host_id(computer_id) &&
        !computer_id.starts_with("attended-")) {
        check = validate_device_registration_challenge(
            challenge, challenge_id, computer_id, device["publicKey"].get<std::string>(),
            state.enrollment_binding, expires_at, now_ms());
        if (check == ChallengeCheck::valid)
            sign_device_registration_challenge(identity, challenge, signature);
    }
    OPENSSL_cleanse(&identity, sizeof identity);
    if (signature.empty()) {
        error = check == ChallengeCheck::clock_out_of_range ? "DEVICE_CLOCK_OUT_OF_SYNC"
                                                            : "Invalid device identity challenge";
        return false;
    }
    auto proof = device;
    proof["challengeId"] = challenge_id;
    proof["signature"] = signature;
    proof["transferOwnership"] = true;
    document["deviceIdentity"] = std::move(proof);
    document["id"] = computer_id;
    proven_id = computer_id;
    proved = true;
    return true;
}

}  // namespace tolm::integration

namespace tolm::host {

bool request_remote_access_id(const HostConfig& config, const std::string& host_id,
                              std::string& remote_id, std::string& error,
                              const integration::BackendPost& post) {
    remote_id.clear();
    if (config.backend_url.empty()) {
        error = "backend URL is unavailable";
        return false;
    }
    const auto& credential = host_backend_credential(config);
    const bool attended = integration::is_attended_host_credential(credential);
    const auto url = trim_trailing_slash(config.backend_url) +
                     (attended ? "/computer/attended/remote-id" : "/computer/remote-id");
    std::string reply_text;
    if (!post(url, nlohmann::json{{"computerId", host_id}}.dump(), attended ? credential : "",
              reply_text, error))
        return false;
    std::string parse_error;
    const auto reply = parse_json_response(reply_text, parse_error);
    remote_id = json_string_value(reply, "remoteId", json_string_value(reply, "remote_id", ""));
    if (remote_id.size() == 9) {
        error.clear();
        return true;
    }
    error = "server did not return a Pellaro ID";
    return false;
}

}  // namespace tolm::host
