/*
 * Turns a configured server URL into the host, port and base path that requests start from, and
 * joins an object path back onto them as readable text. Parsing makes the base path end in a
 * slash, and object_url relies on that when it appends a path without a separator. It doesn't
 * check that path itself: check_object_path is a separate call. A test hook can also end the
 * process at a named stage.
 */
#include "transport/endpoint.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/text.h"
#include "platform/environment.h"
#include "platform/http.h"

namespace native_update {
namespace {

// The dot is allowed for file names, which is why check_object_path has to refuse ".." separately.
constexpr std::string_view kObjectPathCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./-";
constexpr std::string_view kLocalTestPrefix = "http://127.0.0.1:";
constexpr int kTestStopExitCode = 91;

[[noreturn]] void invalid_url() { throw Error("Invalid update server URL"); }

}  // namespace

UpdateEndpoint parse_update_endpoint(std::string_view url, bool allow_loopback_http) {
  // A query or fragment never passes, whichever part a parser files it under.
  if (url.find_first_of("?#") != std::string_view::npos) invalid_url();
  platform::UrlParts parts;
  if (!platform::split_url(to_utf16(url), &parts)) invalid_url();
  if (!parts.user.empty() || !parts.password.empty() || !parts.extra.empty() || parts.host.empty()) invalid_url();
  if (parts.path.find_first_of(u"\\%") != std::u16string::npos) invalid_url();

  UpdateEndpoint endpoint;
  endpoint.secure = parts.scheme == u"https";
  // The host is compared as text, so "localhost" is refused even with the permission.
  if (!endpoint.secure && !(allow_loopback_http && parts.scheme == u"http" && parts.host == u"127.0.0.1")) {
    throw Error("HTTPS is required; loopback HTTP is only available with explicit local-test permission");
  }
  endpoint.host = parts.host;
  endpoint.port = parts.port;
  endpoint.base_path = parts.path;
  // "/updates" becomes "/updates/", so that appending "a/b" gives "/updates/a/b".
  if (endpoint.base_path.empty() || endpoint.base_path.back() != u'/') endpoint.base_path += u'/';
  return endpoint;
}

std::string object_url(const UpdateEndpoint& endpoint, std::string_view path) {
  // The default depends on the scheme: plain HTTP on port 443 still gets ":443" written out.
  const bool default_port = endpoint.port == (endpoint.secure ? 443 : 80);
  std::string url = endpoint.secure ? "https://" : "http://";
  url += to_utf8(endpoint.host);
  if (!default_port) url += ":" + std::to_string(endpoint.port);
  return url + to_utf8(endpoint.base_path) + std::string(path);
}

void check_object_path(std::string_view path) {
  // The empty test comes first because front() needs at least one character. ".." is refused
  // anywhere, even inside a name such as "a..b".
  if (path.empty() || path.find("..") != std::string_view::npos ||
      path.find_first_not_of(kObjectPathCharacters) != std::string_view::npos || path.front() == '/') {
    throw Error("Invalid update URL path");
  }
}

void bridge_test_stop(const nlohmann::json& configuration, std::string_view stage) {
  // value() raises on JSON that is not an object, so the type is tested first.
  if (!configuration.is_object() || configuration.value("test_local", false) != true) return;
  const std::string base_url = optional_text(configuration, "base_url");
  if (base_url.size() < kLocalTestPrefix.size() || base_url.compare(0, kLocalTestPrefix.size(), kLocalTestPrefix) != 0) {
    return;
  }
  const auto requested = platform::environment_variable(u"CORVELLIUM_BRIDGE_TEST_STOP");
  // No unwinding, no flushing: the harness wants the state exactly as it is.
  if (requested && *requested == to_utf16(stage)) std::_Exit(kTestStopExitCode);
}

}  // namespace native_update
