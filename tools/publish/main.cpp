// corvellium-publish: builds, signs and keeps fresh the update repository
// that installations read.
#include <iostream>
#include <map>

#include "commands.h"

namespace {

constexpr const char* kUsage = R"(usage: corvellium-publish COMMAND ...
  init REPO --keys DIR [--root-keys DIR] [--threshold ROLE=N,...] [--channels stable,beta,win7] [--expires 365d]
  release REPO --keys DIR --channel C --from DIR --release-id ID --version X.Y.Z --sequence N
          --data-epoch E [--platform windows-x64] [--kind updater_bridge --source-releases FILE]
          [--notes FILE] [--compatibility FILE] [--min-updater N] [--delta-from EARLIER_DIR]...
  catalog REPO --keys DIR --track T --channel C [--add ID]... [--withdraw ID]... [--remove ID]...
  bridge-policy COMPONENT_DIR --repo REPO --keys DIR --source MANIFEST:TRACK:SCHEMA...
          [--bootstrap-application] [--bootstrap-min-sequence TRACK=N]... [--expires 365d]
  rotate-root REPO --keys DIR [--root-keys DIR] [--add-key ROLE]... [--remove-key KEYID]...
          [--threshold ROLE=N,...] [--expires 365d]
  refresh REPO --keys DIR [--expires 7d] [--renew-within 14d]
  verify REPO [--anchor ROOT_FILE] [--state DIR] [--warn-within 2d]
--keys holds the online keys (targets, snapshot, timestamp); the root keys live
offline in --root-keys, by default the --keys directory's name followed by
"-root", beside it. Only init and rotate-root use them; without that directory
rotate-root reads them from --keys, as repositories made before it keep them.
)";

}  // namespace

int main(int argc, char** argv) {
  using namespace corvellium_publish;
  static const std::map<std::string, int (*)(const Arguments&)> kCommands = {
      {"init", init_command},         {"release", release_command},         {"catalog", catalog_command},
      {"bridge-policy", bridge_policy_command}, {"rotate-root", rotate_root_command},
      {"refresh", refresh_command},   {"verify", verify_command}};
  const auto command = argc > 1 ? kCommands.find(argv[1]) : kCommands.end();
  if (command == kCommands.end()) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    return command->second(Arguments(argv + 2, argv + argc));
  } catch (const std::exception& failure) {
    std::cerr << "corvellium-publish " << argv[1] << ": " << failure.what() << "\n";
    return 1;
  }
}
