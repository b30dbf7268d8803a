// SHA-256 digests as 64 lower-case hexadecimal digits, random identifiers,
// and the check of a file against a recorded file entry.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace native_update {

std::string sha256_hex(std::string_view bytes);
// Raises "Cannot hash file" when the file cannot be opened and "Hash read
// failed" when a read fails.
std::string sha256_file_hex(const std::filesystem::path& path);

// 32 lower-case hexadecimal digits from the system's cryptographic generator.
std::string random_identifier();

// True when `path` is a regular file with exactly the `size` and `sha256` that
// the file entry `entry` records. False, without looking at `entry`, when
// `path` is absent or not a regular file; false without hashing on a size
// mismatch.
bool file_matches(const std::filesystem::path& path, const nlohmann::json& entry);

}  // namespace native_update
