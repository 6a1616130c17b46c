#include "app/settings/login/protected_data.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "app/settings/settings_file.h"
#include "platform/fs/file_lock.h"

namespace tolm::platform {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Binds the sealed value to its purpose so a sealed value of another kind
// cannot be swapped in.
constexpr std::string_view kAssociatedData = "pellaro-user-data";

using Key = std::array<unsigned char, kKeyBytes>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::optional<Key> load_or_create_key() {
    static std::mutex mutex;
    std::lock_guard guard(mutex);
    const auto path = settings_file::state_directory() / "user-data.key";
    ScopedFileUpdateLock lock(path);
    if (!lock.locked) return std::nullopt;
    std::string stored;
    if (!settings_file::read_optional_file(path, stored, kKeyBytes + 1)) return std::nullopt;
    Key key{};
    if (stored.size() == kKeyBytes) {
        std::copy(stored.begin(), stored.end(), key.begin());
        return key;
    }
    if (!stored.empty()) return std::nullopt;  // a damaged key is never replaced silently
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
    if (!settings_file::write_file_atomically(
            path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size())))
        return std::nullopt;
    return key;
}

std::string base64_encode(const std::vector<unsigned char>& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out(3 * text.size() / 4 + 1);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding bytes as data.
    if (text.back() == '=') --size;
    if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
    out.resize(size);
    return out;
}

}  // namespace

std::optional<std::string> protect_user_value(std::string_view value) {
    const auto key = load_or_create_key();
    if (!key) return std::nullopt;
    std::vector<unsigned char> sealed(kNonceBytes + value.size() + kTagBytes);
    if (RAND_bytes(sealed.data(), kNonceBytes) != 1) return std::nullopt;
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), sealed.data()) != 1)
        return std::nullopt;
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                          static_cast<int>(kAssociatedData.size())) != 1)
        return std::nullopt;
    if (EVP_EncryptUpdate(ctx.get(), sealed.data() + kNonceBytes, &len,
                          reinterpret_cast<const unsigned char*>(value.data()),
                          static_cast<int>(value.size())) != 1)
        return std::nullopt;
    if (EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kNonceBytes + len, &len) != 1)
        return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                            sealed.data() + kNonceBytes + value.size()) != 1)
        return std::nullopt;
    return std::string(kProtectedPrefix) + base64_encode(sealed);
}

UnprotectResult unprotect_user_value(std::string_view stored) {
    if (stored.substr(0, kProtectedPrefix.size()) != kProtectedPrefix)
        return {UnprotectStatus::plain, std::string(stored)};
    const UnprotectResult unreadable{UnprotectStatus::unreadable, {}};
    const auto sealed = base64_decode(stored.substr(kProtectedPrefix.size()));
    if (!sealed || sealed->size() < kNonceBytes + kTagBytes) return unreadable;
    const auto key = load_or_create_key();
    if (!key) return unreadable;
    const auto text_size = sealed->size() - kNonceBytes - kTagBytes;
    std::string value(text_size, '\0');
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), sealed->data()) != 1)
        return unreadable;
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                          static_cast<int>(kAssociatedData.size())) != 1)
        return unreadable;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(value.data()), &len,
                          sealed->data() + kNonceBytes, static_cast<int>(text_size)) != 1)
        return unreadable;
    std::array<unsigned char, kTagBytes> tag{};
    std::copy(sealed->end() - kTagBytes, sealed->end(), tag.begin());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1)
        return unreadable;
    int final_len = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(value.data()) + len,
                            &final_len) != 1)
        return unreadable;
    return {UnprotectStatus::opened, std::move(value)};
}

}  // namespace tolm::platform
