// A repository made by the publisher program in a test directory, served by
// the test server, and a client installation that trusts its first root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/installation.h"
#include "signing/trusted_chain.h"
#include "publishing/signing_key.h"
#include "support/http_server.h"
#include "support/repository.h"
#include "support/temporary_directory.h"
#include "support/tool_process.h"

namespace native_update::testing {

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Runs corvellium-publish COMMAND REPO ARGUMENTS... --keys KEYS (the key
  // directory is added where the command takes it).
  ProcessResult publish(const std::string& command, std::vector<std::string> arguments);
  // Publishes application_files(release_id) plus `extra` as a stable release.
  void release(const std::string& release_id, std::uint64_t sequence, const ReleaseFiles& extra = {},
               std::vector<std::string> options = {});

  // Serves the repository tree as it is now (again after a change).
  void serve();
  std::string url() const { return server_.base_url() + "repo/"; }
  // The client installation, created on first use with the anchor
  // publisher/roots/1.root.json.
  InstallationContext client();
  nlohmann::json client_target(const std::string& channel, TargetMode mode, const std::string& base = "");

  // The key of `file` (for example "timestamp-1.key") in the key directory.
  SigningKey key(const std::string& file) const;
  // Every file of the repository with its bytes.
  std::map<std::string, std::string> tree() const;
  nlohmann::json read(const std::string& relative) const;

  TemporaryDirectory directory_;
  std::filesystem::path repository_, keys_, installation_;
  TestHttpServer server_;
};

std::filesystem::path publisher_program();

}  // namespace native_update::testing
