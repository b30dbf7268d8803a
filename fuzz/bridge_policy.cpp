// The bridge policy check of a component directory and the choice of its
// source. Input: {"bridge": {...}} for a bridge object that the harness signs
// with the test targets key, or {"policy": {...}} for a policy file as it
// lies on disk; "identity" names a source to select beside those the policy
// lists.
#include "foundation/errors.h"
#include "foundation/state_files.h"
#include "layered/bridge_policy.h"
#include "fuzz_support.h"
#include "publishing/repository_documents.h"
#include "support/signing_keys.h"

using namespace native_update;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A legacy installation with a bridge component: the test root as its trust
// root, versions/bridge1/ and versions/legacy1/ holding the fixture files.
fs::path make_installation() {
  const fs::path root = fuzzing::fresh_directory("bridge");
  fuzzing::write_bytes(root / "trust" / "root.json", serialise_json(fuzzing::test_root()));
  for (const char* id : {"bridge1", "legacy1"}) {
    for (const auto& [path, bytes] : fuzzing::fixture_files(id)) fuzzing::write_bytes(root / "versions" / id / path, bytes);
  }
  return root;
}

std::string policy_bytes(const json& input) {
  if (input.contains("policy")) return serialise_json(input["policy"]);
  static const testing::TestKey key = testing::test_key("targets-1");
  return serialise_json(sign_envelope(bridge_policy_content(input["bridge"], 1, "2999-12-31T23:59:59Z"), {key}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = make_installation();
  static const fs::path component = root / "versions" / "bridge1";
  const json input = fuzzing::parse_or_null(fuzzing::as_text(data, size));
  if (!input.is_object() || !(input.contains("bridge") || input.contains("policy"))) return 0;
  std::string bytes;
  try {
    bytes = policy_bytes(input);
  } catch (const std::exception&) {
    return 0;  // nothing the harness can sign (a floating-point value)
  }
  fuzzing::write_bytes(component / "bridge-policy.json", bytes);

  json bridge;
  fuzzing::documented_failures_only([&] { bridge = verify_bridge_component(root, component); }, true);
  if (bridge.is_null()) return 0;
  std::vector<json> identities;
  if (input.contains("identity")) identities.push_back(input["identity"]);
  for (const json& source : bridge["sources"]) {
    fuzzing::documented_failures_only([&] { identities.push_back(release_identity(source.at("manifest"))); }, true);
  }
  for (const json& identity : identities) {
    fuzzing::documented_failures_only([&] {
      const json source = select_bridge_source(root, component, bridge, identity, true);
      fuzzing::require(release_identity(source.at("manifest")) == identity, "the selected source is the one asked for");
    }, true);
  }
  return 0;
}
