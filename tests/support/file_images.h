// Whole-state images of an installation's files, so crash tests compare
// "equal to before" in one line and name the first file that differs.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace native_update::testing {

// Files by "/"-separated path relative to an installation root, with their
// bytes or, in a digest image, their SHA-256.
using StateImage = std::map<std::string, std::string>;

// The first path whose entry differs (or that only one side has), with both
// entries; "" when the images are equal.
std::string image_difference(const StateImage& expected, const StateImage& actual);

// Every regular file below `root` with its SHA-256, except those whose path
// `left_out` names.
StateImage digest_image(const std::filesystem::path& root,
                        const std::function<bool(const std::string& path)>& left_out);

// Rewrites `path` with `bytes` (of the same size) as a later writer would: in
// a later tick of the file system's clock, its modification time put back, so
// that only a full digest tells the change.
void rewrite_keeping_size_and_time(const std::filesystem::path& path, const std::string& bytes);

// `to` becomes a copy of `from`. Documents name the root, so a state copied
// away is always copied back to the same path before it is run.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace native_update::testing
