// A stand-in for the managed application that keeps its contract with the
// updater, so tests and the demo run real processes. One source, four
// executables (FAKE_APP_ROLE): the root launcher Corvellium.exe, gui.exe,
// CorvelliumCli.exe and CorvelliumCliCore.exe.
//
// What it does in a version directory is set by "fake-app.json" beside it
// (every member optional):
//   delay_ms             sleeps this long first (all roles)
//   exit_code            exit code of a probe run and of the CLI (default 0)
//   gui_exit_code        exit code of the graphics probe (default exit_code)
//   flood_output_bytes   a probe or the CLI first writes this many bytes
//   crash_before_confirm gui.exe exits with 3 before confirming its start
//   crash_after_migration gui.exe exits with 3 once it has migrated
//   never_confirm        gui.exe keeps running without confirming
//   ignore_close_requests gui.exe ignores this many close requests
//   bridge_component     gui.exe writes state/bridge-handoff.json after confirming
//   migrate_user_version gui.exe migrates the database to this user_version
//                        when it is not there yet: one transaction that adds
//                        a row to table fake_app_migrations and sets it
//   write_proof          false: the graphics probe writes no proof
//   proof_token, proof_pid, graphics_ready  written into the proof instead
//                        of the given token, its own pid and true
//   catalog_ok           the catalogue's `ok` (default true)
//   detectors            the catalogue's detectors (default two available)
//   unavailable_detector {type, reason}: one more detector, unavailable
//   cli_lines            lines the CLI prints before the catalogue
//   cli_lines_after      lines the CLI prints after it
// The graphics probe writes the GStreamer registry named by GST_REGISTRY, as
// the real application's media framework does at its first start.
// A running gui.exe keeps "<its directory>.gui-state.json" beside its
// directory (versions/<release_id>.gui-state.json), outside the version
// directory, whose files are the release's: {pid, state} with state
// "running", then "closed" after a polite close request, or "expired" when
// CORVELLIUM_FAKE_APP_LIFETIME_MS (milliseconds) passed first.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "close_request.h"
#include "database/location.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "installation/installation.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "runtime/processes.h"

namespace {
namespace fs = std::filesystem;
using native_update::json;

struct Application {
  fs::path directory;  // where this executable lies
  json behaviour = json::object();
};

Application locate() {
  Application application;
  fs::path own;
  if (!native_update::platform::own_executable_path(&own)) throw std::runtime_error("cannot find own executable");
  application.directory = own.parent_path();
  const fs::path file = application.directory / "fake-app.json";
  if (fs::exists(file)) application.behaviour = native_update::read_json_file(file);
  return application;
}

// A version directory lies at <root>/versions/<release_id>.
fs::path installation_root(const Application& application) { return application.directory.parent_path().parent_path(); }
std::string release_id(const Application& application) {
  return native_update::path_to_utf8(application.directory.filename());
}

void write_output(const std::string& bytes) {
  (void)std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  (void)std::fflush(stdout);
}

void flood(const json& behaviour) {
  std::uint64_t remaining = behaviour.value("flood_output_bytes", std::uint64_t{0});
  const std::string chunk(65536, 'x');
  while (remaining > 0) {
    const std::size_t size = remaining < chunk.size() ? static_cast<std::size_t>(remaining) : chunk.size();
    (void)std::fwrite(chunk.data(), 1, size, stdout);
    remaining -= size;
  }
  (void)std::fflush(stdout);
}

int exit_code(const json& behaviour) { return behaviour.value("exit_code", 0); }

json detector_catalogue(const json& behaviour) {
  json detectors = behaviour.value("detectors", json::array({{{"type", "camera"}, {"available", true}},
                                                             {{"type", "plate_solver"}, {"available", true}}}));
  if (behaviour.contains("unavailable_detector")) {
    const json& unavailable = behaviour.at("unavailable_detector");
    detectors.push_back({{"type", unavailable.value("type", "unknown")},
                         {"available", false},
                         {"runtime", {{"reason", unavailable.value("reason", "")}}}});
  }
  return {{"ok", behaviour.value("catalog_ok", true)}, {"detectors", detectors}};
}

int run_cli(const Application& application, int argc, char** argv) {
  flood(application.behaviour);
  if (argc >= 3 && std::strcmp(argv[1], "detector") == 0 && std::strcmp(argv[2], "list") == 0) {
    for (const json& line : application.behaviour.value("cli_lines", json::array())) {
      write_output(line.get<std::string>() + "\n");
    }
    write_output(detector_catalogue(application.behaviour).dump() + "\n");
    for (const json& line : application.behaviour.value("cli_lines_after", json::array())) {
      write_output(line.get<std::string>() + "\n");
    }
  }
  return exit_code(application.behaviour);
}

void write_registry() {
  const auto registry = native_update::platform::environment_variable(u"GST_REGISTRY");
  if (!registry || registry->empty()) return;
  std::ofstream(fs::path(*registry), std::ios::binary) << "fake registry";
}

// The graphics probe: proves that this very process ran with the given token.
int run_graphics_probe(const Application& application, const std::u16string& proof, const std::u16string& token) {
  const json& behaviour = application.behaviour;
  flood(behaviour);
  write_registry();
  if (behaviour.value("write_proof", true)) {
    native_update::write_json_file(
        fs::path(proof),
        {{"token", behaviour.value("proof_token", native_update::to_utf8(token))},
         {"pid", behaviour.value("proof_pid", native_update::platform::current_process_id())},
         {"graphics_ready", behaviour.value("graphics_ready", true)}});
  }
  return behaviour.value("gui_exit_code", exit_code(behaviour));
}

void migrate_database(const fs::path& root, int user_version) {
  const native_update::InstallationContext context = native_update::open_installation(root, false);
  const fs::path database = native_update::database_path(context);
  fs::create_directories(database.parent_path());
  sqlite3* connection = nullptr;
  int result = sqlite3_open_v2(native_update::path_to_utf8(database).c_str(), &connection,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (result == SQLITE_OK) {
    sqlite3_busy_timeout(connection, 5000);
    const std::string version = std::to_string(user_version);
    // Only on the first start at this version: the check and the change are
    // one write transaction.
    const std::string statement =
        "BEGIN IMMEDIATE;"
        "CREATE TABLE IF NOT EXISTS fake_app_migrations(user_version INTEGER, note TEXT);"
        "INSERT INTO fake_app_migrations SELECT " + version + ", 'migrated' WHERE (SELECT user_version FROM pragma_user_version) <> " + version + ";"
        "PRAGMA user_version = " + version + ";"
        "COMMIT;";
    result = sqlite3_exec(connection, statement.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_close(connection);
  if (result != SQLITE_OK) throw std::runtime_error("cannot migrate the database");
}

// Confirms a journal that waits for this release; returns it (or null).
json confirm_startup(const fs::path& root, const std::string& release) {
  const fs::path journal_path = native_update::join_relative(root, "state/transaction.json");
  if (!fs::exists(journal_path)) return nullptr;
  json journal = native_update::read_json_file(journal_path);
  const std::string phase = journal.value("phase", "");
  if (journal.value("target", "") != release || (phase != "awaiting_startup" && phase != "starting")) return nullptr;
  journal["phase"] = "confirmed";
  native_update::write_json_file(journal_path, journal);
  return journal;
}

void record_state(const Application& application, const char* state) {
  fs::path file = application.directory;
  file += ".gui-state.json";
  native_update::write_json_file(file,
                                 {{"pid", native_update::platform::current_process_id()}, {"state", state}});
}

int run_gui(const Application& application) {
  const json& behaviour = application.behaviour;
  const auto proof = native_update::platform::environment_variable(u"CORVELLIUM_UPDATE_PROBE_FILE");
  const auto token = native_update::platform::environment_variable(u"CORVELLIUM_UPDATE_PROBE_TOKEN");
  if (proof && token && !proof->empty()) return run_graphics_probe(application, *proof, *token);

  fake_app::arm_close_request();
  fake_app::ignore_close_requests(behaviour.value("ignore_close_requests", 0u));
  if (behaviour.value("crash_before_confirm", false)) return 3;
  const fs::path root = installation_root(application);
  if (behaviour.contains("migrate_user_version")) migrate_database(root, behaviour.at("migrate_user_version").get<int>());
  if (behaviour.value("crash_after_migration", false)) return 3;
  if (!behaviour.value("never_confirm", false)) {
    const json journal = confirm_startup(root, release_id(application));
    if (!journal.is_null() && behaviour.value("bridge_component", false)) {
      native_update::write_json_file(native_update::join_relative(root, "state/bridge-handoff.json"),
                                     {{"bridge_id", release_id(application)},
                                      {"source", journal.value("previous", json(nullptr))}});
    }
  }
  record_state(application, "running");
  // Tests bound the life of every instance they start, so that none left
  // behind by a failed test outlives the run.
  const auto lifetime = native_update::platform::environment_variable(u"CORVELLIUM_FAKE_APP_LIFETIME_MS");
  const unsigned lifetime_ms = lifetime ? static_cast<unsigned>(std::stoul(native_update::to_utf8(*lifetime))) : 0;
  record_state(application, fake_app::wait_for_close_request(lifetime_ms) ? "closed" : "expired");
  return 0;
}

// Corvellium.exe at the root: starts the active release's gui.exe.
int run_launcher(const Application& application) {
  const fs::path root = application.directory;
  const json active = native_update::read_json_file(native_update::join_relative(root, "state/active.json"));
  const fs::path version =
      native_update::join_relative(root, "versions/" + native_update::required_text(active, "release_id"));
  native_update::start_detached(version / "gui.exe", {}, version);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Application application = locate();
    const auto delay = application.behaviour.value("delay_ms", 0);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const std::string role = FAKE_APP_ROLE;
    if (role == "launcher") return run_launcher(application);
    if (role == "gui") return run_gui(application);
    return run_cli(application, argc, argv);
  } catch (const std::exception& error) {
    (void)std::fprintf(stderr, "fake application: %s\n", error.what());
    return 70;
  }
}
