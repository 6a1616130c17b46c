#pragma once

// The two stable facts that bind the device identity to this computer: the
// operating system's machine id and the firmware's SMBIOS system UUID.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tolm {

// The machine id (here /etc/machine-id) without surrounding white space, or "".
std::string platform_machine_id();
// "smbios:" and the 32 lowercase hexadecimal digits of the SMBIOS system UUID, or "".
std::string platform_hardware_id();

}  // namespace tolm

namespace tolm::platform {

// The UUID of the first system-information structure of raw SMBIOS data (an 8-byte
// header whose bytes 4..7 hold the table length, then the table), or "".
std::string smbios_uuid_identity(const uint8_t* data, size_t length);

// The readers behind the two ids, with their sources given; for tests.
std::string machine_id_from_file(const std::filesystem::path& path);
std::string hardware_id_from_table_file(const std::filesystem::path& dmi_table);

}  // namespace tolm::platform
