// The update server URL parser and the object path check. Input: the URL on
// the first line, the object path after it.
#include "foundation/errors.h"
#include "fuzz_support.h"
#include "transport/endpoint.h"

using namespace native_update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzing::as_text(data, size);
  // Without a newline the whole input is the URL and the path is empty.
  const std::size_t line_end = text.find('\n');
  const std::string_view url = text.substr(0, line_end);
  const std::string_view path = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);

  for (const bool allow_loopback_http : {false, true}) {
    // `require` aborts instead of throwing, so the catch below can swallow a rejected URL but not
    // a broken property.
    try {
      const UpdateEndpoint endpoint = parse_update_endpoint(url, allow_loopback_http);
      fuzzing::require(!endpoint.host.empty(), "endpoint has a host");
      fuzzing::require(!endpoint.base_path.empty() && endpoint.base_path.back() == u'/', "base path ends with /");
      // With loopback disallowed, every accepted endpoint must be secure; with it allowed, plain
      // HTTP still needs exactly this host.
      fuzzing::require(endpoint.secure || (allow_loopback_http && endpoint.host == u"127.0.0.1"),
                       "plain HTTP only to permitted loopback");
      fuzzing::require(endpoint.base_path.find_first_of(u"\\%?#") == std::u16string::npos,
                       "base path without backslash, escapes, query or fragment");
    } catch (const Error&) {
    }
  }

  try {
    check_object_path(path);
    // front() needs a non-empty path, so this relies on check_object_path throwing for an empty
    // one. The search covers any two adjacent dots, so "a..b" must be rejected as well.
    fuzzing::require(path.find("..") == std::string_view::npos && path.front() != '/', "object path stays below base");
  } catch (const Error&) {
  }
  return 0;
}
