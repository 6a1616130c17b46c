#include "app/settings/device_identity/machine_identity.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace tolm::platform {

namespace {

constexpr size_t kMaxTable = 1048576;
constexpr uint8_t kSystemInformation = 1;
constexpr uint8_t kEndOfTable = 127;

std::string trim(const std::string& s) {
    const char* space = " \t\r\n\v\f";
    const size_t first = s.find_first_not_of(space);
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace

std::string smbios_uuid_identity(const uint8_t* data, size_t length) {
    if (data == nullptr || length < 8) return "";
    const uint64_t table = uint64_t{data[4]} | uint64_t{data[5]} << 8 | uint64_t{data[6]} << 16 |
                           uint64_t{data[7]} << 24;
    if (length < 8 + table) return "";
    const size_t end = 8 + static_cast<size_t>(table);
    size_t at = 8;
    while (end - at >= 4) {
        const uint8_t type = data[at];
        const uint8_t formatted = data[at + 1];
        if (formatted < 4 || formatted > end - at || type == kEndOfTable) return "";
        if (type == kSystemInformation && formatted >= 24) {
            const uint8_t* uuid = data + at + 8;
            bool zeros = true, ones = true;
            for (int i = 0; i < 16; ++i) {
                zeros &= uuid[i] == 0x00;
                ones &= uuid[i] == 0xFF;
            }
            if (zeros || ones) return "";
            static const char digits[] = "0123456789abcdef";
            std::string out = "smbios:";
            for (int i = 0; i < 16; ++i) {
                out += digits[uuid[i] >> 4];
                out += digits[uuid[i] & 15];
            }
            return out;
        }
        // Skip the formatted area and the string set up to its double zero.
        size_t next = at + formatted;
        while (next + 1 < end && !(data[next] == 0 && data[next + 1] == 0)) ++next;
        if (next + 1 >= end) return "";
        at = next + 2;
    }
    return "";
}

std::string machine_id_from_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::string text(256, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return trim(text);
}

std::string hardware_id_from_table_file(const std::filesystem::path& dmi_table) {
    std::ifstream in(dmi_table, std::ios::binary);
    if (!in) return "";
    std::vector<uint8_t> raw(8, 0);
    raw.insert(raw.end(), std::istreambuf_iterator<char>(in), {});
    const size_t table = raw.size() - 8;
    if (table < 1 || table > kMaxTable) return "";
    // The system's table file holds the structures only; give it the header.
    raw[4] = static_cast<uint8_t>(table);
    raw[5] = static_cast<uint8_t>(table >> 8);
    raw[6] = static_cast<uint8_t>(table >> 16);
    raw[7] = static_cast<uint8_t>(table >> 24);
    return smbios_uuid_identity(raw.data(), raw.size());
}

}  // namespace tolm::platform

namespace tolm {

std::string platform_machine_id() {
    return platform::machine_id_from_file("/etc/machine-id");
}

std::string platform_hardware_id() {
    return platform::hardware_id_from_table_file("/sys/firmware/dmi/tables/DMI");
}

}  // namespace tolm
