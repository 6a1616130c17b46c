#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/settings/records/stream_settings.h"

namespace tolm::client {

// Process-wide serials of bitrate operations and their files; never 0.
std::uint64_t next_bitrate_operation_serial();

}  // namespace tolm::client

namespace tolm {

std::filesystem::path stream_session_settings_path(std::int32_t pid, bool request, bool edit);
std::filesystem::path stream_session_settings_metadata_path(const std::filesystem::path& path,
                                                            std::uint64_t serial);
std::filesystem::path stream_session_settings_metadata_path(const std::filesystem::path& path);
// The record's line without its bitrate data (version 3 to 5).
std::string legacy_stream_session_settings(const client::StreamSettings& settings);
void restore_stream_session_metadata(const std::filesystem::path& path, std::string_view main_line,
                                     client::StreamSettings& settings, bool with_serial);
void prune_old_stream_session_metadata(const std::filesystem::path& path);
bool write_stream_session_settings_file(const std::filesystem::path& path, std::string_view text);
bool write_stream_session_settings(std::int32_t pid, const client::StreamSettings& settings,
                                   bool request, bool edit);
bool read_stream_session_settings(std::int32_t pid, client::StreamSettings& settings, bool request,
                                  bool edit);
std::filesystem::path stream_session_bitrate_result_path(std::int32_t pid, std::uint64_t serial,
                                                         std::uint64_t window_id);
bool read_stream_session_bitrate_result(std::int32_t pid, std::uint64_t serial,
                                        client::StreamSettings& settings, std::uint64_t window_id);

}  // namespace tolm
