#include "transport/endpoint.h"

#include <gtest/gtest.h>

#include "support/child_actions.h"
#include "support/failure.h"
#include "support/tool_process.h"

namespace native_update {
namespace {
using testing::failure_of;

const std::string kInvalidUrl = "Invalid update server URL";
const std::string kHttpsRequired = "HTTPS is required; loopback HTTP is only available with explicit local-test permission";

TEST(ParseUpdateEndpoint, SplitsAndRefuses) {
  const struct {
    const char* url;
    bool loopback_permission;
    std::string error;
    std::u16string host{};
    std::uint16_t port = 0;
    std::u16string base_path{};
    bool secure = false;
  } cases[] = {
      {"https://updates.example.com", false, "", u"updates.example.com", 443, u"/", true},
      {"https://updates.example.com/updates", false, "", u"updates.example.com", 443, u"/updates/", true},
      {"https://updates.example.com/updates/", false, "", u"updates.example.com", 443, u"/updates/", true},
      {"https://updates.example.com:8443/a/b", false, "", u"updates.example.com", 8443, u"/a/b/", true},
      {"http://127.0.0.1:8080/repo", true, "", u"127.0.0.1", 8080, u"/repo/", false},
      {"http://127.0.0.1/", true, "", u"127.0.0.1", 80, u"/", false},
      {"http://127.0.0.1:8080/repo", false, kHttpsRequired},
      {"http://localhost:8080/", true, kHttpsRequired},
      {"http://127.0.0.2:8080/", true, kHttpsRequired},
      {"http://[::1]:8080/", true, kHttpsRequired},
      // Other spellings of 127.0.0.1 are not the loopback host as written.
      {"http://2130706433:8080/", true, kHttpsRequired},
      {"http://127.1:8080/", true, kHttpsRequired},
      {"http://0x7f000001/", true, kHttpsRequired},
      {"http://0177.0.0.1/", true, kHttpsRequired},
      {"http://127.0.0.1.:8080/", true, kHttpsRequired},
      {"http://updates.example.com/", true, kHttpsRequired},
      {"https://user:secret@updates.example.com/", false, kInvalidUrl},
      {"https://user@updates.example.com/", false, kInvalidUrl},
      {"https://updates.example.com/?channel=beta", false, kInvalidUrl},
      {"https://updates.example.com/a#top", false, kInvalidUrl},
      {"https://updates.example.com/a%20b/", false, kInvalidUrl},
      {"ftp://updates.example.com/", false, kInvalidUrl},
      {"updates.example.com/path", false, kInvalidUrl},
      {"", false, kInvalidUrl},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { parse_update_endpoint(c.url, c.loopback_permission); }), c.error) << c.url;
    if (!c.error.empty()) continue;
    const UpdateEndpoint endpoint = parse_update_endpoint(c.url, c.loopback_permission);
    EXPECT_EQ(endpoint.host, c.host) << c.url;
    EXPECT_EQ(endpoint.port, c.port) << c.url;
    EXPECT_EQ(endpoint.base_path, c.base_path) << c.url;
    EXPECT_EQ(endpoint.secure, c.secure) << c.url;
  }
}

TEST(CheckObjectPath, AllowsOnlySafeRelativePaths) {
  const struct {
    std::string path;
    bool valid;
  } cases[] = {
      {"metadata/3.root.json", true}, {"targets/ab/file.bin", true}, {"objects/" + std::string(64, 'a'), true},
      {"", false},                    {"/metadata/x", false},        {"a/../b", false},
      {"a..b", false},                {"a b", false},                {"a\\b", false},
      {"a~b", false},                 {"caf\xC3\xA9", false},        {"a?b", false},
      {"a%20b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { check_object_path(c.path); }), c.valid ? "" : "Invalid update URL path") << c.path;
  }
}

// The hook ends a child (this test executable started again) with 91.
TEST(BridgeTestStop, EndsALocalTestProcessAtTheNamedStage) {
  const struct {
    const char* name;
    std::string stage;
    std::string requested;  // "" leaves the variable unset
    std::string test_local;
    std::string base_url;
    int exit_code;
  } cases[] = {
      {"named stage", "routed", "routed", "true", "http://127.0.0.1:8080/", 91},
      {"earlier stage", "prepared", "routed", "true", "http://127.0.0.1:8080/", 0},
      {"variable unset", "routed", "", "true", "http://127.0.0.1:8080/", 0},
      {"not a test installation", "routed", "routed", "false", "http://127.0.0.1:8080/", 0},
      {"not loopback", "routed", "routed", "true", "https://updates.example.com/", 0},
  };
  for (const auto& c : cases) {
    const auto result = testing::run_program(
        testing::this_test_executable(),
        testing::child_action_command("bridge-test-stop", {c.stage, c.requested.empty() ? "-" : c.requested,
                                                           c.test_local, c.base_url}));
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << ": " << result.err;
  }
}

}  // namespace
}  // namespace native_update
