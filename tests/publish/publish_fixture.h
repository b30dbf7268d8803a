// A repository made by the publisher program in a test directory, served by
// the test server, and a client installation that trusts its first root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installation/installation.h"
#include "publishing/signing_key.h"
#include "signing/trusted_chain.h"
#include "support/http_server.h"
#include "support/repository.h"
#include "support/temporary_directory.h"
#include "support/tool_process.h"

namespace native_update::testing {

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Runs corvellium-publish COMMAND REPO ARGUMENTS... --keys KEYS (the key
  // directory is added where the command takes it; the root keys are found
  // beside it, where init put them).
  ProcessResult publish(const std::string& command, std::vector<std::string> arguments);
  // Publishes application_files(release_id) plus `extra` as a stable release.
  void release(const std::string& release_id, std::uint64_t sequence, const ReleaseFiles& extra = {},
               std::vector<std::string> options = {});
  // Runs bridge-policy on `component` with --source MANIFEST:TRACK:SCHEMA texts.
  ProcessResult sign_bridge(const std::filesystem::path& component, const std::vector<std::string>& sources);
  // A component of application_files(bridge_id) approving the legacy release
  // r1 (release_document("r1", 1), track legacy251), signed and published on
  // classic beta as the bridge entry. Returns the component directory.
  std::filesystem::path publish_bridge(const std::string& bridge_id, std::uint64_t sequence);
  // Serves `document` as the channel's target NAME below `base` ("" or
  // "v2/TRACK/"), signed with the key files as a publisher without the
  // client's checks would sign it.
  void forge(const std::string& base, const std::string& channel, const std::string& name,
             const nlohmann::json& document);

  // Serves the repository tree as it is now (again after a change).
  void serve();
  std::string url() const { return server_.base_url() + "repo/"; }
  // The client installation, created on first use with the anchor
  // publisher/roots/1.root.json.
  InstallationContext client();
  nlohmann::json client_target(const std::string& channel, TargetMode mode, const std::string& base = "");

  // The key of `file` (for example "timestamp-1.key") in the key directory.
  SigningKey key(const std::string& file) const;
  // Every file below the repository (or `directory`) with its bytes.
  std::map<std::string, std::string> tree() const { return tree(repository_); }
  static std::map<std::string, std::string> tree(const std::filesystem::path& directory);
  nlohmann::json read(const std::string& relative) const;

  TemporaryDirectory directory_;
  std::filesystem::path repository_, keys_, root_keys_, installation_;
  TestHttpServer server_;
};

std::filesystem::path publisher_program();

// Whether the output or the error output of `result` holds `text`.
bool mentions(const ProcessResult& result, const std::string& text);

}  // namespace native_update::testing
