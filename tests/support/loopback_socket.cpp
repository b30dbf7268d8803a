/*
 * Moves bytes between fixtures using only the socket primitives receive, send_all and readable, so
 * nothing here depends on the platform. ConnectionServer's acceptor thread gives each accepted
 * socket a thread that runs the given callback; a callback can take a request head with
 * read_request_head and pass the rest on with relay. Those loops wait at most kStopPollMs at a
 * time, so they notice the stopping flag that the server's destructor sets.
 */
#include "support/loopback_socket.h"

#include <array>

namespace native_update::testing {
namespace {

constexpr std::size_t kHeadLimit = 65536;

}  // namespace

LoopbackSocket::~LoopbackSocket() {
  if (valid()) close_handle(handle_);
}

// The source must become invalid, or both destructors would close the same handle.
LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  if (this != &other) {
    if (valid()) close_handle(handle_);
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

bool read_request_head(const LoopbackSocket& client, const std::atomic<bool>& stopping, std::string& head,
                       std::string& rest) {
  std::array<char, 4096> buffer{};
  std::string received;
  // The limit is checked between reads only: with 65535 bytes held, one more read can still add
  // 4096.
  while (!stopping && received.size() < kHeadLimit) {
    if (!readable({&client}, kStopPollMs)[0]) continue;
    const std::ptrdiff_t count = client.receive(buffer.data(), buffer.size());
    if (count <= 0) return false;
    received.append(buffer.data(), static_cast<std::size_t>(count));
    // The search covers all bytes so far, because the blank line may be split between two reads.
    if (const std::size_t end = received.find("\r\n\r\n"); end != std::string::npos) {
      // Keeps the line end of the last header: for "GET / HTTP/1.1" and a blank line, end is 14
      // and head has 16 bytes.
      head = received.substr(0, end + 2);
      rest = received.substr(end + 4);
      return true;
    }
  }
  return false;
}

void relay(const LoopbackSocket& client, const LoopbackSocket& server, const std::atomic<bool>& stopping,
           const std::function<bool(std::string_view& piece)>& from_server) {
  std::array<char, 65536> buffer{};
  const std::array<const LoopbackSocket*, 2> sides = {&client, &server};
  while (!stopping) {
    const std::vector<bool> ready = readable({&client, &server}, kStopPollMs);
    for (std::size_t from = 0; from < 2; ++from) {
      if (!ready[from]) continue;
      const std::ptrdiff_t count = sides[from]->receive(buffer.data(), buffer.size());
      if (count <= 0) return;
      std::string_view piece(buffer.data(), static_cast<std::size_t>(count));
      const bool go_on = from == 0 || !from_server || from_server(piece);
      // Sends before looking at go_on, so the last, shortened piece still goes out.
      if (!sides[1 - from]->send_all(piece) || !go_on) return;
    }
  }
}

ConnectionServer::ConnectionServer(Serve serve) : serve_(std::move(serve)) {
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      if (!readable({&listening_}, kStopPollMs)[0]) continue;
      LoopbackSocket client = listening_.accept();
      if (!client.valid()) continue;
      const std::lock_guard lock(mutex_);
      // The thread owns the socket through its closure, so the connection stays open until serve_
      // returns.
      connections_.emplace_back([this, client = std::move(client)]() mutable { serve_(client, stopping_); });
    }
  });
}

ConnectionServer::~ConnectionServer() {
  // Must come before the join, since the acceptor loops until it sees the flag.
  stopping_ = true;
  acceptor_.join();
  // No thread is added once the acceptor has ended.
  for (std::thread& connection : connections_) connection.join();
}

}  // namespace native_update::testing
