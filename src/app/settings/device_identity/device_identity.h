#pragma once

// The device identity of this installation: the id the backend knows the computer
// by, its key folder, the enrollment binding to this computer's hardware and the
// remote id. Kept in the state directory; every failure throws std::runtime_error.

#include <filesystem>
#include <string>

namespace tolm {

struct DeviceIdentityState {
    std::string device_id;
    std::string enrollment_binding;
    std::filesystem::path key_folder;
    bool sign_in_pending = false;
    std::string remote_id;
};

DeviceIdentityState ensure_device_identity();
DeviceIdentityState load_or_create_device_identity(const std::filesystem::path& state_directory,
                                                   const std::string& machine_id,
                                                   const std::string& hardware_id);
std::filesystem::path identity_state_dir();
DeviceIdentityState read_device_identity_state(const std::filesystem::path& state_directory);
void acknowledge_device_login();
void remember_registered_device_identity(const std::string& current_id,
                                         const std::string& canonical_id,
                                         const std::string& remote_id);
void remember_device_remote_id(const std::string& remote_id);
void fork_device_identity_after_server_clone(const std::string& current_id);

}  // namespace tolm
