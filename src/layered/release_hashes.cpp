/*
 * Reduces a release document to hashes that ignore chosen members, and builds pins and comparisons
 * from them. Each hash edits a copy, so the caller's document keeps its members. A pin stores both
 * hashes because release_hash survives a promotion that changes descriptor_hash.
 */
#include "layered/release_hashes.h"

#include "foundation/digest.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "signing/canonical_json.h"

namespace native_update {

std::string descriptor_hash(const json& release) {
  json copy = release;
  copy.erase("min_updater");
  return sha256_hex(canonical_json(copy));
}

std::string release_hash(const json& release) {
  json copy = release;
  copy.erase("min_updater");
  copy.erase("channel");
  copy.erase("withdrawn");
  // Erasing by key throws on a JSON value that is no object, hence the type test.
  if (has_member(copy, "compatibility") && copy["compatibility"].is_object()) copy["compatibility"].erase("requires_beta");
  return sha256_hex(canonical_json(copy));
}

bool matches_beta_form(const std::string& stored_hash, const json& release) {
  if (optional_text(release, "channel") != "stable" || !has_member(release, "compatibility") ||
      !release["compatibility"].is_object()) {
    return false;
  }
  json beta = release;
  beta["channel"] = "beta";
  json& compatibility = beta["compatibility"];
  compatibility["requires_beta"] = true;
  // requires_beta true, false and absent are three different documents with different hashes, so
  // each form is tried in turn.
  if (descriptor_hash(beta) == stored_hash) return true;
  compatibility["requires_beta"] = false;
  if (descriptor_hash(beta) == stored_hash) return true;
  compatibility.erase("requires_beta");
  return descriptor_hash(beta) == stored_hash;
}

bool same_release(const json& a, const json& b) {
  if (!has_member(a, "compatibility") || !has_member(b, "compatibility")) return false;
  // release_hash already covers release_id and sequence; comparing them first spares the hashing
  // when they differ.
  return a.at("release_id") == b.at("release_id") && read_unsigned(a, "sequence") == read_unsigned(b, "sequence") &&
         release_hash(a) == release_hash(b);
}

json identity_pin(const json& release) {
  return {{"sequence", read_unsigned(release, "sequence")},
          {"hash", descriptor_hash(release)},
          {"release_hash", release_hash(release)}};
}

std::filesystem::path identity_pin_path(const InstallationContext& context, const std::string& release_id) {
  return join_relative(context.root, "state/v2-identities/" + release_id + ".json");
}

}  // namespace native_update
