/*
 * Turns command line text into the values the commands work with and holds names to known sets.
 * Tracks are checked against the client's list and channels against those the given repository was
 * made with. Key directories come from the options, while the keys are loaded against the root the
 * caller passes in.
 */
#include "command_inputs.h"

#include "foundation/state_files.h"
#include "layered/tracks.h"

namespace corvellium_publish {
namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Empty parts are kept: "a::b" gives three parts, the middle one empty, and a text without the
  // separator comes back whole.
  for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

json read_document(const std::string& path) { return native_update::read_json_file(path); }

std::string read_text(const std::string& path) {
  return native_update::read_file_bounded(path, native_update::kJsonLimit);
}

fs::path root_key_directory(const Options& options) {
  if (options.has("--root-keys")) return options.required("--root-keys");
  return default_root_key_directory(options.required("--keys"));
}

std::string repository_channel(const Repository& repository, const Options& options) {
  std::vector<std::string> made;
  for (const auto& [base, channel] : repository.channels()) {
    if (base == repository.path()) made.push_back(channel);
  }
  return one_of("channel", options.required("--channel"), made);
}

const std::string& known_track(const std::string& track) {
  static const std::vector<std::string> known(native_update::kTracks.begin(), native_update::kTracks.end());
  return one_of("track", track, known);
}

KeyRing online_keys(const Options& options, const json& root) {
  return KeyRing::load(options.required("--keys"), root, kOnlineRoles);
}

}  // namespace corvellium_publish
