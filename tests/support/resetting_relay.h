// A relay on 127.0.0.1 in front of a loopback HTTP server, for the one fault
// that server cannot make itself: a connection reset (RST) in the middle of
// a response body, as a broken link or a middlebox gives. Everything else
// passes unchanged. Each connection carries one request, as the test server
// keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace native_update::testing {

class ResettingRelay {
 public:
  explicit ResettingRelay(std::uint16_t server_port);
  ~ResettingRelay();
  ResettingRelay(const ResettingRelay&) = delete;
  ResettingRelay& operator=(const ResettingRelay&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/".
  std::string base_url() const;
  // The next `times` responses to a request for "/" + `path` are passed on up
  // to `body_bytes` bytes of their body; then the connection is reset.
  void reset_after(const std::string& path, std::size_t body_bytes, int times = 1);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace native_update::testing
