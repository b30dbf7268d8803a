/*
 * Loads, creates, saves and selects signing keys that are stored as one seed per file. Reading
 * goes through read_key_file(), which checks the opened file, and key_of_seed(), which derives the
 * key and labels it with the id that indexes the ring's map. create() puts a key in that map and
 * its seed in a pending list; save_new() writes the pending seeds and then empties the list.
 * signers() matches the map against the ids a root lists, so a new key can sign before it is on
 * disk.
 */
#include "key_ring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "system_error.h"

namespace corvellium_publish {
namespace fs = std::filesystem;
using native_update::Error;
using native_update::SigningKey;

namespace {

// The id is computed from the public key, so the label can only be set once the key has been
// derived from its seed.
SigningKey key_of_seed(const std::string& seed) {
  SigningKey key = native_update::key_from_seed(seed, "");
  key.label = native_update::standard_key_id(key.public_key);
  return key;
}

// All checks use the open descriptor, not the path, so the file that was checked is the file that
// is read. The errors are raised after the close, so no refusal leaks the descriptor.
SigningKey read_key_file(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) raise_errno("Cannot open key file", path);
  struct stat status {};
  // One byte more than a seed: a file that grows after fstat() yields 33 bytes and is refused
  // instead of being cut to 32.
  std::string seed(native_update::kSeedBytes + 1, '\0');
  ssize_t got = -1;
  // Unless every condition holds nothing is read and `got` stays -1. The mask 077 covers group and
  // others: 0640 leaves 040 and is refused, 0400 leaves 0 and passes.
  if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 077) == 0 &&
      status.st_size == static_cast<off_t>(native_update::kSeedBytes)) {
    got = ::read(descriptor, seed.data(), seed.size());
  }
  ::close(descriptor);
  // A failed fstat() also ends here, as the zeroed status is not that of a regular file.
  if (!S_ISREG(status.st_mode)) throw Error("Key file is not a regular file: " + path.string());
  if ((status.st_mode & 077) != 0) throw Error("Key file must be readable by its owner only (0600): " + path.string());
  if (got != static_cast<ssize_t>(native_update::kSeedBytes)) {
    throw Error("Key file must hold exactly 32 bytes: " + path.string());
  }
  seed.resize(native_update::kSeedBytes);
  return key_of_seed(seed);
}

// Raises when the root has no entry for `role`, since at() throws on a missing field.
bool listed_for(const nlohmann::json& root, const std::string& role, const std::string& key_id) {
  const nlohmann::json& ids = root.at("signed").at("roles").at(role).at("keyids");
  return std::find(ids.begin(), ids.end(), nlohmann::json(key_id)) != ids.end();
}

// Writes `seed` as the first free ROLE-N.key of `directory`; returns its path.
fs::path write_key_file(const fs::path& directory, const std::string& role, const std::string& seed) {
  for (int index = 1;; ++index) {
    fs::path path = directory / (role + "-" + std::to_string(index) + ".key");
    // O_EXCL makes creation fail on a name already taken, so no existing key is overwritten. With
    // root-1.key and root-2.key present, the third attempt creates root-3.key.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0 && errno == EEXIST) continue;
    if (descriptor < 0) raise_errno("Cannot create key file", path);
    const bool written = ::write(descriptor, seed.data(), seed.size()) == static_cast<ssize_t>(seed.size()) &&
                         ::fsync(descriptor) == 0;
    // close() and unlink() may change errno, so it is kept for the message.
    const int saved = errno;
    ::close(descriptor);
    if (!written) {
      ::unlink(path.c_str());
      errno = saved;
      raise_errno("Cannot write key file", path);
    }
    return path;
  }
}

}  // namespace

fs::path default_root_key_directory(const fs::path& keys) {
  fs::path absolute = fs::absolute(keys).lexically_normal();
  // A trailing slash leaves an empty file name: "/srv/keys/" becomes "/srv/keys" here, and the
  // result is "/srv/keys-root" rather than a "-root" inside it.
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  return absolute.parent_path() / (absolute.filename().string() + "-root");
}

std::vector<KeyFile> KeyRing::files(const fs::path& directory) {
  std::vector<KeyFile> found;
  if (!fs::exists(directory)) return found;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() == ".key") found.push_back({entry.path(), read_key_file(entry.path()).label, ""});
  }
  // Directory iteration has no defined order.
  std::sort(found.begin(), found.end(), [](const KeyFile& a, const KeyFile& b) { return a.path < b.path; });
  return found;
}

KeyRing KeyRing::load(const fs::path& directory, const nlohmann::json& root, const std::vector<std::string>& roles) {
  KeyRing ring = empty(directory);
  if (!fs::exists(directory)) return ring;
  // Asking for the root role turns the warning below off, since root keys are then expected here.
  const bool online = std::find(roles.begin(), roles.end(), "root") == roles.end();
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() != ".key") continue;
    // Read before it is known whether the key is wanted, so one malformed "*.key" file stops the
    // load even if no requested role uses it.
    SigningKey key = read_key_file(entry.path());
    const bool wanted = std::any_of(roles.begin(), roles.end(),
                                    [&](const std::string& role) { return listed_for(root, role, key.label); });
    if (wanted) {
      ring.keys_[key.label] = std::move(key);
    } else if (online && listed_for(root, "root", key.label)) {
      std::cerr << "warning: " << entry.path().string()
                << " is a root key; keep root keys offline in a directory of their own (--root-keys)\n";
    }
  }
  return ring;
}

KeyRing KeyRing::empty(const fs::path& directory) {
  KeyRing ring;
  ring.directory_ = directory;
  ring.new_directory_ = directory;
  return ring;
}

SigningKey KeyRing::create(const std::string& role) {
  const std::string seed = native_update::random_seed();
  SigningKey key = key_of_seed(seed);
  // The key goes in the map for signers(), the seed in the list for save_new(), which writes seeds
  // and not derived keys.
  keys_[key.label] = key;
  new_.push_back({role, seed});
  return key;
}

std::vector<KeyFile> KeyRing::save_new() {
  std::vector<KeyFile> saved;
  if (new_.empty()) return saved;
  const fs::path& directory = new_directory_;
  // mkdir() makes only the last level, so a missing parent is an error. A directory that already
  // exists keeps its mode.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) raise_errno("Cannot create key directory", directory);
  std::vector<fs::path> written;
  try {
    for (const NewKey& key : new_) {
      written.push_back(write_key_file(directory, key.role, key.seed));
      saved.push_back({written.back(), key_of_seed(key.seed).label, key.role});
    }
    // Flushing the files does not make their names durable; that takes an fsync() of the directory
    // holding them.
    const int parent = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool flushed = parent >= 0 && ::fsync(parent) == 0;
    if (parent >= 0) ::close(parent);
    if (!flushed) raise_errno("Cannot flush key directory", directory);
  } catch (...) {
    // `new_` is still full at this point, so a later call can try the same keys again.
    for (const fs::path& path : written) ::unlink(path.c_str());
    throw;
  }
  new_.clear();
  return saved;
}

std::vector<SigningKey> KeyRing::signers(const nlohmann::json& root, const std::string& role) const {
  const nlohmann::json& entry = root.at("signed").at("roles").at(role);
  std::vector<SigningKey> found;
  for (const auto& id : entry.at("keyids")) {
    const auto key = keys_.find(id.get<std::string>());
    if (key != keys_.end()) found.push_back(key->second);
  }
  const std::uint64_t threshold = native_update::read_unsigned(entry, "threshold");
  // More keys than the threshold are all returned. With a threshold of 2 and one key held, the
  // message says "1 of 2".
  if (found.size() < threshold) {
    std::string detail;
    if (!fs::exists(directory_)) {
      detail = "\nThe key directory " + directory_.string() + " does not exist";
    } else {
      detail = "\nIts key ids and files: corvellium-publish keys REPO --keys DIR";
    }
    throw Error("Not enough signing keys for " + role + ": " + std::to_string(found.size()) + " of " +
                std::to_string(threshold) + " in " + directory_.string() + detail);
  }
  return found;
}

}  // namespace corvellium_publish
