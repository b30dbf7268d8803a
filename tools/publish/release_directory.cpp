/*
 * Lists the files of a release directory, checks a manifest against the client's rules, and moves
 * file contents into an object store where each object is named by its SHA-256. The listing gives
 * each file a path, a source and a size; IncomingObjects::add takes the last two and returns the
 * digest. Copies gather under temporary names in pending_, the state that add, add_bytes, commit
 * and the destructor share. Nothing has its final name until commit() runs, so a command that
 * fails earlier leaves the published objects as they were.
 */
#include "release_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "platform/crypto.h"
#include "publishing/signing_key.h"
#include "signing/release_manifest.h"
#include "system_error.h"

namespace corvellium_publish {
namespace fs = std::filesystem;
using native_update::Error;
using nlohmann::json;

namespace {

// The error text in list_release_files spells this number out, so both have to change together.
constexpr std::size_t kMaxFiles = 20000;
constexpr std::size_t kBuffer = 1 << 20;

// A descriptor closed on scope exit.
struct Descriptor {
  // -1 is what open returns on failure; the destructor then has nothing to close.
  int value = -1;
  ~Descriptor() {
    if (value >= 0) ::close(value);
  }
};

// One write may take only part of the bytes, so the loop goes on from `offset` until all are
// written. An interrupted call is repeated; a result of 0 counts as failure, since repeating it
// might never end.
void write_all(int fd, std::string_view bytes, const fs::path& path) {
  for (std::size_t offset = 0; offset < bytes.size();) {
    const ssize_t written = ::write(fd, bytes.data() + offset, bytes.size() - offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) raise_errno("Cannot write object", path);
    offset += static_cast<std::size_t>(written);
  }
}

// Tells whether the manifest cut to its first `files` entries fails with exactly `message`.
// Failing with another text counts as false, so the search in validate_release follows one rule
// only. The manifest is taken by value because the cut must not reach the caller's copy.
bool fails_with(json manifest, const std::string& platform, const std::string& channel, std::size_t files,
                const std::string& message) {
  manifest["files"].get_ref<json::array_t&>().resize(files);
  try {
    native_update::validate_release_manifest(manifest, platform, channel, kVersionsDirectory);
  } catch (const std::exception& failure) {
    return failure.what() == message;
  }
  return false;
}

// The line naming the entry points a release lacks: both lie at the top of
// the release directory, in any letter case.
std::string missing_entrypoints(const json& manifest) {
  std::string missing;
  for (const std::string_view name : {"gui.exe", "CorvelliumCli.exe"}) {
    const bool held = std::any_of(manifest["files"].begin(), manifest["files"].end(), [&](const json& entry) {
      const std::string path = entry.value("path", "");
      // Comparing sizes first keeps std::equal inside `name` and rules out deeper paths: "GUI.EXE"
      // matches, "bin/gui.exe" does not. The casts are needed because tolower is undefined for
      // negative char values.
      return path.size() == name.size() && std::equal(path.begin(), path.end(), name.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
             });
    });
    if (!held) missing += std::string(missing.empty() ? "" : ", ") + std::string(name);
  }
  return "\nMissing at the top of the release directory: " + missing;
}

}  // namespace

std::vector<ReleaseFile> list_release_files(const fs::path& directory) {
  if (!fs::exists(directory)) throw Error("Release directory not found: " + directory.string());
  if (!fs::is_directory(directory)) {
    throw Error("Release directory is a file: " + directory.string() +
                "\n--from names the directory that holds the release's files");
  }
  std::vector<ReleaseFile> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
    const std::string path = native_update::path_to_utf8(entry.path().lexically_relative(directory).generic_string());
    // symlink_status does not follow links, so a link to a directory is refused below instead of
    // being skipped as a directory. Real directories get no entry, which means empty ones leave no
    // trace in the release.
    const fs::file_status status = entry.symlink_status();
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) throw Error("Release directory holds a link or special file: " + path);
    // Tested before the push: the 20000th file is still accepted and the next one raises.
    if (files.size() == kMaxFiles) {
      throw Error("Invalid release file count: " + directory.string() + " holds more than 20000 files");
    }
    files.push_back({path, entry.path(), static_cast<std::uint64_t>(entry.file_size())});
  }
  // Directory iteration has no defined order; sorting gives the same list for the same files on
  // every run.
  std::sort(files.begin(), files.end(), [](const ReleaseFile& a, const ReleaseFile& b) { return a.path < b.path; });
  return files;
}

void validate_release(const json& manifest, const std::string& platform, const std::string& channel) {
  const auto fails = [&](std::size_t files, const std::string& message) {
    return fails_with(manifest, platform, channel, files, message);
  };
  try {
    native_update::validate_release_manifest(manifest, platform, channel, kVersionsDirectory);
    return;
  } catch (const std::exception& failure) {
    const std::string message = failure.what();
    // Without a file array there is nothing to search, so the validator's own exception goes on
    // unchanged.
    if (!manifest.contains("files") || !manifest["files"].is_array()) throw;
    const std::size_t count = manifest["files"].size();
    // The rules of single files fail at the first file that breaks them, so
    // the shortest failing prefix ends with that file. The rules of the whole
    // release fail for every prefix, or (entry points) name no file.
    if (message == "Release is missing application entrypoints") throw Error(message + missing_entrypoints(manifest));
    // A rule that already fails with no files cannot be blamed on one of them, so the message goes
    // out without a path.
    if (count == 0 || fails(0, message)) throw Error(message);
    std::size_t low = 1, high = count;  // the prefix of `high` files fails
    if (!fails(high, message)) throw Error(message);
    // Binary search for the shortest failing prefix; `high` always fails and every prefix shorter
    // than `low` passes. With 5 files and the third one bad: middle 3 fails, so high is 3; middle
    // 2 passes, so low is 3; the loop ends and entry high - 1 = 2 is the third file.
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (fails(middle, message)) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    throw Error(message + ": " + manifest["files"][high - 1].at("path").get<std::string>());
  }
}

namespace {
// Final names are hexadecimal digests, which cannot start with a dot, so this prefix is enough for
// leftovers() to tell temporary copies from objects.
const char* const kIncomingPrefix = ".incoming-";
}  // namespace

IncomingObjects::IncomingObjects(const fs::path& repository) : objects_(repository / "objects") {
  fs::create_directories(objects_);
}

// After a commit that stopped half-way, the entries already renamed are no longer found under
// their temporary names, so only the remaining copies are removed.
IncomingObjects::~IncomingObjects() {
  for (const auto& [temporary, digest] : pending_) ::unlink(temporary.c_str());
}

std::string IncomingObjects::add(const fs::path& source, std::uint64_t expected_size) {
  // O_NOFOLLOW makes the open fail if the listed file has since been replaced by a link.
  Descriptor input{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (input.value < 0) raise_errno("Cannot read release file", source);
  ::posix_fadvise(input.value, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The copy lies in the objects directory itself because a rename cannot cross file systems.
  const fs::path temporary = objects_ / (kIncomingPrefix + native_update::random_identifier());
  Descriptor output{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  if (output.value < 0) raise_errno("Cannot create object", temporary);
  // Recorded before the first byte is written, so that the destructor also removes a partial copy.
  // The digest stays empty until the copy is complete.
  pending_.emplace_back(temporary, "");

  native_update::platform::Sha256 hash;
  if (hash.start() != native_update::platform::Sha256::Start::ok) throw Error("SHA-256 unavailable");
  const std::unique_ptr<char[]> buffer(new char[kBuffer]);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(input.value, buffer.get(), kBuffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) raise_errno("Cannot read release file", source);
    if (got == 0) break;
    if (!hash.update(buffer.get(), static_cast<std::size_t>(got))) throw Error("SHA-256 failed");
    write_all(output.value, std::string_view(buffer.get(), static_cast<std::size_t>(got)), temporary);
    total += static_cast<std::uint64_t>(got);
  }
  // The size comes from the earlier listing and the digest from this read; a file that grew or
  // shrank in between would get an entry whose two values disagree.
  if (total != expected_size) throw Error("Release file changed while it was published: " + source.string());
  native_update::platform::Sha256::Digest digest{};
  if (!hash.finish(&digest)) throw Error("SHA-256 failed");
  std::string hex = native_update::to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  pending_.back().second = hex;
  return hex;
}

std::string IncomingObjects::add_bytes(std::string_view bytes) {
  const fs::path temporary = objects_ / (kIncomingPrefix + native_update::random_identifier());
  Descriptor output{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  if (output.value < 0) raise_errno("Cannot create object", temporary);
  pending_.emplace_back(temporary, "");
  write_all(output.value, bytes, temporary);
  pending_.back().second = native_update::sha256_hex(bytes);
  return pending_.back().second;
}

void IncomingObjects::commit() {
  // One file-system flush covers every copy before any of them gets its name.
  {
    // The contents must be on disk before the renames: an object whose name survived a crash
    // without its bytes would be kept by later commits as already present.
    Descriptor directory{::open(objects_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (directory.value < 0 || ::syncfs(directory.value) != 0) raise_errno("Cannot flush objects", objects_);
  }
  for (auto& [temporary, digest] : pending_) {
    const fs::path target = objects_ / digest;
    // Two equal files have one digest, so the second rename meets EEXIST; its copy is dropped and
    // the first object stays.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EEXIST) raise_errno("Cannot publish object", target);
      ::unlink(temporary.c_str());
    }
  }
  pending_.clear();
  // The renames are changes to the directory, so they need a flush of their own to survive a
  // crash.
  Descriptor directory{::open(objects_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (directory.value < 0 || ::fsync(directory.value) != 0) raise_errno("Cannot flush objects", objects_);
}

std::vector<fs::path> IncomingObjects::leftovers(const fs::path& repository) {
  std::vector<fs::path> found;
  if (!fs::is_directory(repository / "objects")) return found;
  for (const fs::directory_entry& entry : fs::directory_iterator(repository / "objects")) {
    if (entry.path().filename().string().rfind(kIncomingPrefix, 0) == 0) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

void IncomingObjects::remove_leftovers(const fs::path& repository) {
  for (const fs::path& leftover : leftovers(repository)) {
    // A leftover that is already gone counts as removed.
    if (::unlink(leftover.c_str()) != 0 && errno != ENOENT) raise_errno("Cannot remove leftover", leftover);
  }
}

}  // namespace corvellium_publish
