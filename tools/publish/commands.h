// The publisher's subcommands. Each takes the arguments after its name,
// writes its report to standard output and returns the exit code; a failure
// is raised as native_update::Error (or a JSON or file-system error) after
// leaving the repository as it was, or, past the first write, with every
// channel still served whole.
#pragma once

#include <string>
#include <vector>

namespace corvellium_publish {

using Arguments = std::vector<std::string>;

int init_command(const Arguments& arguments);
int release_command(const Arguments& arguments);
int catalog_command(const Arguments& arguments);
int bridge_policy_command(const Arguments& arguments);
int rotate_root_command(const Arguments& arguments);
int refresh_command(const Arguments& arguments);
int verify_command(const Arguments& arguments);
int keys_command(const Arguments& arguments);

}  // namespace corvellium_publish
