#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "support/failure.h"
#include "support/http_server.h"
#include "support/proxy_settings.h"
#include "support/temporary_directory.h"
#include "support/test_proxy.h"
#include "transport/download.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using testing::ProxyScope;
using testing::ProxySettings;

constexpr const char* kWindowsOnly =
    "Windows only: POSIX keeps no proxy settings of its own, the proxy comes from the environment";

struct Case {
  const char* name;
  ProxyScope scope;
  bool server_bypassed;                    // the bypass list names the server too
  std::optional<std::string> credentials;  // the proxy asks for these (Basic)
  std::string error;
};

// Downloads an object from a server of its own while the settings `c`
// describes are in place, and checks the way the request went.
//
// The server is reached by the name "localhost" and every bypass list names
// 127.0.0.1: the settings apply to every process of the machine or user,
// and the other tests' servers, at 127.0.0.1, are then reached directly as
// before. The proxy is named by its address: Wine sends a request in origin
// form to a proxy whose host is written as the server's.
void expect_download(const Case& c) {
  const std::string object(70000, 'p');  // more than one block
  testing::TestHttpServer server;
  server.put("repo/objects/x", object);
  testing::TestProxy proxy(c.credentials);
  const ProxySettings settings(c.scope, "127.0.0.1:" + std::to_string(proxy.port()),
                               c.server_bypassed ? "127.0.0.1;localhost" : "127.0.0.1");
  testing::TemporaryDirectory directory;
  const fs::path partial = directory.path() / "x.part";
  const UpdateEndpoint endpoint{u"localhost", server.port(), u"/repo/", false};

  const std::string url_rest = std::to_string(server.port()) + "/repo/objects/x";
  EXPECT_EQ(testing::failure_of([&] { download_object_to_file(endpoint, "objects/x", partial, object.size(), nullptr); }),
            c.error.empty() ? "" : c.error + url_rest)
      << c.name;
  std::vector<std::string> through_proxy;
  if (!c.server_bypassed) {
    through_proxy.push_back("GET http://localhost:" + std::to_string(server.port()) + "/repo/objects/x HTTP/1.1");
  }
  // Once: a proxy offering only Basic gets no second request, and no password.
  EXPECT_EQ(proxy.requests(), through_proxy) << c.name;
  if (c.error.empty()) {
    EXPECT_EQ(testing::read_file(partial), object) << c.name;
  }
}

// As on a system before Windows 8.1: the tool reads the user's settings
// itself, unless the machine's WinHTTP setting names a proxy.
TEST(UserProxy, TransfersGoWhereTheSettingsSay) {
  if (!ProxySettings::supported()) GTEST_SKIP() << kWindowsOnly;
  struct Withheld {
    Withheld() { platform::withhold_automatic_proxy(true); }
    ~Withheld() { platform::withhold_automatic_proxy(false); }
    Withheld(const Withheld&) = delete;
    Withheld& operator=(const Withheld&) = delete;
  } const withheld;
  const Case cases[] = {
      {"the machine's WinHTTP proxy", ProxyScope::machine, false, std::nullopt, ""},
      {"the user's named proxy", ProxyScope::user, false, std::nullopt, ""},
      {"a server on the user's bypass list", ProxyScope::user, true, std::nullopt, ""},
      {"a proxy that wants a password", ProxyScope::user, false, "user:secret",
       "Proxy authentication failed (HTTP 407); check the proxy settings, user name and password\nURL: "
       "http://localhost:"},
  };
  for (const Case& c : cases) expect_download(c);
}

// Windows 8.1 and later read the user's settings for the session
// themselves (WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY).
TEST(UserProxy, TheSystemAppliesTheUsersSettings) {
  if (!ProxySettings::supported()) GTEST_SKIP() << kWindowsOnly;
  if (!ProxySettings::system_applies_user_settings()) {
    GTEST_SKIP() << "Wine's WinHTTP accepts WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY but ignores the user's settings with it "
                    "(goes direct); the same settings read by the tool are tested above";
  }
  expect_download({"the user's named proxy", ProxyScope::user, false, std::nullopt, ""});
}

}  // namespace
}  // namespace native_update
