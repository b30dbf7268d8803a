// Field rules shared by every signed document: expiry timestamps and
// fixed-length hexadecimal fields (release identifiers: foundation/identifiers.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/clock.h"

namespace native_update {

// True when the expiry time `text` ("YYYY-MM-DDTHH:MM:SSZ", a real UTC time
// from 1970 to 3000) is at or before `now`. Raises "Invalid metadata expiry"
// on anything else.
bool metadata_expired(std::string_view text, std::int64_t now);
bool metadata_expired(std::string_view text);

// Exactly `bytes` bytes from 2 × `bytes` hexadecimal digits of either case.
// Raises "Invalid signature/key/hash length" (checked first), then "Invalid
// hexadecimal value".
std::string decode_hex_exact(std::string_view text, std::size_t bytes);

}  // namespace native_update
