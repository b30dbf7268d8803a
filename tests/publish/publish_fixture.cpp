/*
 * Gives the publisher tests a repository made by the real program in a temporary directory,
 * together with a test server and a client installation that reads from it. SetUp has to run
 * first, because it sets the paths and has init create the keys and the first root. Publishing
 * changes files on disk only: the server holds the copy taken by the last serve(), which
 * client_target() therefore repeats before each read. forge() goes round the program and signs
 * with the same key files, to produce documents that the program itself would refuse.
 */
#include "publish/publish_fixture.h"

#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "layered/bridge_policy.h"
#include "publishing/repository_documents.h"
#include "signing/trusted_chain.h"
#include "support/installation.h"
#include "support/platform_forms.h"

namespace native_update::testing {
namespace fs = std::filesystem;
using nlohmann::json;

fs::path publisher_program() { return build_time_path(CORVELLIUM_PUBLISH_TOOL_PATH); }

bool mentions(const ProcessResult& result, const std::string& text) {
  return (result.out + result.err).find(text) != std::string::npos;
}

void PublishTest::SetUp() {
  // Ends only this function. A derived SetUp has to ask IsSkipped() before it uses the paths,
  // which are still empty then.
  if (windows_paths()) GTEST_SKIP() << "Linux only: the publisher is a Linux tool";
  repository_ = directory_.path() / "repo";
  keys_ = directory_.path() / "keys";
  // Not passed to init: the program puts the root keys beside the key directory under this name,
  // and the tests rely on that.
  root_keys_ = directory_.path() / "keys-root";
  installation_ = directory_.path() / "installation";
  const ProcessResult init = publish("init", {});
  ASSERT_EQ(init.exit_code, 0) << init.err;
}

ProcessResult PublishTest::publish(const std::string& command, std::vector<std::string> arguments) {
  // Command and repository go first and the key directory last, so publish("refresh", {}) runs
  // refresh REPO --keys KEYS. verify is run without keys.
  arguments.insert(arguments.begin(), {command, repository_.string()});
  if (command != "verify") arguments.insert(arguments.end(), {"--keys", keys_.string()});
  return run_program(publisher_program(), arguments);
}

void PublishTest::release(const std::string& release_id, std::uint64_t sequence, const ReleaseFiles& extra,
                          std::vector<std::string> options) {
  const fs::path from = directory_.path() / "from" / release_id;
  write_files(from, application_files(release_id));
  write_files(from, extra);
  // The version follows from the sequence: 3 gives 2.5.3.
  options.insert(options.begin(),
                 {"--from", from.string(), "--release-id", release_id, "--version", "2.5." + std::to_string(sequence),
                  "--sequence", std::to_string(sequence), "--data-epoch", "e1"});
  // Stable is only the default. A second --channel is not added when the caller's options already
  // name one.
  if (std::find(options.begin(), options.end(), "--channel") == options.end()) {
    options.insert(options.end(), {"--channel", "stable"});
  }
  const ProcessResult result = publish("release", options);
  // A fatal failure in a helper returns from the helper alone, so the calling test still goes on
  // to its next statement.
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

ProcessResult PublishTest::sign_bridge(const fs::path& component, const std::vector<std::string>& sources) {
  std::vector<std::string> arguments = {"bridge-policy", component.string(), "--repo", repository_.string(), "--keys",
                                        keys_.string()};
  for (const std::string& source : sources) arguments.insert(arguments.end(), {"--source", source});
  return run_program(publisher_program(), arguments);
}

// The component is signed before it is published, since the release command checks the bridge
// policy inside it. The replaced release r1 is needed in two forms: its full manifest for the
// policy and its identity alone for --source-releases.
fs::path PublishTest::publish_bridge(const std::string& bridge_id, std::uint64_t sequence) {
  const fs::path component = directory_.path() / bridge_id;
  write_files(component, application_files(bridge_id));
  const fs::path legacy = directory_.path() / "legacy-r1.json";
  write_json_file(legacy, release_document("r1", 1));
  const ProcessResult signing = sign_bridge(component, {legacy.string() + ":legacy251:17"});
  EXPECT_EQ(signing.exit_code, 0) << signing.err;
  const fs::path replaced = directory_.path() / "replaces-r1.json";
  write_json_file(replaced, json::array({release_identity(release_document("r1", 1))}));
  const ProcessResult published =
      publish("release", {"--channel", "beta", "--from", component.string(), "--release-id", bridge_id, "--version",
                          "2.6.0", "--sequence", std::to_string(sequence), "--data-epoch", "e1", "--kind",
                          "updater_bridge", "--source-releases", replaced.string()});
  EXPECT_EQ(published.exit_code, 0) << published.err;
  return component;
}

// Reads downwards from timestamp to snapshot to targets, then writes upwards: the document,
// targets, snapshot and timestamp, each signed one a version higher. With targets at 3 and
// snapshot at 4 it writes targets 4 and snapshot 5. Expiry dates are kept. One key signs for each
// role, the first one made, so the root must still accept those.
void PublishTest::forge(const std::string& base, const std::string& channel, const std::string& name,
                        const json& document) {
  const fs::path directory = repository_ / base;
  const json timestamp = read_json_file(directory / timestamp_file(channel))["signed"];
  const std::uint64_t snapshot_version = timestamp["meta"]["snapshot.json"]["version"];
  const json snapshot = read_json_file(directory / role_file(channel, "snapshot", snapshot_version))["signed"];
  const std::uint64_t targets_version = snapshot["meta"]["targets.json"]["version"];
  json targets = read_json_file(directory / role_file(channel, "targets", targets_version))["signed"];

  // Serialised once, so that the digest in the file name and the description in the targets
  // document refer to the very bytes written.
  const std::string bytes = serialise_json(document);
  write_file(directory / target_file(channel, sha256_hex(bytes), name), bytes);
  targets["targets"][target_name(channel, name)] = file_description(bytes);
  targets["version"] = targets_version + 1;
  const std::string targets_bytes = signed_bytes(targets, {key("targets-1.key")});
  write_file(directory / role_file(channel, "targets", targets_version + 1), targets_bytes);
  const std::string snapshot_bytes = signed_bytes(
      snapshot_content(snapshot_version + 1, snapshot["expires"], versioned_description(targets_bytes, targets_version + 1)),
      {key("snapshot-1.key")});
  write_file(directory / role_file(channel, "snapshot", snapshot_version + 1), snapshot_bytes);
  write_file(directory / timestamp_file(channel),
             signed_bytes(timestamp_content(timestamp["version"].get<std::uint64_t>() + 1, timestamp["expires"],
                                            versioned_description(snapshot_bytes, snapshot_version + 1)),
                          {key("timestamp-1.key")}));
}

void PublishTest::serve() {
  // Emptied first, so that a file deleted from the repository is no longer served.
  server_.clear();
  for (const auto& [path, bytes] : tree()) server_.put("repo/" + path, bytes);
}

InstallationContext PublishTest::client() {
  // Created once per test; later calls reopen it with the state it has gathered. It starts from
  // root version 1 even after a rotation, so such a client has to follow the chain of roots.
  if (!fs::exists(installation_)) {
    json install = default_install_document();
    install["base_url"] = url();
    install["test_local"] = true;
    make_installation(installation_, install);
    write_file(installation_ / "trust" / "root.json", read_file(repository_ / "publisher" / "roots" / "1.root.json"));
  }
  return open_installation(installation_, true);
}

json PublishTest::client_target(const std::string& channel, TargetMode mode, const std::string& base) {
  serve();
  InstallationContext context = client();
  return load_trusted_target(context, url() + base, channel, mode);
}

SigningKey PublishTest::key(const std::string& file) const {
  // The label is the key id, which can be worked out only after the seed has given the public key.
  SigningKey signing = key_from_seed(read_file(keys_ / file), "");
  signing.label = standard_key_id(signing.public_key);
  return signing;
}

std::map<std::string, std::string> PublishTest::tree(const fs::path& directory) {
  std::map<std::string, std::string> files;
  // A directory that does not exist counts as empty, which lets tests compare key directories that
  // they have moved away.
  if (!fs::exists(directory)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) {
      // Paths are relative with forward slashes, for example objects/ followed by a digest. Empty
      // directories leave no trace in the result.
      files[path_to_utf8(entry.path().lexically_relative(directory).generic_string())] = read_file(entry.path());
    }
  }
  return files;
}

json PublishTest::read(const std::string& relative) const { return read_json_file(repository_ / relative); }

}  // namespace native_update::testing
