/*
 * Fetches the optional list of binary patches for a channel and adds its entries to the context.
 * The signed targets metadata supplies the length and digest, the fetched bytes are parsed and
 * checked for layout, and only then are patches handed over. The context must already hold a list
 * in delta_patches, which is written to without a test.
 */
#include "signing/delta_document.h"

#include <regex>

#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/state_files.h"
#include "signing/envelope.h"
#include "signing/trusted_chain.h"

namespace native_update {
namespace {

// Equals 8 MiB, and is held against the signed length before anything is fetched.
constexpr std::uint64_t kMaxDeltaDocument = 8388608;

bool is_digest(const json& value) {
  // regex_match must cover the whole text, so 63 or 65 digits fail just as capitals do. The
  // expression is built once, on first use.
  static const std::regex lower_case_digest("[0-9a-f]{64}");
  return value.is_string() && std::regex_match(value.get_ref<const std::string&>(), lower_case_digest);
}

bool is_file_description(const json& entry, const char* member) {
  if (!entry.contains(member)) return false;
  const json& description = entry[member];
  // Each member is looked for before it is read, because indexing a const JSON object with an
  // absent name is undefined. Negative and fractional sizes fail is_number_unsigned.
  return description.is_object() && description.contains("size") && description["size"].is_number_unsigned() &&
         description.contains("sha256") && is_digest(description["sha256"]);
}

}  // namespace

void check_delta_document(const json& document) {
  const bool valid = document.is_object() && document.contains("schema_version") &&
                     document["schema_version"] == 1 && document.contains("patches") &&
                     document["patches"].is_array();
  if (!valid) throw Error("Invalid delta document");
  for (const json& entry : document["patches"]) {
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() ||
        !is_file_description(entry, "source") || !is_file_description(entry, "target") ||
        !is_file_description(entry, "patch")) {
      throw Error("Invalid delta document");
    }
  }
}

void collect_delta_patches(InstallationContext& context, const UpdateEndpoint& endpoint, const json& targets,
                           const std::string& channel) {
  const std::string name = channel + "/" + kDeltaDocumentName;
  // A release without this document is an ordinary case, so nothing is logged.
  if (!targets.is_object() || !targets.contains(name)) return;
  try {
    const json& entry = targets[name];
    const std::uint64_t length = entry.at("length").get<std::uint64_t>();
    const json& digest = entry.at("hashes").at("sha256");
    if (length > kMaxDeltaDocument || !is_digest(digest)) throw Error("Invalid delta document");
    const std::string bytes = fetch_described_file(
        context, endpoint, "targets/" + channel + "/" + digest.get<std::string>() + "." + kDeltaDocumentName, length,
        entry);
    json document = parse_json_strict(bytes, kJsonLimit);
    check_delta_document(document);
    // Runs only after every entry has passed the check, so one bad entry keeps the whole document
    // out. The entries can be moved because `document` is local.
    for (json& patch : document["patches"]) context.delta_patches->push_back(std::move(patch));
  } catch (const Cancelled&) {
    // A cancel is passed on to the caller rather than logged and passed over like the failures
    // below.
    throw;
  } catch (const std::exception& failure) {
    log_decision(context, "delta document of " + channel + " not used: " + failure.what());
  }
}

}  // namespace native_update
