// Field rules shared by every signed document: expiry timestamps, fixed-length
// hexadecimal fields and release identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace native_update {

// Seconds since 1970-01-01T00:00:00Z by the system clock.
std::int64_t unix_time_now();

// True when the expiry time `text` ("YYYY-MM-DDTHH:MM:SSZ", a real UTC time
// from 1970 to 3000) is at or before `now`. Raises "Invalid metadata expiry"
// on anything else.
bool metadata_expired(std::string_view text, std::int64_t now);
bool metadata_expired(std::string_view text);

// Exactly `bytes` bytes from 2 × `bytes` hexadecimal digits of either case.
// Raises "Invalid signature/key/hash length" (checked first), then "Invalid
// hexadecimal value".
std::string decode_hex_exact(std::string_view text, std::size_t bytes);

// 1 to 96 ASCII characters matching [A-Za-z0-9][A-Za-z0-9_-]*.
bool is_release_identifier(std::string_view text);

}  // namespace native_update
