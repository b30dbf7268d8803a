// RFC 8032 Ed25519 verification (libsodium; it also refuses small-order and
// non-canonical points and S >= L).
#pragma once

#include <string_view>

namespace native_update {

// REQUIRES: signature is 64 bytes and public_key 32 bytes.
bool ed25519_verify(std::string_view signature, std::string_view message, std::string_view public_key);

}  // namespace native_update
