/*
 * Judges whether a candidate version can be used by running three checks in a fixed order, each
 * reached only when the one before it raised nothing. The database file is tested in this process,
 * then the version's command-line program and its graphical program are started through run_probe
 * with the same base environment. The command-line program is judged by its exit code and the JSON
 * it prints, the graphical one by its exit code and a proof file it writes. Failures travel as
 * Error with a text for the user; only an unconvincing proof comes back as false.
 */
#include "runtime/health_check.h"

#include <sqlite3.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "database/location.h"
#include "database/sqlite_handles.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "runtime/application_environment.h"
#include "runtime/probe.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

// Where the application opens its database; these rules are the health
// check's own, not those of the update compatibility check.
fs::path health_database_path(const InstallationContext& context) {
  const json& install = context.install_document;
  // The rules run from weakest to strongest, each replacing the path set before it: the platform
  // default, then legacy_workspace, then a non-empty config_path. A document without a platform
  // counts as windows-x64 and so gets cv/cv.db under the user profile.
  const char* name = install.value("platform", std::string("windows-x64")) == "windows7-x64" ? "cv-win7/cv.db" : "cv/cv.db";
  fs::path result = fs::path(environment_value(u"USERPROFILE")) / name;
  if (has_member(install, "legacy_workspace")) result = path_from_utf8(required_text(install, "legacy_workspace")) / "cv.db";
  const std::string config_path = optional_text(install, "config_path");
  if (!config_path.empty()) result = configured_database(config_path);
  return result;
}

// Failures take two ways out: a database that cannot be opened raises its own text, while a
// statement that cannot be prepared, a lock that stays held or a reported defect gives false,
// which the caller turns into the general failure text.
bool quick_check_read_only(const fs::path& database) {
  sqlite3* opened = nullptr;
  const int result =
      sqlite3_open_v2(path_to_utf8(database).c_str(), &opened, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // The handle is given to its owner before the result is looked at, because SQLite usually hands
  // one back even when opening fails, and it still has to be closed.
  const Connection connection(opened);
  if (result != SQLITE_OK) throw Error("Database read-only check could not open the database");
  // Another process may hold a lock on the database at this moment; SQLite retries for up to five
  // seconds before the step gives up with a busy result.
  sqlite3_busy_timeout(connection.get(), 5000);
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(connection.get(), "PRAGMA quick_check", -1, &prepared, nullptr) != SQLITE_OK) return false;
  const Statement statement(prepared);
  // A sound database yields one row holding "ok"; otherwise the rows describe defects, so the
  // first row is enough. The type is tested before the text is read because a NULL column would
  // give strcmp a null pointer.
  return sqlite3_step(statement.get()) == SQLITE_ROW && sqlite3_column_type(statement.get(), 0) == SQLITE_TEXT &&
         std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)), "ok") == 0;
}

void check_database_read_only(const InstallationContext& context) {
  const fs::path database = health_database_path(context);
  // Without USERPROFILE the default names no file of this user; looking it
  // up against the current directory could only find a stranger's.
  if (!database.is_absolute() || !path_exists(database)) return;
  if (!quick_check_read_only(database)) throw Error("Database read-only health check failed; previous version retained");
}

// Members of the catalogue are the application's output: a member of the
// wrong kind counts as missing.
bool is_true(const json& object, const char* name) {
  if (!object.is_object()) return false;
  const auto member = object.find(name);
  return member != object.end() && member->is_boolean() && member->get<bool>();
}

std::string text_or(const json& object, const char* name, const std::string& fallback) {
  if (!object.is_object()) return fallback;
  const auto member = object.find(name);
  return member != object.end() && member->is_string() ? member->get<std::string>() : fallback;
}

// The last line of the output that starts with "{" and parses.
std::optional<json> last_catalogue(const std::string& output) {
  // Each line that parses replaces the one before, so the last one wins. With the lines {"a":1},
  // then plain text, then {"b":2}, the result is {"b":2}. A line that fails to parse throws before
  // the assignment and leaves the earlier result in place.
  std::optional<json> found;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // The last line may lack a newline; it then ends with the output, and the next start lies past
    // the end, which stops the loop.
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + start, end - start);
    // Advanced before the tests below, so that a skipped or unparseable line cannot hold the loop
    // in place.
    start = end + 1;
    if (line.empty() || line.front() != '{') continue;
    try {
      found = parse_json_strict(line, kJsonLimit);
    } catch (const std::exception&) {
      // Not a catalogue line: log output that happens to start with a brace.
    }
  }
  return found;
}

std::string startup_failure(const std::u16string& explanation, const char* program, std::uint32_t code) {
  return to_utf8(explanation) + " (" + program + " startup code " + std::to_string(code) + ")";
}

// Arguments stay empty unless the caller fills them in. Program and working directory both come
// from the version under test, not from the directory this process runs in.
ProbeRequest probe_request(const fs::path& version_dir, const char* program, std::vector<EnvironmentChange> environment,
                           std::uint32_t time_limit_ms) {
  ProbeRequest request;
  request.program = version_dir / program;
  request.working_directory = version_dir;
  request.environment = std::move(environment);
  request.time_limit_ms = time_limit_ms;
  return request;
}

void check_command_line(const fs::path& version_dir, const std::vector<EnvironmentChange>& environment,
                        std::uint32_t time_limit_ms) {
  ProbeRequest request = probe_request(version_dir, "CorvelliumCli.exe", environment, time_limit_ms);
  request.arguments = {u"detector", u"list", u"--pretty=false", u"--schema-summary=false"};
  const ProbeResult result = run_probe(request);
  const std::uint32_t code = result.exit_code;
  // Asked before the plain non-zero test, whose general text would otherwise hide the more exact
  // explanation of a program that could not be loaded.
  if (const auto explanation = loader_failure_explanation(code)) throw Error(startup_failure(*explanation, "CLI", code));
  if (code != 0) {
    throw Error("Application CLI health check failed (exit code " + std::to_string(code) + "); check installation files");
  }

  check_detector_catalogue(result.output);
}

// Two identifiers are at work: `token` only names the proof file, while a fresh graphics_token
// must come back inside it. A file left under the same name by an earlier run therefore fails the
// comparison. `environment` is taken by value, so the two variables added here do not reach the
// caller's list.
bool check_graphics(const InstallationContext& context, const fs::path& version_dir,
                    std::vector<EnvironmentChange> environment, const std::string& token, std::uint32_t time_limit_ms) {
  const fs::path proof_path = join_relative(context.root, "state/health-" + token + ".json");
  const std::string graphics_token = random_identifier();
  environment.emplace_back(u"CORVELLIUM_UPDATE_PROBE_FILE", proof_path.u16string());
  environment.emplace_back(u"CORVELLIUM_UPDATE_PROBE_TOKEN", to_utf16(graphics_token));
  const ProbeResult result = run_probe(probe_request(version_dir, "gui.exe", std::move(environment), time_limit_ms));
  const std::uint32_t code = result.exit_code;
  if (const auto explanation = loader_failure_explanation(code)) throw Error(startup_failure(*explanation, "GUI", code));
  if (code != 0) {
    throw Error("Application graphics health check failed (exit code " + std::to_string(code) +
                "); check graphics prerequisites");
  }

  // A missing file raises, whereas a file with the wrong content returns false below; callers have
  // to handle both.
  if (!path_exists(proof_path)) throw Error("Application graphics health check did not create its proof file");
  const json proof = read_json_file(proof_path);
  if (optional_text(proof, "token") != graphics_token) return false;
  // The pid ties the proof to the very process run_probe started; one written by a child of that
  // process carries another pid and is refused.
  if (read_unsigned(proof, "pid") != result.process_id) return false;
  return optional_flag(proof, "graphics_ready");
}

}  // namespace

std::string bounded_detector_reason(std::string reason) {
  if (reason.size() <= kDetectorReasonLimit) return reason;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until it stands
  // on a first byte. If a three-byte character fills bytes 4095 to 4097, byte 4096 is a
  // continuation, the cut moves to 4095 and the whole character is dropped. Reading reason[cut] is
  // within bounds because the text is longer than the limit here.
  std::size_t cut = kDetectorReasonLimit;
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  reason.resize(cut);
  return reason;
}

void check_detector_catalogue(const std::string& output) {
  const std::optional<json> catalogue = last_catalogue(output);
  // The order of the tests matters: is_true also establishes that the catalogue is an object, and
  // `at` would raise a JSON error of its own if the member had not been found first.
  if (!catalogue || !is_true(*catalogue, "ok") || !catalogue->contains("detectors") ||
      !catalogue->at("detectors").is_array() || catalogue->at("detectors").empty()) {
    throw Error("Application CLI health check returned no valid detector catalog");
  }
  for (const json& detector : catalogue->at("detectors")) {
    // An entry that is no object, or whose `available` is missing or not a boolean, counts as
    // unavailable. The first such entry ends the check, so later ones go unreported.
    if (is_true(detector, "available")) continue;
    std::string reason = "required detector is unavailable";
    if (detector.contains("runtime") && detector.at("runtime").is_object()) {
      reason = text_or(detector.at("runtime"), "reason", reason);
    }
    throw Error("Application detector health check failed [" + text_or(detector, "type", "unknown") +
                "]: " + bounded_detector_reason(std::move(reason)));
  }
}

bool check_candidate_health(const InstallationContext& context, const fs::path& version_dir, const std::string& token,
                            std::uint32_t time_limit_ms) {
  check_database_read_only(context);
  // Built once and passed to both probes, so they start from the same settings; check_graphics
  // adds its variables to a copy.
  const std::vector<EnvironmentChange> environment = application_environment(context, version_dir);
  check_command_line(version_dir, environment, time_limit_ms);
  return check_graphics(context, version_dir, environment, token, time_limit_ms);
}

}  // namespace native_update
