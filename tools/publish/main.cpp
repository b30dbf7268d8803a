// corvellium-publish: builds, signs and keeps fresh the update repository
// that installations read.
#include <algorithm>
#include <iostream>
#include <string>

#include "commands.h"
#include "options.h"

namespace {

using corvellium_publish::Arguments;

// One row of the command table: main() finds it by `name`, calls `run` with the arguments after
// the name, and prints `usage` for help or a command line that cannot be read.
struct Command {
  const char* name;
  int (*run)(const Arguments&);
  const char* usage;  // the lines after "usage: corvellium-publish"
};

// The order here is the order of the full usage text. Each `usage` starts with the command's own
// name, as the printers put only the program name or an indent before it, and ends with a newline,
// as they add none.
const Command kCommands[] = {
    {"init", corvellium_publish::init_command,
     "init REPO --keys DIR [--root-keys DIR] [--threshold ROLE=N,...] [--channels stable,beta,win7] [--expires 365d]\n"
     "    a new repository with root version 1 and new keys; prints each key id with its role and file\n"},
    {"release", corvellium_publish::release_command,
     "release REPO --keys DIR --channel C --from DIR --release-id ID --version X.Y.Z --sequence N\n"
     "        --data-epoch E [--platform windows-x64] [--kind updater_bridge --source-releases FILE]\n"
     "        [--notes FILE] [--compatibility FILE] [--min-updater N] [--delta-from EARLIER_DIR]...\n"
     "    publishes the files of --from on a channel the repository was made with\n"},
    {"catalog", corvellium_publish::catalog_command,
     "catalog REPO --keys DIR --track T --channel C [--add ID]... [--withdraw ID]... [--remove ID]...\n"
     "    edits the catalog of a track by release id\n"},
    {"bridge-policy", corvellium_publish::bridge_policy_command,
     "bridge-policy COMPONENT_DIR --repo REPO --keys DIR --source MANIFEST:TRACK:SCHEMA...\n"
     "        [--bootstrap-application] [--bootstrap-min-sequence TRACK=N]... [--expires 365d]\n"
     "    signs COMPONENT_DIR/bridge-policy.json\n"},
    {"rotate-root", corvellium_publish::rotate_root_command,
     "rotate-root REPO --keys DIR [--root-keys DIR] [--add-key ROLE]... [--remove-key KEYID]...\n"
     "        [--threshold ROLE=N,...] [--expires 365d]\n"
     "    the next root version (key ids: corvellium-publish keys)\n"},
    {"refresh", corvellium_publish::refresh_command,
     "refresh REPO --keys DIR [--expires 7d] [--renew-within 14d]\n"
     "    new expiry times for every channel\n"},
    {"verify", corvellium_publish::verify_command,
     "verify REPO [--anchor ROOT_FILE] [--state DIR] [--warn-within 2d]\n"
     "    checks the repository as installations check it; exit code 1 when it finds a problem\n"},
    {"keys", corvellium_publish::keys_command,
     "keys REPO --keys DIR [--root-keys DIR]\n"
     "    each key id of the newest root with its role and key file\n"},
};

// The raw string opens with a line break, which prints as the blank line between the commands and
// these notes.
constexpr const char* kNotes = R"(
--keys holds the online keys (targets, snapshot, timestamp); the root keys live
offline in --root-keys, by default the --keys directory's name followed by
"-root", beside it. Only init and rotate-root use them; without that directory
rotate-root reads them from --keys, as repositories made before it keep them.
COMMAND --help shows one command. Exit codes: 0 done, 1 refused (nothing
written, or every channel still served whole) or a problem found by verify,
2 a command line that cannot be read.
)";

// The caller picks the stream: standard output when help was asked for, standard error when the
// command line was wrong, so that piped output holds no error text.
void print_usage(std::ostream& out) {
  out << "usage: corvellium-publish COMMAND ...\n";
  for (const Command& command : kCommands) out << "  " << command.usage;
  out << kNotes;
}

void print_command_usage(std::ostream& out, const Command& command) {
  out << "usage: corvellium-publish " << command.usage;
}

}  // namespace

// Handles the program-wide words first, then looks up the command, then its --help, and only then
// runs it. A command's own return value becomes the exit code, which is how verify can report a
// problem without raising.
int main(int argc, char** argv) {
  const Arguments arguments(argv + 1, argv + argc);
  // Has to come before front() below, which needs at least one argument.
  if (arguments.empty()) {
    print_usage(std::cerr);
    return 2;
  }
  const std::string& name = arguments.front();
  if (name == "--help" || name == "-h" || name == "help") {
    print_usage(std::cout);
    return 0;
  }
  if (name == "--version") {
    std::cout << "corvellium-publish " << CORVELLIUM_PUBLISH_VERSION << "\n";
    return 0;
  }
  // Names must match in full: "rel" does not select release and is reported as unknown.
  const auto command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                    [&](const Command& candidate) { return name == candidate.name; });
  if (command == std::end(kCommands)) {
    std::cerr << "corvellium-publish: unknown command: " << name << "\n";
    print_usage(std::cerr);
    return 2;
  }
  // Without the command name, so that positional argument 0 of a command is the first word after
  // it.
  const Arguments rest(arguments.begin() + 1, arguments.end());
  // Looks through all the remaining arguments before any is parsed, so --help works beside missing
  // or unknown options. It also wins where it stands as the value of another option.
  if (std::find(rest.begin(), rest.end(), "--help") != rest.end()) {
    print_command_usage(std::cout, *command);
    return 0;
  }
  try {
    return command->run(rest);
  } catch (const corvellium_publish::UsageError& failure) {
    // This handler must stay ahead of the general one: handlers are tried in order, and the
    // general one would give exit code 1 and no usage text.
    std::cerr << "corvellium-publish " << name << ": " << failure.what() << "\n";
    print_command_usage(std::cerr, *command);
    return 2;
  } catch (const std::exception& failure) {
    // Input that was understood but refused ends here, for instance a sequence that is too low.
    // The usage text would not help, so only the message is printed.
    std::cerr << "corvellium-publish " << name << ": " << failure.what() << "\n";
    return 1;
  }
}
