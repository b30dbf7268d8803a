/*
 * Gives the channels of a repository new expiry times. With the lock held, it opens the
 * repository, loads the online keys and settles the lifetimes before it touches a channel. Each
 * channel is then refreshed with the same keys, lifetimes and renewal window.
 */
#include "commands.h"

#include <algorithm>
#include <iostream>

#include "command_inputs.h"
#include "options.h"
#include "repository_lock.h"
#include "writable_repository.h"

namespace corvellium_publish {
namespace fs = std::filesystem;

int refresh_command(const Arguments& arguments) {
  const Options options(arguments, {"--keys", "--expires", "--renew-within"}, {});
  const fs::path path = options.positional(0, "repository directory");
  const RepositoryLock lock(path);
  Repository repository = writable_repository(path, lock);
  const KeyRing keys = online_keys(options, repository.root());
  Lifetimes lifetimes;
  if (options.has("--expires")) {
    lifetimes.timestamp = parse_lifetime(options.required("--expires"), repository.root()["signed"].at("expires"));
  }
  // A role that expires before the timestamp naming it ends the channel first.
  lifetimes.snapshot = std::max(lifetimes.snapshot, lifetimes.timestamp);
  // Must follow the snapshot line, so that a long --expires carries through from timestamp to
  // snapshot to targets.
  lifetimes.targets = std::max(lifetimes.targets, lifetimes.snapshot);
  // Never shorter than the timestamp's lifetime: --expires 30d widens the default 14 days to 30.
  const std::int64_t renew_within =
      std::max(parse_duration(options.value_or("--renew-within", "14d")), lifetimes.timestamp);
  // Called only to raise when keys are short, before a channel changes.
  for (const std::string& role : kOnlineRoles) keys.signers(repository.root(), role);
  for (const auto& [base, channel] : repository.channels()) {
    repository.refresh(base, channel, keys, lifetimes, renew_within);
  }
  const std::string root_expiry = repository.root()["signed"].at("expires");
  std::cout << "Refreshed " << count_of(repository.channels().size(), "channel") << "; the root expires " << root_expiry
            << " (rotate-root renews it)\n";
  return 0;
}

}  // namespace corvellium_publish
