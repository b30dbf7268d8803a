// Strict text conversion and the path <-> text helpers built on it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace native_update {

// Raises Error "Invalid UTF-16" on an unpaired surrogate. Embedded NULs are
// converted like any other character.
std::string to_utf8(std::u16string_view text);
// Raises Error "Invalid UTF-8" on any ill-formed sequence.
std::u16string to_utf16(std::string_view text);
// Never fails: each ill-formed sequence becomes U+FFFD. For showing messages
// that may quote damaged bytes.
std::u16string to_utf16_lossy(std::string_view text);

// A path from UTF-8 text (strict) and back.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace native_update
