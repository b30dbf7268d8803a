/*
 * Sets up an upgrade from both ends: a runnable legacy installation on disk, and an origin
 * offering the bridge component and a layered release. The installation comes first, because the
 * bridge approves the legacy manifest and its release entry carries the legacy identity. Each
 * release's file entries are computed from the same file list that is then written or served, so
 * manifest and bytes agree.
 */
#include "support/legacy_upgrade.h"

#include "foundation/state_files.h"
#include "foundation/text.h"
#include "support/fake_app.h"
#include "support/installation.h"
#include "support/layered_installation.h"
#include "support/temporary_directory.h"

namespace native_update::testing {
namespace fs = std::filesystem;
using nlohmann::json;

LegacyUpgrade::LegacyUpgrade(const fs::path& root, TestHttpServer& server, const json& layered_behaviour)
    : root_(root), origin_(server) {
  json install = default_install_document();
  install["base_url"] = origin_.url();
  install["channel"] = "beta";
  install["test_local"] = true;
  install["legacy_workspace"] = path_to_utf8(root_ / "workspace");
  make_installation(root_, install);
  make_database(root_ / "workspace" / "cv.db", 17);

  const ReleaseFiles legacy_files = runnable_release_files(kLegacyId);
  json legacy = release_document(kLegacyId, 5);
  // The entries are replaced before bridge_source receives this manifest further down.
  legacy["files"] = file_entries(legacy_files);
  write_runnable_files(version(kLegacyId), legacy_files);
  const json legacy_identity = {
      {"release_id", kLegacyId}, {"version", legacy.at("version")}, {"sequence", 5}, {"data_epoch", "e1"}};
  // Replaces the r1 document from make_installation, so the active release is the one whose files
  // and launchers are written here.
  write_json_file(root_ / "state" / "active.json", legacy_identity);
  write_runnable_launchers(root_, legacy_files);

  BridgeComponent component =
      bridge_component(kBridgeId, json::array({bridge_source(legacy, "legacy251")}), [](json& bridge) {
        bridge["bootstrap_application"] = true;
        bridge["bootstrap_min_sequences"] = {{"legacy251", 9}};
      });
  // Swapping in runnable files makes the file entries of the signed policy stale. They are
  // recomputed and the policy signed again before release() is called on the component.
  component.files = runnable_release_files(kBridgeId, {{"bridge_component", true}});
  json bridge = component.bridge();
  bridge["files"] = file_entries(component.files);
  component.policy = sign_bridge_policy(bridge);
  ReleaseFiles published = component.files;
  // The policy is added to the published copy only: it lists the component's files and cannot
  // contain its own digest.
  published.push_back({"bridge-policy.json", serialise_json(component.policy)});
  origin_.publish_bridge_entry(component.release(6, json::array({legacy_identity})), 1);
  origin_.put_objects(published);

  const ReleaseFiles layered_files = runnable_release_files(kLayeredId, layered_behaviour);
  json layered = layered_release(kLayeredId, 7, "stable", "legacy251");
  layered["files"] = file_entries(layered_files);
  origin_.publish_catalog("legacy251", "stable", catalog_document("legacy251", "stable", json::array({layered})), 2);
  origin_.put_objects(layered_files);
}

}  // namespace native_update::testing
