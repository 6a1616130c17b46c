#pragma once

// Small secret files of the transport (seeds, keys, cached tickets): read whole or
// in part, and replaced atomically through "<path>.tmp". Files are created 0600.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolm::transport::security {

// Reads exactly length bytes from the start of the file; -5 when the file cannot be
// opened or holds fewer bytes (the buffer is then wiped).
int read_secret_prefix(const char* path, uint8_t* out, size_t length);

// Reads the whole file when its size is 1..max_size; -5 otherwise.
int read_secret_file(const char* path, size_t max_size, std::string* out);

// Writes data to path + ".tmp" (0600, locked against a second writer), syncs it and
// renames it over path. -5 on any failure, after removing the temporary file.
int write_secret_atomic(const char* path, const uint8_t* data, size_t length);

// Creates a folder 0700; an existing folder is left as it is.
void make_private_folder(const std::string& path);

// Joins two path pieces with one "/", dropping trailing separators of the left one.
std::string join_path(const std::string& left, const std::string& right);

}  // namespace tolm::transport::security
