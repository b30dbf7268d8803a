/*
 * Tests how a bridge starts, runs, resumes and routes its update address. Most cases build a
 * PendingBridge, change one thing about it, run complete_bridge and then read the state files or
 * compare whole images. A bridge that is refused at the start must leave those images equal; one
 * that fails later leaves a "prepared" record, from which a further run resumes or recovery goes
 * back. The address cases need no installation and call bridge_endpoints on a record built by
 * hand.
 */
#include "bridge/bridge_transaction.h"

#include <gtest/gtest.h>

#include <functional>

#include "bridge/bridge_fixture.h"
#include "bridge/bridge_rollback.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "installation/lease.h"
#include "launchers/launcher_table.h"
#include "support/child_actions.h"
#include "support/failure.h"
#include "support/scoped_variable.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::failure_of;
using testing::PendingBridge;
using testing::state_image;
using testing::write_file;

json read_state(const PendingBridge& bridge, const std::string& name) {
  return read_json_file(bridge.root() / "state" / name);
}

// Opens a new context at each call, so a second call resumes from the files alone.
void complete(const PendingBridge& bridge) {
  InstallationContext context = open_installation(bridge.root(), false);
  complete_bridge(context);
}

TEST(BridgeTransaction, CompletesWithEveryDocumentAndKeepsTheLegacyApplicationActive) {
  testing::TemporaryDirectory directory;
  const PendingBridge bridge(directory.path() / "root", 17, [](json& b) { b["bootstrap_application"] = true; });
  InstallationContext context = open_installation(bridge.root(), false);
  complete_bridge(context);
  EXPECT_EQ(testing::completed_difference(bridge, state_image(bridge.root())), "");
  // The bridge must renew the install document held by the context too, or later work with the
  // same context would use the old address.
  EXPECT_EQ(context.install_document, bridge.completed_documents().at("state/install.json"));
  // An empty failure means that the launch lease could be taken, so the bridge had let go of it by
  // the time it returned.
  EXPECT_EQ(failure_of([&] { acquire_lease(context, "state/launch.lock"); }), "") << "launch lease kept";

  // A confirmed bridge is not started again, and recovery leaves it alone.
  const testing::StateImage completed = state_image(bridge.root());
  // Both calls use the context that ran the bridge, and the image after them must match the one
  // taken before.
  complete_bridge(context);
  const json snapshot = recover_installation(context);
  EXPECT_EQ(testing::image_difference(completed, state_image(bridge.root())), "");
  EXPECT_EQ(snapshot["layered"], true);
  EXPECT_EQ(snapshot["track"], "legacy251");
  EXPECT_EQ(snapshot["active"], bridge.legacy_identity());
}

// The fixture's active pointer names bridge1, which would count as pending. Both cases therefore
// set it back to the legacy identity before running.
TEST(BridgeTransaction, NothingPendingTakesNoLease) {
  const std::function<void(const PendingBridge&)> cases[] = {
      // An ordinary active version and no record.
      [](const PendingBridge& b) { write_file(b.root() / "state/active.json", b.legacy_identity().dump()); },
      // A record without a component to resume, beside an ordinary active version.
      [](const PendingBridge& b) {
        // The record below is open but has no bridge_id. Its phase alone must not start a resume.
        write_file(b.root() / "state/active.json", b.legacy_identity().dump());
        write_file(b.root() / "state/bridge-transaction.json", R"({"phase": "prepared"})");
      },
  };
  for (const auto& setup : cases) {
    testing::TemporaryDirectory directory;
    const PendingBridge bridge(directory.path() / "root");
    setup(bridge);
    complete(bridge);
    // A missing lock file shows that the lease was not even attempted, which is stronger than
    // finding it free.
    EXPECT_FALSE(fs::exists(bridge.root() / "state/update.lock"));
    EXPECT_FALSE(fs::exists(bridge.root() / "state/launch.lock"));
    // The install transaction still waits for its first start: a run with nothing to do must not
    // settle it.
    EXPECT_EQ(read_state(bridge, "transaction.json")["phase"], "awaiting_startup");
  }
}

// What a bridge may start from. A refusal leaves the installation exactly as
// it was; an accepted start runs to "confirmed".
TEST(BridgeTransaction, StartConditions) {
  using Setup = std::function<void(const PendingBridge&)>;
  // Makes a setup from a change to the pending transaction. The change is captured by value
  // because the setup runs later, when this call's parameter is gone.
  const auto transaction = [](std::function<void(json&)> edit) -> Setup {
    return [edit](const PendingBridge& b) {
      json t = b.install_transaction();
      edit(t);
      write_json_file(b.root() / "state/transaction.json", t);
    };
  };
  // Confirms the transaction first, since a handoff matters only then, and writes a matching
  // handoff record. `edit` is applied last, so a case can spoil one member of a record that would
  // otherwise be accepted.
  const auto handoff = [transaction](std::function<void(json&)> edit) -> Setup {
    return [=](const PendingBridge& b) {
      transaction([](json& t) { t["phase"] = "confirmed"; })(b);
      json record = {{"bridge_id", PendingBridge::kBridgeId}, {"source", b.legacy_identity()}};
      edit(record);
      write_json_file(b.root() / "state/bridge-handoff.json", record);
    };
  };
  // Shared by the cases where the transaction or its handoff does not fit. The other refusals have
  // messages of their own.
  const std::string not_pending = "Bridge requires a pending verified legacy install transaction";
  const struct {
    const char* name;
    std::function<void(json&)> change_bridge;
    Setup setup;
    std::string error;
    // Schema 17 is what the fixture's database has. Only the last case, which moves the database
    // to 16 and is still accepted, needs another value.
    int recorded_schema = 17;  // what a resume will compare the database with
  } cases[] = {
      {"awaiting startup", {}, [](const PendingBridge&) {}, ""},
      {"starting", {}, transaction([](json& t) { t["phase"] = "starting"; }), ""},
      {"confirmed and handed over", {}, handoff([](json&) {}), ""},
      {"handed over from another source", {}, handoff([](json& h) { h["source"]["sequence"] = 4; }), not_pending},
      {"handed over to another bridge", {}, handoff([](json& h) { h["bridge_id"] = "bridge0"; }), not_pending},
      {"confirmed without handoff", {}, transaction([](json& t) { t["phase"] = "confirmed"; }), not_pending},
      {"rolled back", {}, transaction([](json& t) { t["phase"] = "rolled_back"; }), not_pending},
      {"another target", {}, transaction([](json& t) { t["target"] = "app9"; }), not_pending},
      {"no previous", {}, transaction([](json& t) { t.erase("previous"); }), not_pending},
      {"no install transaction", {}, [](const PendingBridge& b) { fs::remove(b.root() / "state/transaction.json"); },
       not_pending},
      {"unapproved source", {}, transaction([](json& t) { t["previous"]["release_id"] = "legacy9"; }),
       "This source release is not approved for automatic bridging: legacy9"},
      {"unsigned policy", {},
       [](const PendingBridge& b) {
         // The policy content stays the same and only the signing key differs, so the signature is
         // the sole reason for the refusal.
         write_json_file(b.component_dir() / "bridge-policy.json",
                         testing::sign_bridge_policy(b.component().bridge(), {testing::test_key("intruder")}));
       },
       "Signature threshold verification failed for targets"},
      {"component differs from its inventory", {},
       [](const PendingBridge& b) { write_file(b.component_dir() / "data/app.dat", "changed"); },
       "Bridge component differs from publisher inventory"},
      {"database on another schema", {}, [](const PendingBridge& b) { b.set_database_schema(16); },
       "Database schema does not match bridge source; application retained"},
      {"source that does not compare schemas", [](json& bridge) { bridge["sources"][0]["schema"] = 0; },
       [](const PendingBridge& b) { b.set_database_schema(16); }, "", 16},
  };
  for (const auto& c : cases) {
    testing::TemporaryDirectory directory;
    const PendingBridge bridge(directory.path() / "root", 17, c.change_bridge);
    // The setup must come before the image, or its own change would be taken for something the
    // refused bridge wrote.
    c.setup(bridge);
    const testing::StateImage before = state_image(bridge.root());
    // Accepted cases have an empty expected error, which is also what failure_of gives when
    // nothing is thrown.
    EXPECT_EQ(failure_of([&] { complete(bridge); }), c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(testing::image_difference(before, state_image(bridge.root())), "") << c.name;
      continue;
    }
    const json record = read_state(bridge, "bridge-transaction.json");
    EXPECT_EQ(record["phase"], "confirmed") << c.name;
    // The record keeps the schema found in the database and not the one the source names: in the
    // last case the source says 0, the database is at 16, and 16 is recorded.
    EXPECT_EQ(record["source_schema"], c.recorded_schema) << c.name;
  }
}

// Failures once the record exists leave it "prepared"; the rollback then
// brings back the legacy installation.
TEST(BridgeTransaction, FailuresAfterTheStartAreRolledBackToTheLegacyInstallation) {
  testing::TemporaryDirectory directory;
  const PendingBridge bridge(directory.path() / "root");
  const fs::path data = bridge.root() / "versions/legacy1/data/app.dat";
  // Kept so that the file can be repaired below, letting the second run get past this check and
  // fail at the next one.
  const std::string original = testing::read_file(data);
  write_file(data, "changed");
  // The damaged file belongs to the legacy application and not to the component. It is found only
  // after the record has been written, unlike the refusals in StartConditions.
  EXPECT_EQ(failure_of([&] { complete(bridge); }), "Original application differs from signed source inventory: data/app.dat");
  EXPECT_EQ(read_state(bridge, "bridge-transaction.json")["phase"], "prepared");

  write_file(data, original);
  // The first run recorded schema 17. The resumed run compares the database with that number, so
  // 18 reads as a change made during the transition.
  bridge.set_database_schema(18);
  EXPECT_EQ(failure_of([&] { complete(bridge); }), "Database changed during component transition; application retained");

  InstallationContext context = open_installation(bridge.root(), false);
  // Recovery gets a record that has failed twice. It still holds the originals saved by the first
  // run, and they are what the comparison expects back.
  const json snapshot = recover_installation(context);
  EXPECT_EQ(testing::legacy_difference(bridge.legacy_image(), state_image(bridge.root())), "");
  EXPECT_EQ(snapshot["layered"], false);
  EXPECT_EQ(snapshot["active"], bridge.legacy_identity());
  EXPECT_EQ(read_state(bridge, "bridge-transaction.json")["phase"], "rolled_back");
}

TEST(BridgeTransaction, AStopAfterRoutingIsFinishedByTheNextRun) {
  testing::TemporaryDirectory directory;
  const PendingBridge bridge(directory.path() / "root");
  // Kept to show below that the active pointer has not moved at this stop.
  const json bridge_active = read_state(bridge, "active.json");
  // Run in a child because the stop ends the whole process, with its own exit code. The variable
  // that asks for the stop is set there, so the later run in this process goes to the end.
  ASSERT_EQ(testing::run_child_action(testing::kCompleteBridgeAction, 0, {path_to_utf8(bridge.root()), "routed"}),
            testing::kBridgeTestStopExitCode);
  const auto completed = bridge.completed_documents();
  // These four are already in their final form at the stop, although the record is not yet
  // confirmed.
  for (const char* routed : {"install.json", "layered.json", "updater-active.json", "highest-stable.json"}) {
    EXPECT_EQ(read_state(bridge, routed), completed.at(std::string("state/") + routed)) << routed;
  }
  // The pointer still names bridge1 here; it returns to the legacy application later. A stop at
  // this point therefore leaves new routing beside the old pointer.
  EXPECT_EQ(read_state(bridge, "active.json"), bridge_active);
  EXPECT_EQ(read_state(bridge, "bridge-transaction.json")["phase"], "prepared");

  // Resumes from the "prepared" record. The result must be the same as that of a bridge that was
  // not interrupted.
  complete(bridge);
  EXPECT_EQ(testing::completed_difference(bridge, state_image(bridge.root())), "");
}

TEST(BridgeTransaction, LaunchersThatAlreadyMatchAreNotReplaced) {
  testing::TemporaryDirectory directory;
  const PendingBridge bridge(directory.path() / "root");
  // Puts the component's own launchers into the root before the bridge runs, so that there is
  // nothing left to move.
  for (const testing::ReleaseFile& file : bridge.component().files) {
    for (const LauncherPair& launcher : kLauncherTable) {
      if (file.path == launcher.release_path) write_file(bridge.root() / path_from_utf8(launcher.target), file.bytes);
    }
  }
  complete(bridge);
  // Neither a launcher record nor a backup directory may appear. As completed_difference insists
  // on that record, this test reads the phase directly.
  EXPECT_FALSE(fs::exists(bridge.root() / "state/bridge-launchers.json"));
  EXPECT_FALSE(fs::exists(bridge.root() / "state/launcher-transactions"));
  EXPECT_EQ(read_state(bridge, "bridge-transaction.json")["phase"], "confirmed");
}

// Where the legacy application found its database decides whether the bridge
// writes the place down.
TEST(BridgeTransaction, RestartWorkspaceIsKeptOnlyWhenNothingElseNamesTheDatabase) {
  // The last three cases each take away the need to write the place down: an empty variable, a
  // configuration file that names the database, and a workspace already in the install document.
  const struct {
    const char* name;
    bool keep_workspace;
    bool config_path;
    const char* variable;  // "workspace", "elsewhere" (directories below the root) or a literal value
    bool expect_added;
  } cases[] = {
      {"only the variable", false, false, "workspace", true},
      {"variable empty", false, false, "", false},
      {"a configuration file", false, true, "elsewhere", false},
      {"a workspace already", true, false, "elsewhere", false},
  };
  for (const auto& c : cases) {
    testing::TemporaryDirectory directory;
    const PendingBridge bridge(directory.path() / "root");
    const std::string workspace = path_to_utf8(bridge.root() / "workspace");
    // An empty entry has to stay empty. Joined to the root it would name the root directory and no
    // longer test an empty variable.
    const std::string variable = c.variable[0] == '\0' ? "" : path_to_utf8(bridge.root() / c.variable);
    testing::make_database(directory.path() / "profile" / "cv" / "cv.db", 17);
    // Points the user profile into the temporary directory, where a database was just made, so the
    // outcome does not depend on the profile of whoever runs the test.
    const testing::ScopedVariable home(u"USERPROFILE", to_utf16(path_to_utf8(directory.path() / "profile")));
    const testing::ScopedVariable restart(u"CORVELLIUM_RESTART_CV_DIR", to_utf16(variable));
    json install = bridge.original_config();
    // The original configuration names a workspace, so it is removed except in the case that tests
    // keeping it.
    if (!c.keep_workspace) install.erase("legacy_workspace");
    if (c.config_path) {
      const fs::path config = bridge.root() / "config" / "cv.json";
      // The configuration names the database in the workspace while the variable says "elsewhere",
      // so a bridge that wrote the variable down would show.
      write_json_file(config, {{"db", workspace + "/cv.db"}});
      install["config_path"] = path_to_utf8(config);
    }
    write_json_file(bridge.root() / "state/install.json", install);
    complete(bridge);
    json expected = install;
    // In the first case this is the workspace directory below the root, taken from the variable
    // alone.
    if (c.expect_added) expected["legacy_workspace"] = variable;
    const json written = read_state(bridge, "install.json");
    // A missing member reads as null on both sides, so a workspace written where none is expected
    // fails as surely as a wrong one.
    EXPECT_EQ(written.value("legacy_workspace", json()), expected.value("legacy_workspace", json())) << c.name;
    EXPECT_EQ(written.value("config_path", json()), expected.value("config_path", json())) << c.name;
  }
}

// The origin is the layered one if there was a layered state, otherwise the base address, ending
// in one slash either way. The source's own directory is added only for a recorded schema other
// than 17 without bootstrap: schema 16 gives components/b1/sources/r9/, and 16 with bootstrap
// gives components/b1/.
TEST(BridgeTransaction, OriginAndRoutedEndpoint) {
  const json identity = {{"release_id", "r9"}, {"version", "2.5.1"}, {"sequence", 9}, {"data_epoch", "e1"}};
  const json layered = {{"origin", "https://layered.example/v"}, {"bridge_id", "b0"}};
  const struct {
    const char* name;
    json original_layered;
    const char* base_url;
    // An absent schema is routed like 17, without the source directory.
    json source_schema;  // null: absent
    bool bootstrap;
    std::string origin;
    std::string routed_tail;  // after the origin
  } cases[] = {
      {"base url without slash", json::object(), "https://u.example/legacy", 17, false, "https://u.example/legacy/",
       "compat/legacy251/components/b1/"},
      {"base url with slash", json::object(), "https://u.example/legacy/", 17, false, "https://u.example/legacy/",
       "compat/legacy251/components/b1/"},
      {"saved as null", nullptr, "https://u.example/", 17, false, "https://u.example/", "compat/legacy251/components/b1/"},
      {"layered before", layered, "https://u.example/", 17, false, "https://layered.example/v/",
       "compat/legacy251/components/b1/"},
      {"schema 16", json::object(), "https://u.example/", 16, false, "https://u.example/",
       "compat/legacy251/components/b1/sources/r9/"},
      {"schema 18", json::object(), "https://u.example/", 18, false, "https://u.example/",
       "compat/legacy251/components/b1/sources/r9/"},
      {"schema 16 with bootstrap", json::object(), "https://u.example/", 16, true, "https://u.example/",
       "compat/legacy251/components/b1/"},
      {"schema absent", json::object(), "https://u.example/", nullptr, false, "https://u.example/",
       "compat/legacy251/components/b1/"},
      {"no endpoint", json::object(), "", 17, false, "", ""},
      {"layered without origin", {{"bridge_id", "b0"}}, "https://u.example/", 17, false, "", ""},
  };
  for (const auto& c : cases) {
    json record = {{"original_config", {{"base_url", c.base_url}}},
                   {"original_layered", c.original_layered},
                   {"track", "legacy251"},
                   {"bridge_id", "b1"},
                   {"source", identity}};
    // Null stands for a record without the member, so the key is left out and not stored as null.
    if (!c.source_schema.is_null()) record["source_schema"] = c.source_schema;
    // Declared outside the lambda so that the result can be read after failure_of returns.
    BridgeEndpoints endpoints;
    const std::string error = failure_of([&] { endpoints = bridge_endpoints(record, {{"bootstrap_application", c.bootstrap}}); });
    // An empty origin marks the cases that must fail. One has an empty base address. The other has
    // a layered state without an origin, where the usable base address must not be taken in its
    // place.
    if (c.origin.empty()) {
      EXPECT_EQ(error, "Missing original update endpoint") << c.name;
      continue;
    }
    EXPECT_EQ(error, "") << c.name;
    EXPECT_EQ(endpoints.origin, c.origin) << c.name;
    // The routed address is the origin with the tail joined on directly, which works because the
    // origin ends in a slash.
    EXPECT_EQ(endpoints.routed, c.origin + c.routed_tail) << c.name;
  }
}

// A second bridge carries over the choice made under the first, so that choice has to be complete.
TEST(BridgeTransaction, InvalidPreservedUpdateChoice) {
  testing::TemporaryDirectory directory;
  testing::LayeredInstallation layered(directory.path() / "root", "https://layered.example/");
  // Replaces the policy with one that lacks update_revision.
  write_json_file(layered.root() / "state/update-policy.json", {{"allow_beta", true}});
  const testing::BridgeComponent second =
      testing::bridge_component("bridge2", json::array({testing::bridge_source(layered.legacy_manifest(), "legacy251")}));
  testing::install_component_release(layered.root(), second, 7, layered.legacy_identity());
  InstallationContext context = open_installation(layered.root(), false);
  // The context is opened outside the lambda, so the message can only come from complete_bridge
  // and not from opening the installation.
  EXPECT_EQ(failure_of([&] { complete_bridge(context); }), "Invalid preserved update choice");
}

}  // namespace
}  // namespace native_update
