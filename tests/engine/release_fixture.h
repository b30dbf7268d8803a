// A classic installation (active release r1, sequence 1, its files in
// versions/r1) whose install document names a signed repository on a loopback
// server, for the release check and download tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "installation/installation.h"
#include "support/http_server.h"
#include "support/repository.h"
#include "support/temporary_directory.h"

namespace native_update::testing {

class ClassicInstallation {
 public:
  ClassicInstallation();

  const std::filesystem::path& root() const { return root_; }
  TestHttpServer& server() { return server_; }
  TestRepository& repository() { return repository_; }

  // Makes `release_id` at `sequence` active, with `files` in its version
  // directory.
  void activate(const std::string& release_id, std::uint64_t sequence, const ReleaseFiles& files,
                const std::string& data_epoch = "e1") const;
  // Serves `manifest` as the channel's release and `files` as its objects.
  void serve(const nlohmann::json& manifest, const ReleaseFiles& files = {});
  // serve, with `delta` beside the manifest as the channel's delta document.
  void serve_with_delta(const nlohmann::json& manifest, const ReleaseFiles& files, const nlohmann::json& delta);

  // Makes the installation ask `server_url` (which passes every request on to
  // server()) instead of server() itself.
  void use_server(const std::string& server_url) const;

  InstallationContext open() const { return open_installation(root_, true); }
  // Requests whose path contains `fragment`.
  std::size_t requests_for(const std::string& fragment) const;

 private:
  TemporaryDirectory directory_;
  TestHttpServer server_;
  TestRepository repository_{server_};
  std::filesystem::path root_ = directory_.path() / "root";
  std::uint64_t metadata_version_ = 1;
};

// A release manifest for windows-x64, data epoch "e1", listing `files`.
nlohmann::json manifest_of(const std::string& release_id, std::uint64_t sequence, const ReleaseFiles& files);

// application_files(release_id) with the data file replaced by `data`.
ReleaseFiles files_with_data(const std::string& release_id, const std::string& data);

}  // namespace native_update::testing
