/*
 * Runs the health check of a candidate release against a fake application whose faults are set by
 * a JSON object, and compares the answer or the failure text. The fixture prepares an installation
 * with a workspace database; check() then installs the fake release, opens the installation and
 * asks for the verdict. Because a verdict and a thrown failure come back as one string, a table
 * row needs a single expected value. The proof file is named after a fixed token, so state from
 * one check stays on disk for the next unless a test removes it. The last test covers the
 * shortening of detector reasons by itself.
 */
#include "runtime/health_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "support/database.h"
#include "support/failure.h"
#include "support/fake_app.h"
#include "support/installation.h"
#include "support/platform_forms.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::failure_of;

// Names the proof file, health-<token>.json in the state directory. The token written inside the
// file is a different one, made anew for each check.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Dereferences the optional without a test, so it may be used just for codes that have an
// explanation.
std::string loader_text(std::uint32_t code) { return to_utf8(*loader_failure_explanation(code)); }

// 5,001 bytes of three-byte characters: the cut must fall before the 1,366th.
const std::string kLongReason = [] {
  std::string reason;
  for (int i = 0; i < 1667; ++i) reason += "相";
  return reason;
}();

// GoogleTest builds a new fixture for each test, so releases and proof files do not carry over
// between tests, though they do between calls of check() within one.
class CandidateHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = directory_.path() / "root";
    database_ = testing::make_installation_with_workspace(directory_.path());
  }

  // The answer, or the failure's text.
  std::string check(const json& behaviour, std::uint32_t time_limit_ms = kHealthProbeTimeLimitMs) {
    const fs::path version = testing::install_fake_release(root_, "r2", behaviour);
    const InstallationContext context = open_installation(root_, false);
    std::string answer;
    const std::string failure =
        failure_of([&] { answer = check_candidate_health(context, version, kToken, time_limit_ms) ? "true" : "false"; });
    return failure.empty() ? answer : failure;
  }

  testing::TemporaryDirectory directory_;
  fs::path root_;
  fs::path database_;
};

// A proof that exists but has the wrong token, pid or graphics state gives a plain "false", while
// a missing proof, a bad exit code or an unusable catalogue is a failure with its own text. Among
// several lines of CLI output the last complete JSON object decides: a broken line after the
// catalogue does no harm, but a later object with ok false overrides an earlier good one.
TEST_F(CandidateHealth, AnswersOverTheApplicationsBehaviours) {
  const json catalogue = {{"ok", true}, {"detectors", {{{"type", "camera"}, {"available", true}}}}};
  struct Case {
    const char* name;
    json behaviour;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"good catalogue and proof", json::object(), "true"},
      {"log line, catalogue, broken line", {{"cli_lines", {"starting up"}}, {"cli_lines_after", {"{\"ok\": tru"}}}, "true"},
      {"last object has ok false", {{"cli_lines", {catalogue.dump()}}, {"catalog_ok", false}},
       "Application CLI health check returned no valid detector catalog"},
      {"no catalogue at all", {{"cli_lines", {"{not json"}}, {"detectors", json::array()}},
       "Application CLI health check returned no valid detector catalog"},
      {"available missing", {{"detectors", {{{"type", "camera"}}}}},
       "Application detector health check failed [camera]: required detector is unavailable"},
      {"unavailable with a long multibyte reason",
       {{"unavailable_detector", {{"type", "plate_solver"}, {"reason", kLongReason}}}},
       "Application detector health check failed [plate_solver]: " + kLongReason.substr(0, 4095)},
      {"wrong proof token", {{"proof_token", "0000"}}, "false"},
      {"wrong pid", {{"proof_pid", 1}}, "false"},
      {"graphics not ready", {{"graphics_ready", false}}, "false"},
      {"no proof", {{"write_proof", false}}, "Application graphics health check did not create its proof file"},
      {"CLI exit code", {{"exit_code", 5}}, "Application CLI health check failed (exit code 5); check installation files"},
      {"GUI exit code", {{"gui_exit_code", 7}},
       "Application graphics health check failed (exit code 7); check graphics prerequisites"},
      {"CLI cannot load a DLL", {{"exit_code", 126}}, loader_text(126) + " (CLI startup code 126)"},
      {"timeout", {{"delay_ms", 20000}}, "Isolated health probe timed out"},
      {"output flood", {{"flood_output_bytes", 3 * 1024 * 1024}}, "Probe output exceeds limit"},
  };
  // Exit statuses above 255 exist only on Windows.
  if (testing::windows_paths()) {
    // The message prints the status as an unsigned decimal: 0xC0000135 is 3221225781. A signed
    // conversion would show a negative number here.
    cases.push_back({"CLI 0xC0000135", {{"exit_code", 0xC0000135u}},
                     loader_text(0xC0000135u) + " (CLI startup code 3221225781)"});
    cases.push_back({"GUI 0xC0E90002", {{"gui_exit_code", 0xC0E90002u}},
                     loader_text(0xC0E90002u) + " (GUI startup code 3236495362)"});
  }
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A proof left by an earlier row has the same name, and the "no proof" row must not find it.
    fs::remove(root_ / "state" / ("health-" + std::string(kToken) + ".json"));
    // Only the slow probe meets a short limit; a starting probe under Wine may take a while.
    const bool slow = row.behaviour.contains("delay_ms");
    // The slow row delays 20,000 ms against a limit of 1,000 ms, so it ends by timeout after about
    // a second.
    EXPECT_EQ(check(row.behaviour, slow ? 1000 : kHealthProbeTimeLimitMs), row.expected);
  }
}

TEST_F(CandidateHealth, TheProofCarriesAFreshTokenAndTheProbesPid) {
  EXPECT_EQ(check(json::object()), "true");
  const json proof = read_json_file(root_ / "state" / ("health-" + std::string(kToken) + ".json"));
  EXPECT_NE(proof.at("token"), kToken);
  EXPECT_EQ(proof.at("token").get<std::string>().size(), 32u);
  // The first proof is not removed before the second check, so a passing second check with a new
  // token shows that the old file was replaced.
  const std::string first = proof.at("token");
  EXPECT_EQ(check(json::object()), "true");
  EXPECT_NE(read_json_file(root_ / "state" / ("health-" + std::string(kToken) + ".json")).at("token"), first);
}

TEST_F(CandidateHealth, TheDatabaseIsCheckedReadOnlyBeforeAnyProbe) {
  testing::make_realistic_database(database_, 16, 200);
  // Moves the write-ahead log into the main file and leaves WAL mode, so the image taken next is
  // complete and a later difference would come from the health check.
  testing::TestDatabase(database_).execute("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;");
  const std::string image = testing::database_image(database_);
  EXPECT_EQ(check(json::object()), "true");
  EXPECT_EQ(testing::database_image(database_), image);

  testing::corrupt_database(database_);
  // The successful check above left a proof; with it gone, a file found at the end could come only
  // from a probe started on the corrupt database.
  fs::remove(root_ / "state" / ("health-" + std::string(kToken) + ".json"));
  EXPECT_EQ(check(json::object()), "Database read-only health check failed; previous version retained");
  EXPECT_FALSE(fs::exists(root_ / "state" / ("health-" + std::string(kToken) + ".json"))) << "no probe ran";
}

TEST(DetectorReason, IsCutAtACharacterBoundary) {
  const std::string ascii(5000, 'a');
  EXPECT_EQ(bounded_detector_reason(ascii), ascii.substr(0, 4096));
  // "é" takes two bytes in UTF-8. After 4,095 letters it would end at byte 4,097, so it is dropped
  // whole; after 4,094 it ends exactly at 4,096 and stays, and the "b" behind it is cut.
  EXPECT_EQ(bounded_detector_reason(std::string(4095, 'a') + "é"), std::string(4095, 'a'));
  EXPECT_EQ(bounded_detector_reason(std::string(4094, 'a') + "é" + "b"), std::string(4094, 'a') + "é");
  EXPECT_EQ(bounded_detector_reason("短"), "短");
}

}  // namespace
}  // namespace native_update
