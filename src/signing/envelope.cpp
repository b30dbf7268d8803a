/*
 * Checks signed metadata in separate steps that callers combine. check_signed_envelope looks at
 * shape, type, version and expiry but at no signature; verify_role_signatures counts the distinct
 * keys of a role that signed the document; check_metadata_file holds raw bytes against a length
 * and digest announced elsewhere. Each reports a mismatch by raising Error, so returning normally
 * means that step passed, and only that step.
 */
#include "signing/envelope.h"

#include <set>

#include <nlohmann/json.hpp>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "signing/canonical_json.h"
#include "signing/ed25519.h"
#include "signing/metadata_fields.h"

namespace native_update {
namespace {

constexpr std::uint64_t kMaxVersion = 1'000'000'000;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kDigestBytes = 32;

}  // namespace

// The returned number is how many signatures the document carries, not how many are valid.
std::size_t check_signed_envelope(const json& document, std::string_view expected_type, bool check_expiry) {
  return reading_document(std::string(expected_type) + " metadata", [&] {
    if (!document.is_object() || !has_member(document, "signed") || !document["signed"].is_object() ||
        !has_member(document, "signatures") || !document["signatures"].is_array()) {
      throw Error("Invalid signed metadata envelope");
    }
    const json& content = document["signed"];
    if (optional_text(content, "_type") != expected_type) throw Error("Unexpected metadata type");
    const std::uint64_t version = read_unsigned(content, "version");
    if (version < 1 || version > kMaxVersion) throw Error("Invalid metadata version");
    const std::string spec_version = optional_text(content, "spec_version");
    // The dot is part of the comparison: "1.0.31" passes, while "10.0" and a bare "1" are refused.
    if (spec_version.size() < 2 || spec_version.compare(0, 2, "1.") != 0) {
      throw Error("Unsupported TUF specification");
    }
    // With check_expiry false the `expires` member is not even read, so a missing one goes
    // unnoticed here.
    if (check_expiry && metadata_expired(required_text(content, "expires"))) {
      throw Error("Signed metadata expired; check the clock and update service");
    }
    const std::size_t signatures = document["signatures"].size();
    if (signatures > kMaxSignatures) throw Error("Too many metadata signatures");
    return signatures;
  });
}

void verify_role_signatures(const json& document, const json& trusted_root, const std::string& role) {
  const std::string root_name = "trusted root metadata";
  std::uint64_t threshold = 0;
  std::set<std::string> trusted;
  // The explicit return type makes the lambda hand out a reference into trusted_root instead of a
  // copy of the keys.
  const json& keys = reading_document(root_name, [&]() -> const json& {
    const json& root = trusted_root.at("signed");
    const json& entry = root.at("roles").at(role);
    if (!root.at("keys").is_object() || !entry.is_object() || !entry.at("keyids").is_array()) {
      throw Error("Invalid trusted role structure");
    }
    threshold = read_unsigned(entry, "threshold");
    // The set drops repeated labels, so the threshold below is held against distinct ones. The
    // keyids a, a, b give two, and a threshold of 3 is then refused.
    for (const json& label : entry["keyids"]) trusted.insert(label.get<std::string>());
    return root["keys"];
  });
  // A threshold of zero would accept a document nobody signed, and one above the number of labels
  // could never be met.
  if (threshold == 0 || threshold > trusted.size() || trusted.size() > kMaxSignatures) {
    throw Error("Invalid trusted role threshold");
  }

  std::set<std::string> verified_labels;
  // The threshold counts keys, not labels: a root may list one key under
  // several labels, and one signature must not count once per label.
  std::set<std::string> verified_keys;
  reading_document(role + " metadata", [&] {
    // Signatures cover the canonical bytes of `signed`, not the text as it was received, so
    // spacing and member order in the file do not matter.
    const std::string message = canonical_json(document.at("signed"));
    for (const json& signature : document.at("signatures")) {
      const std::string label = required_text(signature, "keyid");
      // Signatures under labels outside the role are passed over, not treated as errors. A label
      // is recorded only after it verifies, so a wrong signature does not block a later correct
      // one with the same label.
      if (!trusted.contains(label) || verified_labels.contains(label)) continue;
      // Nested so that a faulty key is reported against the root metadata, where it is stored,
      // rather than against the document being verified.
      const std::string public_key = reading_document(root_name, [&] {
        const json& key = keys.at(label);
        if (optional_text(key, "keytype") != "ed25519" || optional_text(key, "scheme") != "ed25519") {
          throw Error("Unsupported trusted key scheme; this client implements the publisher's Ed25519 profile");
        }
        return decode_hex_exact(required_text(key.at("keyval"), "public"), kPublicKeyBytes);
      });
      const std::string sig = decode_hex_exact(required_text(signature, "sig"), kSignatureBytes);
      // If labels a and b both name one key, the second signature is skipped here and the count
      // stays at one, which does not meet a threshold of 2.
      if (verified_keys.contains(public_key)) continue;
      if (ed25519_verify(sig, message, public_key)) {
        verified_labels.insert(label);
        verified_keys.insert(public_key);
      }
    }
  });
  if (verified_keys.size() < threshold) throw Error("Signature threshold verification failed for " + role);
}

void check_metadata_file(std::string_view bytes, const json& description) {
  // The length is compared first, which settles a wrong size without computing a digest. A
  // description without a length is refused too.
  if (!has_member(description, "length") || read_unsigned(description, "length") != bytes.size()) {
    throw Error("Signed metadata length mismatch");
  }
  const std::string announced = required_text(description.at("hashes"), "sha256");
  // Called only for its check that the announced digest is hexadecimal text for exactly 32 bytes;
  // the decoded value is not needed, since the comparison below is between texts.
  decode_hex_exact(announced, kDigestBytes);
  if (sha256_hex(bytes) != announced) throw Error("Signed metadata hash mismatch");
}

}  // namespace native_update
