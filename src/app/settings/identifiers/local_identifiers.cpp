#include "app/settings/identifiers/local_identifiers.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "app/settings/settings_file.h"
#include "platform/fs/file_lock.h"

namespace tolm {
namespace {

constexpr std::string_view kCredentialPrefix = "rizurovu-r1:";

std::string hex(const unsigned char* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0F]);
    }
    return out;
}

bool lower_hex_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool valid_controller_id(const std::string& id) {
    return id.size() >= 8 && id.size() <= 96 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
           });
}

bool valid_credential(std::string_view credential) {
    return credential.size() == 76 && credential.starts_with(kCredentialPrefix) &&
           lower_hex_digits(credential.substr(kCredentialPrefix.size()));
}

}  // namespace

std::string generate_local_id_with_prefix(const char* prefix) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Without the system generator, the clock-seeded one still gives distinct IDs.
        std::random_device device;
        const auto seed = static_cast<std::uint64_t>(
                              std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          (static_cast<std::uint64_t>(device()) << 32);
        std::mt19937_64 generator(seed);
        for (auto& b : bytes) b = static_cast<unsigned char>(generator() & 0xFF);
    }
    return std::string(prefix) + hex(bytes, sizeof bytes);
}

std::string load_or_create_controller_id(const std::filesystem::path& identity_folder) {
    const auto path = identity_folder / "controller-id.txt";
    std::string line;
    {
        std::ifstream in(path, std::ios::binary);
        if (in && std::getline(in, line) && valid_controller_id(line)) return line;
    }
    auto id = generate_local_id_with_prefix("local-controller-");
    settings_file::write_file_atomically(path, id + "\n");
    return id;
}

}  // namespace tolm

namespace tolm::integration {

bool load_attended_host_credential(const std::filesystem::path& folder, std::string& credential,
                                   std::string& error) {
    credential.clear();
    const auto path = folder / "attended-host.credential";
    platform::ScopedFileUpdateLock lock(path);
    if (!lock.locked) {
        error = "Could not lock attended host identity";
        return false;
    }
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec && status.type() != std::filesystem::file_type::not_found) {
        error = "Could not read attended host identity";
        return false;
    }
    if (status.type() != std::filesystem::file_type::not_found) {
        std::ifstream in(path, std::ios::binary);
        std::string line;
        if (in && std::getline(in, line) && valid_credential(line)) {
            credential = line;
            return true;
        }
        error = "Invalid attended host identity";
        return false;
    }
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        error = "Could not generate host credential";
        return false;
    }
    const auto fresh = std::string(kCredentialPrefix) + hex(bytes, sizeof bytes);
    // The credential is a secret: written 0600 through a temporary file.
    if (!settings_file::write_file_atomically(path, fresh + "\n")) {
        error = "Could not save attended host identity";
        return false;
    }
    credential = fresh;
    return true;
}

bool is_attended_host_credential(std::string_view credential) {
    return valid_credential(credential);
}

std::string attended_host_id(const std::string& credential) {
    if (!valid_credential(credential)) return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(credential.data()), credential.size(), digest);
    return "attended-" + hex(digest, sizeof digest);
}

}  // namespace tolm::integration
