/*
 * Carries out the bootstrap request that a completed bridge leaves in state/bootstrap.json.
 * run_bootstrap verifies the bridge component and matches the request to it, then recovers the
 * installation and checks for a release. Depending on the check it downloads and installs one, or
 * accepts the application already active. The request's phase carries the progress across process
 * ends: bootstrap_pending reads it, and a run moves it to working and then to installed or failed.
 */
#include "bridge/bootstrap.h"

#include <exception>
#include <string>

#include "bridge/bridge_rollback.h"
#include "engine/exclusive_use.h"
#include "engine/install.h"
#include "engine/release_check.h"
#include "engine/release_download.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "installation/lease.h"
#include "layered/bridge_policy.h"
#include "layered/layered_state.h"

namespace native_update {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

constexpr const char* kBootstrapRecord = "state/bootstrap.json";

// The sequence the track's maintenance application must reach; 0 when the
// policy names none, which accepts nothing.
std::uint64_t minimum_sequence(const json& bridge, const std::string& track) {
  // A policy without this member gives an empty object, so the lookup below ends in 0 instead of
  // an exception.
  const json minimums = bridge.value("bootstrap_min_sequences", json::object());
  return has_member(minimums, track) ? read_unsigned(minimums, track) : 0;
}

// The installation is current: the active application becomes the
// maintenance application if it is recent enough, and must confirm its next
// start through a journal that installs nothing.
void accept_installed_application(InstallationContext& context, const json& bridge, const json& layered,
                                  json& record, const fs::path& record_path) {
  const json active = read_active_pointer(context);
  const std::uint64_t minimum = minimum_sequence(bridge, required_text(layered, "track"));
  // With a minimum of 9, sequence 8 is refused and 9 accepted. The refusal comes before the
  // journal is written, so the existing one stays as it was.
  if (minimum == 0 || read_unsigned(active, "sequence") < minimum) {
    throw Error("Compatible maintenance application is missing; original application retained");
  }
  // Held until the function returns, so the journal and the request are both written while the
  // application is closed.
  const ExclusiveUse use = take_exclusive_use(context, "Close the application before confirming the updated components");
  const std::string release_id = required_text(active, "release_id");
  // Previous and target name the same release. The journal goes first, so a request reading
  // "installed" has a journal behind it.
  write_json_file(join_relative(context.root, "state/transaction.json"), {{"id", random_identifier()},
                                                                          {"previous", active},
                                                                          {"target", release_id},
                                                                          {"phase", "awaiting_startup"},
                                                                          {"startup_only", true}});
  record["phase"] = "installed";
  record["target"] = release_id;
  write_json_file(record_path, record);
}

}  // namespace

bool bootstrap_pending(const InstallationContext& context) {
  const fs::path path = join_relative(context.root, kBootstrapRecord);
  if (!path_exists(path)) return false;
  const std::string phase = optional_text(read_json_file(path), "phase");
  // "working" counts as pending, so a run cut off before it could record an outcome is still
  // reported.
  return phase == "pending" || phase == "working";
}

json run_bootstrap(InstallationContext& context) {
  const InstallationLease bootstrap_lease = acquire_lease(context, "state/bootstrap.lock");
  const json layered = load_layered_state(context);
  if (layered.empty()) throw Error("Component transition is not complete");
  const std::string bridge_id = required_text(layered, "bridge_id");
  // The component is verified before its policy is consulted for the permission below.
  const json bridge = verify_bridge_component(context.root, join_relative(context.root, "versions/" + bridge_id));
  if (!optional_flag(bridge, "bootstrap_application")) {
    throw Error("Signed bridge does not authorize application bootstrap");
  }
  const fs::path record_path = join_relative(context.root, kBootstrapRecord);
  json record = read_json_file(record_path);
  if (optional_text(record, "bridge_id") != bridge_id) throw Error("Bootstrap component identity changed");

  record["phase"] = "working";
  write_json_file(record_path, record);
  try {
    // Recovery comes first, so the check compares against the restored installation rather than a
    // half-finished one.
    recover_installation(context);
    json result = check_for_update(context);
    if (optional_text(result, "state") == "current") {
      // Takes the record by reference and writes its final phase itself, so nothing is left to
      // write here.
      accept_installed_application(context, bridge, layered, record, record_path);
      return result;
    }
    download_release(context);
    result = install_release(context);
    // Written after install_release has returned, so the target names the release the transaction
    // reported.
    record["phase"] = "installed";
    record["target"] = required_text(result, "release_id");
    write_json_file(record_path, record);
    return result;
  } catch (const std::exception& error) {
    // The rethrow below keeps the original exception type, so callers can still tell the failures
    // apart.
    record["phase"] = "failed";
    record["message"] = error.what();
    write_json_file(record_path, record);
    throw;
  }
}

}  // namespace native_update
