/*
 * Signs the policy of a component directory, which says what releases it bridges from and what
 * files it holds. The policy is built from the --source triples and an inventory of the directory,
 * its sources are checked, and the targets keys of the repository's anchor root sign it. The
 * written policy is then verified in place, and the directory's earlier state is restored when
 * that fails.
 */
#include "commands.h"

#include <iostream>

#include "client_checks.h"
#include "command_inputs.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/state_files.h"
#include "layered/bridge_policy.h"
#include "options.h"
#include "publishing/repository_documents.h"
#include "release_directory.h"
#include "repository.h"
#include "signing/envelope.h"

namespace corvellium_publish {
namespace fs = std::filesystem;
using native_update::Error;
using nlohmann::json;

int bridge_policy_command(const Arguments& arguments) {
  const Options options(arguments, {"--repo", "--keys", "--source", "--bootstrap-min-sequence", "--expires"},
                        {"--bootstrap-application"});
  const fs::path component = options.positional(0, "component directory");
  const Repository repository(options.required("--repo"));
  // Installations check the policy against the root they shipped with.
  const json anchor = repository.anchor();
  // Keys are matched with the anchor and not the current root, so a key that a later root dropped
  // still counts here when the anchor lists it for targets.
  const KeyRing keys = KeyRing::load(options.required("--keys"), anchor, {"targets"});
  const std::vector<native_update::SigningKey> signers = keys.signers(anchor, "targets");

  json sources = json::array();
  for (const std::string& text : options.all("--source")) {
    const std::vector<std::string> parts = split(text, ':');
    if (parts.size() != 3) throw Error("Expected --source MANIFEST:TRACK:SCHEMA: " + text);
    known_track(parts[1]);
    sources.push_back({{"manifest", read_document(parts[0])},
                       {"track", parts[1]},
                       {"schema", static_cast<std::int64_t>(parse_role_numbers({"schema=" + parts[2]}).at("schema"))}});
  }
  json inventory = json::array();
  for (const ReleaseFile& file : list_release_files(component)) {
    // The policy cannot hold its own digest, as writing it would change the file.
    if (file.path == "bridge-policy.json" || file.path == "runtime-integrity.json") continue;
    inventory.push_back(native_update::file_entry(file.path, file.size, native_update::sha256_file_hex(file.source)));
  }
  json bridge = {{"schema_version", 3}, {"kind", "updater_bridge"}, {"sources", sources}, {"files", inventory}};
  if (options.flag("--bootstrap-application")) bridge["bootstrap_application"] = true;
  if (options.has("--bootstrap-min-sequence")) {
    bridge["bootstrap_min_sequences"] = parse_role_numbers(options.all("--bootstrap-min-sequence"));
  }
  const AnchorInstallation installation(anchor);
  // This works on the unsigned object, so a source that cannot be selected raises before the
  // directory is changed.
  check_bridge_sources(installation.root(), component, bridge);
  const std::int64_t lifetime = parse_lifetime(options.value_or("--expires", "365d"));
  const json policy = native_update::sign_envelope(
      native_update::bridge_policy_content(bridge, 1, expires_in(lifetime)), signers);

  // The client's own check of the component decides; a refused policy is taken back.
  const fs::path policy_path = component / "bridge-policy.json";
  const bool had_policy = fs::exists(policy_path);
  // The former text must be read before the overwrite, since the rollback writes it back.
  const std::string previous = had_policy ? read_text(policy_path.string()) : "";
  write_atomically(policy_path, native_update::serialise_json(policy));
  try {
    native_update::verify_bridge_component(installation.root(), component);
  } catch (...) {
    if (had_policy) {
      write_atomically(policy_path, previous);
    } else {
      fs::remove(policy_path);
    }
    throw;
  }
  std::cout << "Signed " << policy_path.string() << ": " << count_of(inventory.size(), "file") << ", "
            << count_of(sources.size(), "source") << "\n";
  return 0;
}

}  // namespace corvellium_publish
