#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolm {

// The prefix followed by 32 random lower-case hexadecimal digits.
std::string generate_local_id_with_prefix(const char* prefix);

// The controller ID kept in "controller-id.txt" of the identity folder; an
// invalid or missing one is replaced by a new "local-controller-" ID.
std::string load_or_create_controller_id(const std::filesystem::path& identity_folder);
// The same in the identity folder of the state directory.
std::string load_or_create_controller_id();

// This device's host ID: the device ID of the device identity (created first
// when missing). Failures of the device identity propagate as they are.
std::string load_or_create_host_id();

}  // namespace tolm

namespace tolm::integration {

// Loads or creates "attended-host.credential" (0600) in the folder.
bool load_attended_host_credential(const std::filesystem::path& folder, std::string& credential,
                                   std::string& error);
// The attended-credential prefix followed by 64 lower-case hexadecimal digits.
bool is_attended_host_credential(std::string_view credential);
// "attended-" and the SHA-256 of a valid credential; empty otherwise.
std::string attended_host_id(const std::string& credential);

}  // namespace tolm::integration
