// The three checks every signed document passes: its envelope and common
// header, the signature threshold of a role, and the length and digest of the
// fetched file. None has side effects. In the first two a member missing or of
// the wrong kind raises MisshapenDocument naming "<role> metadata", or
// "trusted root metadata" for the root whose keys are used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace native_update {

inline constexpr std::size_t kMaxSignatures = 128;

// {signed: {_type, version, spec_version, expires}, signatures: [...]}.
// `expires` is read and tested only when `check_expiry` is set. Returns the
// number of signature entries (at most 128).
std::size_t check_signed_envelope(const nlohmann::json& document, std::string_view expected_type,
                                  bool check_expiry);

// Returns when at least `threshold` distinct public keys (compared as key
// bytes, whatever labels list them) that `trusted_root` lists for `role` have
// validly signed the canonical form of document["signed"]; raises
// "Signature threshold verification failed for <role>" otherwise. Entries of
// untrusted keys are ignored however malformed; a malformed entry or key of a
// trusted label fails the whole check.
// REQUIRES: check_signed_envelope accepted `document`.
void verify_role_signatures(const nlohmann::json& document, const nlohmann::json& trusted_root,
                            const std::string& role);

// Returns when `bytes` has the `length` and lower-case `hashes.sha256` that
// `description` announces.
void check_metadata_file(std::string_view bytes, const nlohmann::json& description);

}  // namespace native_update
