#include "app/settings/device_identity/device_identity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "app/settings/device_identity/machine_identity.h"
#include "app/settings/identifiers/local_identifiers.h"
#include "base/state_dir.h"
#include "platform/fs/atomic_file.h"
#include "platform/fs/file_lock.h"

namespace tolm {

namespace {

namespace fs = std::filesystem;

constexpr const char* kManifestName = "device-identity-v1.txt";
constexpr const char* kCacheName = "host-id.txt";
constexpr const char* kMagic = "pellaro-device-v1";
constexpr size_t kMaxManifest = 1024;
// Fixed labels of the two digests (19 and 13 bytes).
constexpr std::string_view kPlatformLabel = "pellaro-smbios-uuid";
constexpr std::string_view kSystemLabel = "pellaro-os-id";
static_assert(kPlatformLabel.size() == 19 && kSystemLabel.size() == 13);

struct Manifest {
    std::string device_id;
    std::string platform_digest;
    std::string system_digest;
    std::string key_folder_name;
    bool sign_in_pending = false;
    std::string remote_id;
    std::string enrollment_binding;
    bool seven_lines = false;
};

[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

bool valid_device_id(const std::string& id) {
    if (id.size() < 8 || id.size() > 96) return false;
    for (char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool lower_hex(const std::string& s, size_t length) {
    if (s.size() != length) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool valid_digest(const std::string& s) {
    return s.empty() || lower_hex(s, 64);
}

bool valid_key_folder_name(const std::string& s) {
    return s.empty() || (s.rfind("device-", 0) == 0 && lower_hex(s.substr(7), 32));
}

bool valid_remote_id(const std::string& s) {
    if (s.size() != 9) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string hex(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string digest(std::string_view label, const std::string& identity) {
    if (identity.empty()) return "";
    const std::string text = std::string(label) + "\n" + identity;
    uint8_t out[32];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
        fail("Could not derive local device binding");
    }
    return hex(out, 32);
}

std::string fresh_random_device_id() {
    uint8_t bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) fail("Could not generate a new device identity");
    return "local-" + hex(bytes, sizeof(bytes));
}

bool path_is_symlink(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

bool getline_trimmed(std::istream& in, std::string* line) {
    if (!std::getline(in, *line)) return false;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

Manifest read_manifest(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status) || fs::file_size(path, ec) > kMaxManifest || ec) {
        fail("Invalid device identity manifest");
    }
    std::ifstream in(path, std::ios::binary);
    std::string lines[7];
    for (auto& line : lines) {
        if (!getline_trimmed(in, &line)) fail("Incomplete device identity manifest");
    }
    if (lines[0] != kMagic || !valid_device_id(lines[1]) || !valid_digest(lines[2]) ||
        !valid_digest(lines[3]) || !valid_key_folder_name(lines[4]) ||
        (lines[5] != "0" && lines[5] != "1") || (!lines[6].empty() && !valid_remote_id(lines[6]))) {
        fail("Invalid device identity manifest");
    }
    Manifest m{lines[1], lines[2], lines[3], lines[4], lines[5] == "1", lines[6], "", false};
    std::string eighth;
    if (getline_trimmed(in, &eighth)) {
        if (!valid_digest(eighth)) fail("Invalid enrollment binding");
        m.enrollment_binding = eighth;
        std::string more;
        if (getline_trimmed(in, &more)) fail("Unexpected device identity manifest data");
    } else {
        m.enrollment_binding = !m.platform_digest.empty() ? m.platform_digest : m.system_digest;
        m.seven_lines = true;
    }
    return m;
}

void write_atomic(const fs::path& path, const std::string& text) {
    const fs::path tmp = path.string() + ".tmp";
    if (path_is_symlink(path)) fail("Device identity path must not be a symbolic link");
    if (path_is_symlink(tmp)) fail("Device identity temporary path must not be a symbolic link");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fail("Could not protect device identity manifest");
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok || !platform::atomic_replace_file(tmp, path)) {
        fail("Could not save device identity manifest");
    }
}

void write_manifest(const fs::path& path, const Manifest& m) {
    write_atomic(path, std::string(kMagic) + "\n" + m.device_id + "\n" + m.platform_digest + "\n" +
                           m.system_digest + "\n" + m.key_folder_name + "\n" +
                           (m.sign_in_pending ? "1" : "0") + "\n" + m.remote_id + "\n" +
                           m.enrollment_binding + "\n");
}

std::string read_cache(const fs::path& dir) {
    std::ifstream in(dir / kCacheName, std::ios::binary);
    std::string line;
    if (!in || !getline_trimmed(in, &line) || !valid_device_id(line)) return "";
    return line;
}

void write_cache_if_needed(const fs::path& dir, const std::string& id) {
    std::ifstream in(dir / kCacheName, std::ios::binary);
    const std::string current((std::istreambuf_iterator<char>(in)), {});
    if (current != id + "\n") write_atomic(dir / kCacheName, id + "\n");
}

fs::path key_folder_of(const fs::path& dir, const Manifest& m) {
    const fs::path folder = m.key_folder_name.empty() ? dir : dir / m.key_folder_name;
    if (path_is_symlink(folder)) fail("Device key directory must not be a symbolic link");
    return folder;
}

void make_folder(const fs::path& folder) {
    std::error_code ec;
    const bool created = fs::create_directories(folder, ec);
    if (ec) throw std::runtime_error("Could not create device identity folder");
    // Key folders hold secrets: private to the user when we make them.
    if (created) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
}

DeviceIdentityState state_of(const fs::path& key_folder, const Manifest& m) {
    return {m.device_id, m.enrollment_binding, key_folder, m.sign_in_pending, m.remote_id};
}

void fork_into(Manifest& m) {
    m.device_id = fresh_random_device_id();
    m.key_folder_name = generate_local_id_with_prefix("device-");
    m.sign_in_pending = true;
    m.remote_id.clear();
    m.enrollment_binding = !m.platform_digest.empty() ? m.platform_digest : m.system_digest;
}

// Runs an update of the manifest of the state directory under the update lock.
template <typename Update>
auto with_locked_manifest(const fs::path& dir, Update update) {
    const fs::path manifest = dir / kManifestName;
    platform::ScopedFileUpdateLock lock(manifest);
    if (!lock.locked) fail("Could not lock device identity manifest");
    return update(manifest);
}

fs::path ensured_state_dir() {
    const fs::path dir = state_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

bool hardware_ids_disabled() {
    const char* value = std::getenv("TOLM_DISABLE_HARDWARE_HOST_ID");
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

}  // namespace

DeviceIdentityState load_or_create_device_identity(const fs::path& dir,
                                                   const std::string& machine_id,
                                                   const std::string& hardware_id) {
    make_folder(dir);
    return with_locked_manifest(dir, [&](const fs::path& path) {
        const std::string pc = digest(kPlatformLabel, hardware_id);
        const std::string sc = digest(kSystemLabel, machine_id);
        Manifest m;
        bool must_write = false;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) {
            const std::string cached = read_cache(dir);
            m.device_id = cached.empty() ? fresh_random_device_id() : cached;
            m.platform_digest = pc;
            m.system_digest = sc;
            m.enrollment_binding = !pc.empty() ? pc : sc;
            must_write = true;
        } else {
            m = read_manifest(path);
            const bool different =
                !m.platform_digest.empty()
                    ? (!pc.empty() && pc != m.platform_digest)
                    : (!m.system_digest.empty() && !sc.empty() && sc != m.system_digest);
            if (different) {
                m.platform_digest = pc;
                m.system_digest = sc;
                fork_into(m);
                m.enrollment_binding = !pc.empty() ? pc : sc;
                must_write = true;
            } else {
                if (!pc.empty() && pc != m.platform_digest) {
                    m.platform_digest = pc;
                    must_write = true;
                }
                if (!sc.empty() && sc != m.system_digest) {
                    m.system_digest = sc;
                    must_write = true;
                }
                must_write = must_write || m.seven_lines;
            }
        }
        const fs::path key_folder = key_folder_of(dir, m);
        make_folder(key_folder);
        if (must_write) write_manifest(path, m);
        write_cache_if_needed(dir, m.device_id);
        return state_of(key_folder, m);
    });
}

DeviceIdentityState ensure_device_identity() {
    const bool disabled = hardware_ids_disabled();
    const std::string machine = disabled ? "" : platform_machine_id();
    const std::string hardware = disabled ? "" : platform_hardware_id();
    return load_or_create_device_identity(ensured_state_dir(), machine, hardware);
}

fs::path identity_state_dir() {
    return ensure_device_identity().key_folder;
}

DeviceIdentityState read_device_identity_state(const fs::path& dir) {
    const Manifest m = read_manifest(dir / kManifestName);
    return state_of(key_folder_of(dir, m), m);
}

void acknowledge_device_login() {
    const fs::path dir = ensured_state_dir();
    with_locked_manifest(dir, [](const fs::path& path) {
        Manifest m = read_manifest(path);
        if (!m.sign_in_pending) return;
        m.sign_in_pending = false;
        write_manifest(path, m);
    });
}

void remember_registered_device_identity(const std::string& current_id,
                                         const std::string& canonical_id,
                                         const std::string& remote_id) {
    if (!valid_device_id(canonical_id)) fail("Invalid canonical device ID");
    const fs::path dir = ensured_state_dir();
    with_locked_manifest(dir, [&](const fs::path& path) {
        Manifest m = read_manifest(path);
        if (m.device_id != current_id) fail("Device identity changed during registration");
        m.device_id = canonical_id;
        if (valid_remote_id(remote_id)) m.remote_id = remote_id;
        write_manifest(path, m);
        write_atomic(dir / kCacheName, canonical_id + "\n");
    });
}

void remember_device_remote_id(const std::string& remote_id) {
    if (!valid_remote_id(remote_id)) return;
    const DeviceIdentityState state = ensure_device_identity();
    if (!state.sign_in_pending && state.remote_id.empty()) {
        remember_registered_device_identity(state.device_id, state.device_id, remote_id);
    }
}

void fork_device_identity_after_server_clone(const std::string& current_id) {
    const fs::path dir = ensured_state_dir();
    with_locked_manifest(dir, [&](const fs::path& path) {
        Manifest m = read_manifest(path);
        if (m.device_id != current_id) fail("Device identity changed during clone recovery");
        fork_into(m);
        make_folder(key_folder_of(dir, m));
        write_manifest(path, m);
        write_atomic(dir / kCacheName, m.device_id + "\n");
    });
}

}  // namespace tolm
