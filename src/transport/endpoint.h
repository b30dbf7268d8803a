// Update server URLs and object paths: HTTPS only, with plain HTTP to
// 127.0.0.1 for local test installations that were given the permission.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace native_update {

struct UpdateEndpoint {
  std::u16string host;       // as written in the URL, never empty
  std::uint16_t port = 443;  // 443 for https, 80 for http when none is written
  std::u16string base_path;  // always ends with "/"
  bool secure = true;        // false only for permitted loopback HTTP
};

// Raises "Invalid update server URL" for anything but a plain absolute http(s)
// URL (no credentials, query, fragment, backslash or "%"), and "HTTPS is
// required; loopback HTTP is only available with explicit local-test
// permission" for http unless permitted and to exactly 127.0.0.1.
UpdateEndpoint parse_update_endpoint(std::string_view url, bool allow_loopback_http);

// The URL of `path` below the endpoint, as a person would type it (the port
// only when it is not the scheme's own).
std::string object_url(const UpdateEndpoint& endpoint, std::string_view path);

// Raises "Invalid update URL path" unless `path` is a non-empty relative path
// of [A-Za-z0-9_./-] without "..".
void check_object_path(std::string_view path);

// For local test configurations only (test_local true and a base_url on
// http://127.0.0.1:): ends the process at once with exit code 91 when
// CORVELLIUM_BRIDGE_TEST_STOP names `stage`.
void bridge_test_stop(const nlohmann::json& configuration, std::string_view stage);

}  // namespace native_update
