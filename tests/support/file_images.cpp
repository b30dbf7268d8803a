/*
 * Turns a directory tree into a sorted map from relative path to SHA-256 and names the first path
 * at which two such maps disagree. digest_image reads the disk, while image_difference works on
 * the maps alone. The other two functions change files on disk: one replaces a whole tree, the
 * other alters a file's bytes behind an unchanged modification time.
 */
#include "support/file_images.h"

#include <gtest/gtest.h>

#include "foundation/digest.h"
#include "foundation/text.h"
#include "platform/files.h"
#include "support/temporary_directory.h"

namespace native_update::testing {
namespace fs = std::filesystem;

namespace {

std::string shown(const StateImage& image, const std::string& path) {
  const auto found = image.find(path);
  return found == image.end() ? "<absent>" : found->second;
}

}  // namespace

std::string image_difference(const StateImage& expected, const StateImage& actual) {
  // insert skips keys already present, so this becomes the sorted union of both path sets. Only
  // its keys are read; a path on one side alone compares against "<absent>".
  StateImage paths = expected;
  paths.insert(actual.begin(), actual.end());
  for (const auto& [path, unused] : paths) {
    const std::string want = shown(expected, path);
    const std::string got = shown(actual, path);
    if (want != got) return path + " differs:\n  expected " + want + "\n  found    " + got;
  }
  return "";
}

StateImage digest_image(const fs::path& root, const std::function<bool(const std::string& path)>& left_out) {
  StateImage image;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = to_utf8(entry.path().lexically_relative(root).generic_u16string());
    if (!left_out(path)) image[path] = sha256_hex(read_file(entry.path()));
  }
  return image;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  // Without this, files that only `to` had would survive the copy.
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

void rewrite_keeping_size_and_time(const fs::path& path, const std::string& bytes) {
  platform::FileIdentity before;
  ASSERT_TRUE(platform::file_identity(path, &before));
  const auto written = fs::last_write_time(path);
  // A write within the same clock tick can leave change_time equal, so the write repeats until it
  // moves.
  for (platform::FileIdentity now = before; now.change_time == before.change_time;) {
    write_file(path, bytes);
    ASSERT_TRUE(platform::file_identity(path, &now));
  }
  // Comes last because each write above moves the modification time again.
  fs::last_write_time(path, written);
}

}  // namespace native_update::testing
