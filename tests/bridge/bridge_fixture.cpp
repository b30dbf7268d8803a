/*
 * Sets up an installation that is about to be bridged and judges what a bridge or its rollback
 * leaves on disk. The PendingBridge constructor writes the legacy state, takes its image, and only
 * then installs the component on top, so the image holds nothing of the component. Both difference
 * functions start from that image: one takes the rolled-back records out of the actual state
 * before comparing, the other first lays the documents and launchers of a completed bridge over
 * the image. The two child actions let a test run the bridge or the recovery in a separate process
 * that may be ended midway.
 */
#include "bridge/bridge_fixture.h"

#include "bridge/bridge_rollback.h"
#include "bridge/bridge_transaction.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "launchers/launcher_table.h"
#include "layered/bridge_policy.h"
#include "platform/environment.h"
#include "support/child_actions.h"
#include "support/temporary_directory.h"

namespace native_update::testing {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Expects the root-relative, forward-slash paths that state_image builds. The suffixes match at
// any depth below state/, the prefix only that one directory.
bool left_out(const std::string& path) {
  return path.ends_with(".lock") || path.ends_with(".tmp") || path.starts_with("state/launcher-transactions/");
}

// Removes `path` from `actual` after checking that its member `member` reads
// "rolled_back"; "" when it does.
std::string take_rolled_back(StateImage& actual, const std::string& path, const char* member) {
  const auto found = actual.find(path);
  // An absent record passes, because a rollback may follow a bridge that had not yet written it. A
  // caller that needs the file has to check for it beforehand.
  if (found == actual.end()) return "";
  const json document = json::parse(found->second);
  // The parsed document is a separate object, so it can still be read below, after the erase has
  // invalidated `found`.
  actual.erase(found);
  if (document.value(member, std::string()) != "rolled_back") return path + " is not rolled back: " + document.dump();
  return "";
}

// The arguments are the root and the stop. The variable is set inside the child and before the
// installation is opened, so the test process keeps its own environment. With "-" the variable is
// not touched.
const ChildActionRegistration kCompleteBridge(kCompleteBridgeAction, [](const std::vector<std::string>& arguments) {
  if (arguments.at(1) != "-") platform::set_environment_variable(u"CORVELLIUM_BRIDGE_TEST_STOP", to_utf16(arguments[1]));
  InstallationContext context = open_installation(path_from_utf8(arguments.at(0)), false);
  complete_bridge(context);
  return 0;
});

// Takes the root alone. Zero is returned only once recover_installation has come back without
// throwing.
const ChildActionRegistration kRecoverInstallation(kRecoverInstallationAction,
                                                   [](const std::vector<std::string>& arguments) {
                                                     InstallationContext context =
                                                         open_installation(path_from_utf8(arguments.at(0)), false);
                                                     recover_installation(context);
                                                     return 0;
                                                   });

}  // namespace

StateImage state_image(const fs::path& root) {
  StateImage image;
  // Throws when there is no state directory, so a wrong root does not pass for an empty image.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / "state")) {
    if (!entry.is_regular_file()) continue;
    // The generic form has forward slashes on Windows too, which lets one set of literal keys
    // serve both platforms. The prefix is put back because the path was taken relative to state/.
    const std::string path = "state/" + to_utf8(entry.path().lexically_relative(root / "state").generic_u16string());
    if (!left_out(path)) image[path] = read_file(entry.path());
  }
  for (const LauncherPair& launcher : kLauncherTable) {
    const fs::path file = root / path_from_utf8(launcher.target);
    // A launcher that is not installed gets no entry, so its absence is recorded as a missing key
    // and not as empty bytes.
    if (fs::exists(file)) image[std::string(launcher.target)] = read_file(file);
  }
  return image;
}

// The launchers in the root are not touched, so a bridge that follows still has them to move. A
// test that wants them replaced beforehand does that itself.
void install_component_release(const fs::path& root, const BridgeComponent& component, std::uint64_t sequence,
                               const json& previous) {
  component.write(root / "versions" / path_from_utf8(component.bridge_id));
  // The version is made from the sequence: 7 gives 2.6.7.
  write_json_file(root / "state" / "active.json", {{"release_id", component.bridge_id},
                                                   {"version", "2.6." + std::to_string(sequence)},
                                                   {"sequence", sequence},
                                                   {"data_epoch", "e1"}});
  write_json_file(root / "state" / "native-initial-verified.json",
                  {{"release_id", component.bridge_id}, {"verified", true}});
  // `previous` becomes the source of the bridge and is what the active pointer names again after a
  // rollback.
  write_json_file(root / "state" / "transaction.json", {{"id", PendingBridge::kTransactionId},
                                                        {"previous", previous},
                                                        {"target", component.bridge_id},
                                                        {"phase", "awaiting_startup"}});
}

PendingBridge::PendingBridge(const fs::path& root, int database_schema,
                             const std::function<void(json& bridge)>& change_bridge)
    : LegacyInstallation(root, database_schema, change_bridge) {
  // The base class has already written this file. It is changed and kept, so that
  // original_config() equals what is on disk before a bridge rewrites the address and the channel.
  original_config_ = read_json_file(root / "state" / "install.json");
  original_config_["base_url"] = kBaseUrl;
  original_config_["channel"] = "beta";
  write_json_file(root / "state" / "install.json", original_config_);
  write_json_file(root / "state" / "active.json", legacy_identity());
  // Launchers are found by their path inside the release and stored under their installed name,
  // giving a rollback real bytes to bring back.
  for (const ReleaseFile& file : application_files(kLegacyId)) {
    for (const LauncherPair& launcher : kLauncherTable) {
      if (file.path == launcher.release_path) write_file(root / path_from_utf8(launcher.target), file.bytes);
    }
  }
  write_json_file(root / "state" / "launchers.json", {{"release_id", kLegacyId}, {"sequence", kLegacySequence}});
  write_json_file(root / "state" / "native-initial-verified.json", {{"release_id", kLegacyId}, {"verified", true}});
  write_json_file(root / "state" / "preferences.json", {{"channel", "beta"}, {"language", "zh-CN"}});
  // Differs from the legacy identity on purpose of comparison: a completed bridge must have
  // replaced it with that identity, and a rollback must have put it back.
  write_json_file(root / "state" / "highest-stable.json",
                  {{"release_id", "legacy0"}, {"version", "2.5.0"}, {"sequence", 4}, {"data_epoch", "e1"}});
  // Has to stay between the last legacy write and the component install. Taken later, the image
  // would hold the component's pointer and transaction, and a correct rollback would look wrong.
  legacy_image_ = state_image(root);
  install_component_release(root, component(), kBridgeSequence, legacy_identity());
}

// Read from disk at each call, so it shows the pending transaction only until a bridge or a test
// rewrites it.
json PendingBridge::install_transaction() const {
  return read_json_file(root() / "state" / "transaction.json");
}

std::map<std::string, json> PendingBridge::completed_documents() const {
  const json source = legacy_identity();
  const bool bootstrap = component().bridge().value("bootstrap_application", false);
  // Schema 17 or a bootstrap request ends at components/bridge1/. Schema 16 without bootstrap adds
  // sources/legacy1/ after it.
  std::string routed = std::string(kBaseUrl) + "/compat/legacy251/components/" + kBridgeId + "/";
  if (!bootstrap && database_schema() != 17) routed += std::string("sources/") + kLegacyId + "/";
  json install = original_config_;
  install["base_url"] = routed;
  install["channel"] = "stable";
  json install_transaction = {{"id", kTransactionId},
                              {"previous", source},
                              {"target", kBridgeId},
                              {"phase", "confirmed"},
                              {"component_only", true}};
  // The originals saved here are what a rollback writes back. Policy, layered state and bootstrap
  // are empty objects because the legacy installation has no such files.
  const json record = {{"phase", "confirmed"},
                       {"bridge_id", kBridgeId},
                       {"source", source},
                       {"track", "legacy251"},
                       {"original_config", original_config_},
                       {"original_preferences", json::parse(legacy_image_.at("state/preferences.json"))},
                       {"original_policy", json::object()},
                       {"original_highest_stable", json::parse(legacy_image_.at("state/highest-stable.json"))},
                       {"original_layered", json::object()},
                       {"original_bootstrap", json::object()},
                       {"bridge_sequence", kBridgeSequence},
                       {"source_schema", database_schema()}};
  // The application pointers and the launcher record name the source, while updater-active names
  // the bridge: the updater changes and the application stays.
  std::map<std::string, json> documents = {
      {"state/preferences.json", {{"channel", "stable"}, {"language", "zh-CN"}}},
      {"state/update-policy.json", {{"allow_beta", false}, {"update_revision", 1}}},
      {"state/highest-stable.json", source},
      {"state/install.json", install},
      {"state/layered.json",
       {{"protocol", 2},
        {"bridge_id", kBridgeId},
        {"previous_bridge_id", ""},
        {"origin", std::string(kBaseUrl) + "/"},
        {"initial_track", "legacy251"},
        {"source", source},
        {"source_schema", database_schema()},
        {"bridge_sequence", kBridgeSequence}}},
      {"state/updater-active.json", {{"release_id", kBridgeId}, {"protocol", 2}}},
      {"state/active.json", source},
      {"state/app-active.json", source},
      {"state/launchers.json", source},
      {"state/native-initial-verified.json", {{"release_id", kLegacyId}, {"verified", true}}},
      {"state/transaction.json", install_transaction},
      {"state/bridge-transaction.json", record}};
  // Without the request the path is left out of the map, so completed_difference does not expect
  // such a file.
  if (bootstrap) {
    documents["state/bootstrap.json"] = {{"phase", "pending"}, {"bridge_id", kBridgeId}, {"source", source}};
  }
  return documents;
}

std::string legacy_difference(const StateImage& legacy, const StateImage& actual) {
  StateImage rest = actual;
  // Checked here because take_rolled_back accepts an absent file, and the install transaction is
  // the one record that must exist.
  if (!rest.contains("state/transaction.json")) return "state/transaction.json is missing";
  for (const auto& [path, member] : {std::pair{"state/transaction.json", "phase"},
                                     {"state/bridge-transaction.json", "phase"},
                                     {"state/bridge-launchers.json", "phase"},
                                     {"state/update-status.json", "state"}}) {
    // Each record is taken out as it passes, so that only files the legacy image should also have
    // are left for the comparison.
    if (std::string problem = take_rolled_back(rest, path, member); !problem.empty()) return problem;
  }
  return image_difference(legacy, rest);
}

std::string completed_difference(const PendingBridge& bridge, const StateImage& actual) {
  StateImage expected = bridge.legacy_image();
  // Images hold bytes, so the formatting of a document counts as well as its values.
  for (const auto& [path, document] : bridge.completed_documents()) expected[path] = serialise_json(document);
  for (const ReleaseFile& file : bridge.component().files) {
    for (const LauncherPair& launcher : kLauncherTable) {
      if (file.path == launcher.release_path) expected[std::string(launcher.target)] = file.bytes;
    }
  }
  StateImage rest = actual;
  const auto launchers = rest.find("state/bridge-launchers.json");
  // A bridge that found its launchers in place writes no such record and is reported as missing
  // here, so this comparison does not suit that case.
  if (launchers == rest.end()) return "state/bridge-launchers.json is missing";
  const json record = json::parse(launchers->second);
  if (record.value("phase", "") != "confirmed" || record.value("component_id", "") != PendingBridge::kBridgeId) {
    return "state/bridge-launchers.json is not confirmed: " + record.dump();
  }
  // The expected image has no entry for this record, so it has to go before the comparison.
  rest.erase(launchers);
  return image_difference(expected, rest);
}

}  // namespace native_update::testing
