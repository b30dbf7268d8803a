// An HTTP proxy on 127.0.0.1 (ephemeral port): CONNECT tunnels and
// absolute-form requests ("GET http://host:port/path HTTP/1.1"), to loopback
// targets only. With credentials "user:password", a request without the
// matching Proxy-Authorization: Basic is answered 407 with
// Proxy-Authenticate: Basic realm="test".
//
// Each client connection carries one request: an absolute-form request is
// forwarded in origin form with "Connection: close", and the connection ends
// with the server's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace native_update::testing {

class TestProxy {
 public:
  explicit TestProxy(std::optional<std::string> basic_credentials = std::nullopt);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"
  // The request line of every request the proxy received, in order
  // ("CONNECT 127.0.0.1:1234 HTTP/1.1", "GET http://... HTTP/1.1").
  std::vector<std::string> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace native_update::testing
