/*
 * Builds a classic installation on disk and publishes releases for it on a loopback server. The
 * constructor writes an install document with the repository's URL and makes r1 active; serve and
 * serve_with_delta then publish a manifest and its objects. Both draw on one metadata version,
 * which rises with each publication.
 */
#include "engine/release_fixture.h"

#include "foundation/state_files.h"
#include "support/installation.h"

namespace native_update::testing {
namespace fs = std::filesystem;
using nlohmann::json;

ClassicInstallation::ClassicInstallation() {
  json install = default_install_document();
  install["base_url"] = repository_.url();
  install["test_local"] = true;
  make_installation(root_, install);
  activate("r1", 1, application_files("r1"));
}

void ClassicInstallation::use_server(const std::string& server_url) const {
  const fs::path install_file = root_ / "state" / "install.json";
  json install = json::parse(read_file(install_file));
  // Swaps only the server part and keeps the repository's path after it. This needs the
  // repository's URL to begin with the server's base URL, and `server_url` to end the same way.
  install["base_url"] = server_url + repository_.url().substr(server_.base_url().size());
  write_file(install_file, install.dump(2));
}

void ClassicInstallation::activate(const std::string& release_id, std::uint64_t sequence, const ReleaseFiles& files,
                                   const std::string& data_epoch) const {
  write_files(root_ / "versions" / release_id, files);
  write_file(root_ / "state" / "active.json",
             serialise_json({{"release_id", release_id},
                             {"version", "2.5." + std::to_string(sequence)},
                             {"sequence", sequence},
                             {"data_epoch", data_epoch}}));
}

void ClassicInstallation::serve(const json& manifest, const ReleaseFiles& files) {
  // The first publication uses version 1 and the next one 2, whichever of the two serve methods
  // makes it.
  repository_.publish_release(manifest, metadata_version_++);
  repository_.put_objects(files);
}

void ClassicInstallation::serve_with_delta(const json& manifest, const ReleaseFiles& files, const json& delta) {
  repository_.publish_release_with_delta(manifest, delta, metadata_version_++);
  repository_.put_objects(files);
}

std::size_t ClassicInstallation::requests_for(const std::string& fragment) const {
  std::size_t count = 0;
  // Adds 1 for each match, so repeated requests for one path all count.
  for (const auto& request : server_.requests()) count += request.path.find(fragment) != std::string::npos;
  return count;
}

json manifest_of(const std::string& release_id, std::uint64_t sequence, const ReleaseFiles& files) {
  json manifest = release_document(release_id, sequence);
  manifest["files"] = file_entries(files);
  return manifest;
}

ReleaseFiles files_with_data(const std::string& release_id, const std::string& data) {
  ReleaseFiles files = application_files(release_id);
  for (ReleaseFile& file : files) {
    // Without an entry of this path the list comes back unchanged.
    if (file.path == "data/app.dat") file.bytes = data;
  }
  return files;
}

}  // namespace native_update::testing
