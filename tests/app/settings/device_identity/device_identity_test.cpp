#include "app/settings/device_identity/device_identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/settings/device_identity/machine_identity.h"

namespace fs = std::filesystem;

namespace {

class StateDir {
  public:
    StateDir() {
        std::string pattern = (fs::temp_directory_path() / "pellaro-devid-XXXXXX").string();
        path_ = mkdtemp(pattern.data()) ? pattern : std::string();
        previous_ = getenv("TOLM_STATE_DIR") ? getenv("TOLM_STATE_DIR") : "";
        setenv("TOLM_STATE_DIR", path_.c_str(), 1);
    }
    ~StateDir() {
        if (previous_.empty()) {
            unsetenv("TOLM_STATE_DIR");
        } else {
            setenv("TOLM_STATE_DIR", previous_.c_str(), 1);
        }
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path path() const { return path_; }
    fs::path manifest() const { return path() / "device-identity-v1.txt"; }

  private:
    std::string path_;
    std::string previous_;
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// A raw SMBIOS blob: header, a type-0 structure with strings, then the given type-1.
std::vector<uint8_t> smbios(std::vector<uint8_t> system_uuid, uint8_t formatted = 27) {
    std::vector<uint8_t> table = {0, 4, 0, 0, 'v', 'e', 'n', 0, 0};  // type 0, one string
    std::vector<uint8_t> system(formatted, 0);
    system[0] = 1;
    system[1] = formatted;
    if (formatted >= 24) std::copy(system_uuid.begin(), system_uuid.end(), system.begin() + 8);
    table.insert(table.end(), system.begin(), system.end());
    table.push_back(0);
    table.push_back(0);
    std::vector<uint8_t> end = {127, 4, 0, 0, 0, 0};
    table.insert(table.end(), end.begin(), end.end());
    std::vector<uint8_t> raw = {0, 3, 4, 0, static_cast<uint8_t>(table.size()), 0, 0, 0};
    raw.insert(raw.end(), table.begin(), table.end());
    return raw;
}

}  // namespace

TEST(MachineIdentity, SmbiosUuid) {
    std::vector<uint8_t> uuid;
    for (int i = 0; i < 16; ++i) uuid.push_back(static_cast<uint8_t>(i * 0x11));
    auto raw = smbios(uuid);
    EXPECT_EQ(tolm::platform::smbios_uuid_identity(raw.data(), raw.size()),
              "smbios:00112233445566778899aabbccddeeff");
    raw = smbios(std::vector<uint8_t>(16, 0xFF));
    EXPECT_EQ(tolm::platform::smbios_uuid_identity(raw.data(), raw.size()), "");
    raw = smbios(uuid, 23);  // too short to hold the UUID: skipped
    EXPECT_EQ(tolm::platform::smbios_uuid_identity(raw.data(), raw.size()), "");
    raw = smbios(uuid);
    raw[4] += 10;  // the header claims more table than there is
    EXPECT_EQ(tolm::platform::smbios_uuid_identity(raw.data(), raw.size()), "");
    EXPECT_EQ(tolm::platform::smbios_uuid_identity(raw.data(), 7), "");
}

TEST(MachineIdentity, MachineIdFileIsTrimmed) {
    StateDir dir;
    write_all(dir.path() / "machine-id", "  0123456789ABCDEF0123456789abcdef \n");
    EXPECT_EQ(tolm::platform::machine_id_from_file(dir.path() / "machine-id"),
              "0123456789ABCDEF0123456789abcdef");
    EXPECT_EQ(tolm::platform::machine_id_from_file(dir.path() / "absent"), "");
    // The system's table file lacks the header; the reader supplies it.
    std::vector<uint8_t> uuid(16, 0x42);
    const auto raw = smbios(uuid);
    std::ofstream(dir.path() / "DMI", std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()) + 8, static_cast<long>(raw.size() - 8));
    EXPECT_EQ(tolm::platform::hardware_id_from_table_file(dir.path() / "DMI"),
              "smbios:42424242424242424242424242424242");
}

TEST(DeviceIdentity, FirstRunKeepsCachedIdAndIsStable) {
    StateDir dir;
    write_all(dir.path() / "host-id.txt", "cached-id-1234\r\n");
    const auto first = tolm::load_or_create_device_identity(dir.path(), "machine", "smbios:aa");
    EXPECT_EQ(first.device_id, "cached-id-1234");
    EXPECT_FALSE(first.sign_in_pending);
    EXPECT_EQ(first.key_folder, dir.path());
    const auto lines = lines_of(dir.manifest());
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "pellaro-device-v1");
    EXPECT_EQ(lines[7], lines[2]);  // binding = platform digest
    EXPECT_EQ(first.enrollment_binding, lines[2]);
    EXPECT_EQ(read_all(dir.path() / "host-id.txt"), "cached-id-1234\n");

    const auto again = tolm::load_or_create_device_identity(dir.path(), "machine", "smbios:aa");
    EXPECT_EQ(again.device_id, first.device_id);
    EXPECT_EQ(again.enrollment_binding, first.enrollment_binding);

    // Only the system id known: the binding is the system digest.
    StateDir other;
    const auto system_only = tolm::load_or_create_device_identity(other.path(), "machine", "");
    EXPECT_EQ(system_only.device_id.rfind("local-", 0), 0u);
    EXPECT_EQ(system_only.enrollment_binding, lines_of(other.manifest())[3]);
}

TEST(DeviceIdentity, CopiedToAnotherComputerForks) {
    StateDir dir;
    const auto original = tolm::load_or_create_device_identity(dir.path(), "m1", "smbios:aa");
    tolm::remember_registered_device_identity(original.device_id, original.device_id, "123456789");
    const auto moved = tolm::load_or_create_device_identity(dir.path(), "m1", "smbios:bb");
    EXPECT_NE(moved.device_id, original.device_id);
    EXPECT_EQ(moved.device_id.rfind("local-", 0), 0u);
    EXPECT_TRUE(moved.sign_in_pending);
    EXPECT_EQ(moved.remote_id, "");
    EXPECT_EQ(moved.key_folder.filename().string().rfind("device-", 0), 0u);
    EXPECT_TRUE(fs::is_directory(moved.key_folder));
    struct stat st {};
    ASSERT_EQ(stat(moved.key_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(moved.enrollment_binding, original.enrollment_binding);

    // Without hardware ids (both empty) nothing forks and the stored digests stay.
    const std::string before = read_all(dir.manifest());
    const auto same = tolm::load_or_create_device_identity(dir.path(), "", "");
    EXPECT_EQ(same.device_id, moved.device_id);
    EXPECT_EQ(read_all(dir.manifest()), before);
}

TEST(DeviceIdentity, ManifestChecks) {
    StateDir dir;
    tolm::load_or_create_device_identity(dir.path(), "m", "smbios:aa");
    const std::string good = read_all(dir.manifest());
    const auto lines = lines_of(dir.manifest());
    auto rewrite_and_read = [&](const std::string& text) {
        write_all(dir.manifest(), text);
        return error_of([&] { tolm::read_device_identity_state(dir.path()); });
    };
    EXPECT_EQ(rewrite_and_read(std::string(1025, 'x')), "Invalid device identity manifest");
    EXPECT_EQ(rewrite_and_read("other-magic\n" + good.substr(good.find('\n') + 1)),
              "Invalid device identity manifest");
    std::string six;
    for (int i = 0; i < 6; ++i) six += lines[i] + "\n";
    EXPECT_EQ(rewrite_and_read(six), "Incomplete device identity manifest");
    EXPECT_EQ(rewrite_and_read(good + "\n"), "Unexpected device identity manifest data");
    std::string crlf;
    for (const auto& l : lines) crlf += l + "\r\n";
    EXPECT_EQ(rewrite_and_read(crlf), "");
    std::string bad_binding = good.substr(0, good.rfind(lines[7])) + "XYZ\n";
    EXPECT_EQ(rewrite_and_read(bad_binding), "Invalid enrollment binding");

    // A seven-line manifest: binding from line 3, rewritten with eight lines.
    std::string seven;
    for (int i = 0; i < 7; ++i) seven += lines[i] + "\n";
    write_all(dir.manifest(), seven);
    EXPECT_EQ(tolm::read_device_identity_state(dir.path()).enrollment_binding, lines[2]);
    tolm::load_or_create_device_identity(dir.path(), "m", "smbios:aa");
    EXPECT_EQ(lines_of(dir.manifest()).size(), 8u);

    // A manifest that is a symbolic link is refused and never replaced.
    fs::remove(dir.manifest());
    write_all(dir.path() / "elsewhere.txt", good);
    fs::create_symlink(dir.path() / "elsewhere.txt", dir.manifest());
    EXPECT_EQ(error_of([&] { tolm::load_or_create_device_identity(dir.path(), "m", "smbios:aa"); }),
              "Invalid device identity manifest");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.manifest())));
}

TEST(DeviceIdentity, RegistrationRemoteIdLoginAndCloneRecovery) {
    StateDir dir;
    setenv("TOLM_DISABLE_HARDWARE_HOST_ID", "1", 1);
    const auto state = tolm::ensure_device_identity();
    EXPECT_EQ(state.enrollment_binding, "");  // both ids ignored
    EXPECT_EQ(
        error_of([&] { tolm::remember_registered_device_identity(state.device_id, "short", ""); }),
        "Invalid canonical device ID");
    EXPECT_EQ(error_of([&] {
                  tolm::remember_registered_device_identity("someone-else", "canonical-id-1", "");
              }),
              "Device identity changed during registration");

    tolm::remember_device_remote_id("12345678");  // eight digits: ignored
    EXPECT_EQ(tolm::ensure_device_identity().remote_id, "");
    tolm::remember_device_remote_id("123456789");
    EXPECT_EQ(tolm::ensure_device_identity().remote_id, "123456789");

    tolm::remember_registered_device_identity(state.device_id, "canonical-id-1", "12345678");
    auto now = tolm::ensure_device_identity();
    EXPECT_EQ(now.device_id, "canonical-id-1");
    EXPECT_EQ(now.remote_id, "123456789");  // kept: the new one was not nine digits
    EXPECT_EQ(read_all(dir.path() / "host-id.txt"), "canonical-id-1\n");

    EXPECT_EQ(error_of([] { tolm::fork_device_identity_after_server_clone("not-current"); }),
              "Device identity changed during clone recovery");
    tolm::fork_device_identity_after_server_clone("canonical-id-1");
    now = tolm::ensure_device_identity();
    EXPECT_TRUE(now.sign_in_pending);
    EXPECT_NE(now.device_id, "canonical-id-1");
    EXPECT_EQ(now.remote_id, "");
    EXPECT_EQ(tolm::identity_state_dir(), now.key_folder);
    tolm::remember_device_remote_id("987654321");  // pending: nothing recorded
    EXPECT_EQ(tolm::ensure_device_identity().remote_id, "");
    tolm::acknowledge_device_login();
    EXPECT_FALSE(tolm::ensure_device_identity().sign_in_pending);
    unsetenv("TOLM_DISABLE_HARDWARE_HOST_ID");
}
