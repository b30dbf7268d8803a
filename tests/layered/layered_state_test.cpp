/*
 * Checks how the state of a layered installation is loaded, validated and given its current track.
 * The tests arrange files under a temporary installation, open it again and compare either the
 * loaded JSON or the error text. The track comes from the initial track while the legacy release
 * is active, and from the release record once a layered release is. Moving to a track other than
 * the initial one also needs an identity pin that agrees with the record.
 */
#include "layered/layered_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/state_files.h"
#include "foundation/text.h"
#include "layered/bridge_policy.h"
#include "layered/release_hashes.h"
#include "support/failure.h"
#include "support/layered_installation.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::failure_of;
using testing::LayeredInstallation;
using testing::write_file;

class LayeredStateTest : public ::testing::Test {
 protected:
  // Opens the installation anew on each call, so changes a test has made on disk are seen.
  json load() {
    const InstallationContext context = open_installation(root_, false);
    return load_layered_state(context);
  }

  testing::TemporaryDirectory directory_;
  fs::path root_ = directory_.path() / "root";
  // Declared last because it is built from root_, which itself depends on directory_.
  LayeredInstallation installation_{root_, "https://updates.invalid/"};
};

TEST_F(LayeredStateTest, StillOnTheBridgedLegacyRelease) {
  json expected = installation_.layered_state();
  // The loaded state is the stored one plus a derived track, which here equals the initial track.
  expected["track"] = "legacy251";
  EXPECT_EQ(load(), expected);
  // No native-release record is read for the legacy release.
  EXPECT_FALSE(fs::exists(root_ / "state" / "native-releases"));
}

TEST_F(LayeredStateTest, NotLayeredWithoutTheFile) {
  fs::remove(root_ / "state" / "layered.json");
  // A missing layered.json means the installation is not layered; it gives an empty object and not
  // an error.
  EXPECT_EQ(load(), json::object());
}

TEST_F(LayeredStateTest, ValidationAndTrackDerivation) {
  using Setup = std::function<void(const LayeredInstallation&)>;
  // Makes a setup that edits a copy of the valid state and writes it back, so a row differs from a
  // good installation in one respect.
  const auto with_state = [](std::function<void(json&)> edit) -> Setup {
    return [edit](const LayeredInstallation& installation) {
      json state = installation.layered_state();
      edit(state);
      installation.write_layered_state(state);
    };
  };
  // Makes app7 the active release and then writes its record. The edit reaches the record only: a
  // row that sets sequence to 8 leaves the installation active at 7, and that disagreement is what
  // must be refused.
  const auto active = [](const char* track, std::function<void(json&)> edit = {}) -> Setup {
    return [=](const LayeredInstallation& installation) {
      json release = testing::layered_release("app7", 7, "stable", track);
      installation.activate(release);
      if (edit) edit(release);
      // Must follow activate, so that the edited record is the one left on disk.
      write_file(installation.root() / "state/native-releases/app7.json", serialise_json(release));
    };
  };
  // The pin the selection writes when app7 is chosen; `edit` changes it.
  const auto pinned = [](const char* track, std::function<void(json&)> edit = {}) -> Setup {
    // Here the release record is left as activate made it, and only the pin is edited.
    return [=](const LayeredInstallation& installation) {
      const json release = testing::layered_release("app7", 7, "stable", track);
      installation.activate(release);
      json pin = identity_pin(release);
      if (edit) edit(pin);
      write_file(installation.root() / "state/v2-identities/app7.json", serialise_json(pin));
    };
  };
  const std::string invalid = "Invalid layered installation";
  // The pin rows show that one matching hash is enough. A pin with a wrong hash but the right
  // release_hash passes, and so does an old pin that has only the right hash. With both replaced,
  // or with sequence 8 instead of 7, the release is refused even though its record is intact.
  const struct {
    const char* name;
    Setup setup;
    std::string error;
    // Compared only in rows that expect no error.
    std::string track;
  } cases[] = {
      {"protocol 1", with_state([](json& s) { s["protocol"] = 1; }), invalid, ""},
      {"protocol absent", with_state([](json& s) { s.erase("protocol"); }), invalid, ""},
      {"initial track in another case", with_state([](json& s) { s["initial_track"] = "Legacy251"; }),
       invalid + "\nTrack \"Legacy251\" is not a known track (known: legacy251, current)", ""},
      {"initial track absent", with_state([](json& s) { s.erase("initial_track"); }),
       invalid + "\nTrack null is not a known track (known: legacy251, current)", ""},
      {"bridge_id absent", with_state([](json& s) { s.erase("bridge_id"); }),
       "[json.exception.out_of_range.403] key 'bridge_id' not found\nDocument: {layered.json}", ""},
      {"source not approved", with_state([](json& s) { s["source"]["sequence"] = 4; }),
       "Local application track differs from signed bridge policy", ""},
      {"source approved on another track", with_state([](json& s) { s["initial_track"] = "current"; }),
       "Local application track differs from signed bridge policy", ""},
      {"component file changed",
       [](const LayeredInstallation& i) { write_file(i.component_dir() / "gui.exe", "bridge1 guI"); },
       "Bridge component differs from publisher inventory", ""},
      {"installed launcher changed",
       [](const LayeredInstallation& i) { write_file(i.root() / "updater/CorvelliumUpdater.exe", "old updater"); },
       "Installed layered component differs from signed inventory", ""},
      {"installed launcher missing", [](const LayeredInstallation& i) { fs::remove(i.root() / "CorvelliumUpdate.exe"); },
       "Installed layered component differs from signed inventory", ""},
      {"layered release on the initial track", active("legacy251"), "", "legacy251"},
      {"layered release on another track without a pin", active("current"),
       "Legacy compatibility helper cannot authorize a track change", ""},
      {"pinned release on another track", pinned("current"), "", "current"},
      {"pin of another sequence", pinned("current", [](json& pin) { pin["sequence"] = 8; }),
       "Installed application policy differs from verified release", ""},
      {"pin of other contents", pinned("current", [](json& pin) { pin["hash"] = pin["release_hash"] = std::string(64, '0'); }),
       "Installed application policy differs from verified release", ""},
      {"pin matching by release hash only", pinned("current", [](json& pin) { pin["hash"] = std::string(64, '0'); }), "",
       "current"},
      {"old pin matching by descriptor", pinned("current", [](json& pin) { pin.erase("release_hash"); }), "", "current"},
      {"record of another release", active("legacy251", [](json& r) { r["sequence"] = 8; }),
       "Unrecognized layered application", ""},
      {"record without compatibility", active("legacy251", [](json& r) { r.erase("compatibility"); }),
       "Unrecognized layered application", ""},
      {"record on an unknown track", active("legacy251", [](json& r) { r["compatibility"]["track"] = "stable"; }),
       "Invalid installed application track\nTrack \"stable\" is not a known track (known: legacy251, current)", ""},
      {"record missing", [](const LayeredInstallation& i) {
         // Activates the release first, so the record is the only thing missing when the state is
         // loaded.
         i.activate(testing::layered_release("app7", 7, "stable", "legacy251"));
         fs::remove(i.root() / "state/native-releases/app7.json");
       },
       "Cannot read file app7.json: Windows error 2", ""},
  };
  for (const auto& c : cases) {
    // Each row gets its own installation, not the fixture's, since records, pins and changed files
    // would otherwise carry over.
    testing::TemporaryDirectory directory;
    const LayeredInstallation installation(directory.path() / "root", "https://updates.invalid/");
    // Runs before the installation is opened, so both opening and loading see the changed files.
    c.setup(installation);
    json state;
    const InstallationContext context = open_installation(installation.root(), false);
    // A document line names the file in this case's directory.
    std::string error = c.error;
    // The full path is known only at run time, so the table holds a placeholder. Its length is 14:
    // the 12 characters of layered.json and two braces.
    if (const std::size_t at = error.find("{layered.json}"); at != std::string::npos) {
      error.replace(at, 14, path_to_utf8(installation.root() / "state" / "layered.json"));
    }
    EXPECT_EQ(failure_of([&] { state = load_layered_state(context); }), error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(state["track"], c.track) << c.name;
    }
  }
}

}  // namespace
}  // namespace native_update
