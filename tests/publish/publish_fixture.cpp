#include "publish/publish_fixture.h"

#include "foundation/state_files.h"
#include "foundation/text.h"
#include "support/installation.h"
#include "support/platform_forms.h"
#include "signing/trusted_chain.h"

namespace native_update::testing {
namespace fs = std::filesystem;
using nlohmann::json;

fs::path publisher_program() { return build_time_path(CORVELLIUM_PUBLISH_TOOL_PATH); }

void PublishTest::SetUp() {
  if (windows_paths()) GTEST_SKIP() << "Linux only: the publisher is a Linux tool";
  repository_ = directory_.path() / "repo";
  keys_ = directory_.path() / "keys";
  installation_ = directory_.path() / "installation";
  const ProcessResult init = publish("init", {});
  ASSERT_EQ(init.exit_code, 0) << init.err;
}

ProcessResult PublishTest::publish(const std::string& command, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {command, repository_.string()});
  if (command != "verify") arguments.insert(arguments.end(), {"--keys", keys_.string()});
  return run_program(publisher_program(), arguments);
}

void PublishTest::release(const std::string& release_id, std::uint64_t sequence, const ReleaseFiles& extra,
                          std::vector<std::string> options) {
  const fs::path from = directory_.path() / "from" / release_id;
  write_files(from, application_files(release_id));
  write_files(from, extra);
  options.insert(options.begin(),
                 {"--from", from.string(), "--release-id", release_id, "--version", "2.5." + std::to_string(sequence),
                  "--sequence", std::to_string(sequence), "--data-epoch", "e1"});
  if (std::find(options.begin(), options.end(), "--channel") == options.end()) {
    options.insert(options.end(), {"--channel", "stable"});
  }
  const ProcessResult result = publish("release", options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

void PublishTest::serve() {
  for (const auto& [path, bytes] : tree()) server_.put("repo/" + path, bytes);
}

InstallationContext PublishTest::client() {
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
  SigningKey signing = key_from_seed(read_file(keys_ / file), "");
  signing.label = standard_key_id(signing.public_key);
  return signing;
}

std::map<std::string, std::string> PublishTest::tree() const {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(repository_)) {
    if (entry.is_regular_file()) {
      files[path_to_utf8(entry.path().lexically_relative(repository_).generic_string())] = read_file(entry.path());
    }
  }
  return files;
}

json PublishTest::read(const std::string& relative) const { return read_json_file(repository_ / relative); }

}  // namespace native_update::testing
