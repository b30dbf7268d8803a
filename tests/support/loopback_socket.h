// TCP on 127.0.0.1 for fixtures that speak bytes rather than HTTP requests
// (the test proxy): blocking calls, one socket closed by its destructor.
// One source per platform (loopback_socket_posix.cpp, _win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace native_update::testing {

class LoopbackSocket {
 public:
  LoopbackSocket() = default;
  ~LoopbackSocket();
  LoopbackSocket(LoopbackSocket&& other) noexcept;
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  // Listening on 127.0.0.1 at an ephemeral port; throws when it cannot.
  static LoopbackSocket listen();
  // Connected to 127.0.0.1:port, or not valid() when nothing accepts there.
  static LoopbackSocket connect(std::uint16_t port);

  bool valid() const { return handle_ != kInvalid; }
  std::uint16_t port() const;  // the local one
  // The next connection of a listening socket, or not valid().
  LoopbackSocket accept() const;
  // Bytes received into `data`: 0 at the peer's end, negative on a failure.
  std::ptrdiff_t receive(char* data, std::size_t size) const;
  bool send_all(std::string_view data) const;

 private:
  static constexpr std::intptr_t kInvalid = -1;
  explicit LoopbackSocket(std::intptr_t handle) : handle_(handle) {}
  friend std::vector<bool> readable(const std::vector<const LoopbackSocket*>& sockets, int milliseconds);

  std::intptr_t handle_ = kInvalid;
};

// For each of `sockets`, whether it has data, a connection to accept or its
// peer's end waiting, after at most `milliseconds` of waiting for one.
std::vector<bool> readable(const std::vector<const LoopbackSocket*>& sockets, int milliseconds);

}  // namespace native_update::testing
