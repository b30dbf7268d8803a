// TCP on 127.0.0.1 for fixtures that speak bytes rather than HTTP requests
// (the test proxy, the resetting relay): blocking calls, one socket closed by
// its destructor, and a server that gives each connection a thread.
// The sockets have one source per platform (loopback_socket_posix.cpp,
// _win32.cpp); the rest is in loopback_socket.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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
  // Closes the connection abortively: the peer sees a reset (RST), not an end.
  void reset();

 private:
  static constexpr std::intptr_t kInvalid = -1;
  explicit LoopbackSocket(std::intptr_t handle) : handle_(handle) {}
  static void close_handle(std::intptr_t handle);
  friend std::vector<bool> readable(const std::vector<const LoopbackSocket*>& sockets, int milliseconds);

  std::intptr_t handle_ = kInvalid;
};

// For each of `sockets`, whether it has data, a connection to accept or its
// peer's end waiting, after at most `milliseconds` of waiting for one.
std::vector<bool> readable(const std::vector<const LoopbackSocket*>& sockets, int milliseconds);

// How often a waiting fixture thread looks whether it is being stopped.
inline constexpr int kStopPollMs = 50;

// Reads up to the blank line after a request's headers: the head without
// that blank line in `head`, what came after it in `rest`. False when the
// client went away, sent more than 64 KiB of head, or `stopping` was set.
bool read_request_head(const LoopbackSocket& client, const std::atomic<bool>& stopping, std::string& head,
                       std::string& rest);

// Passes bytes both ways until either side ends or fails, or `stopping` is
// set. `from_server` (may be empty) sees each piece the server sends before
// it is passed on and may shorten it; once it returns false, the shortened
// piece is the last passed on.
void relay(const LoopbackSocket& client, const LoopbackSocket& server, const std::atomic<bool>& stopping,
           const std::function<bool(std::string_view& piece)>& from_server = nullptr);

// Accepts connections on 127.0.0.1 (an ephemeral port) and serves each on a
// thread of its own until destroyed; the destructor waits for every thread,
// which must end soon after `stopping` is set.
class ConnectionServer {
 public:
  using Serve = std::function<void(LoopbackSocket& client, const std::atomic<bool>& stopping)>;
  explicit ConnectionServer(Serve serve);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  Serve serve_;
  LoopbackSocket listening_ = LoopbackSocket::listen();
  std::uint16_t port_ = listening_.port();
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace native_update::testing
