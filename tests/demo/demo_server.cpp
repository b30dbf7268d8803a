// The update server and installation of scripts/demo, made with the test
// support (test keys only): DIRECTORY/root is a legacy installation running
// the fake application, served the bridge component and the layered catalog
// on loopback until DIRECTORY/stop appears. DIRECTORY/ready holds the root
// once everything is in place. With --fail the layered release fails its
// health check. Every application the upgrade started is closed at the end.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/text.h"
#include "runtime/processes.h"
#include "support/fake_app.h"
#include "support/http_server.h"
#include "support/legacy_upgrade.h"
#include "support/temporary_directory.h"

namespace {
namespace fs = std::filesystem;
using native_update::testing::LegacyUpgrade;
using native_update::testing::StartedApplication;

int serve(const fs::path& directory, bool failing) {
  native_update::testing::TestHttpServer server;
  const nlohmann::json behaviour = failing ? nlohmann::json{{"catalog_ok", false}} : nlohmann::json::object();
  const LegacyUpgrade upgrade(directory / "root", server, behaviour);
  const StartedApplication legacy(upgrade.version(LegacyUpgrade::kLegacyId));
  const StartedApplication bridge(upgrade.version(LegacyUpgrade::kBridgeId));
  const StartedApplication layered(upgrade.version(LegacyUpgrade::kLayeredId));

  const fs::path gui_directory = upgrade.version(LegacyUpgrade::kLegacyId);
  native_update::start_detached(gui_directory / "gui.exe", {}, gui_directory);
  if (native_update::testing::wait_for_gui_state(gui_directory, "running") == 0) {
    std::fprintf(stderr, "the legacy application did not start\n");
    return 1;
  }
  native_update::testing::write_file(directory / "ready", native_update::path_to_utf8(upgrade.root()));
  while (!fs::exists(directory / "stop")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::string(argv[2]) != "--fail")) {
    std::fprintf(stderr, "usage: %s DIRECTORY [--fail]\n", argv[0]);
    return 2;
  }
  try {
    return serve(native_update::path_from_utf8(argv[1]), argc == 3);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "demo server: %s\n", error.what());
    return 1;
  }
}
