/*
 * Implements the socket primitives on Winsock. The class keeps its handle as a signed integer on
 * each platform, so raw and handle_of convert at the border to the system calls. Winsock must be
 * started before a socket is made, which listen and connect see to; the other methods work on a
 * handle that came from one of these, directly or through accept. The calls block, and readable is
 * the one with a time limit.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <stdexcept>

#include "support/loopback_socket.h"

namespace native_update::testing {
namespace {

// Connections may be opened from several threads, hence call_once. If startup throws, the flag
// stays unset and the next call tries again.
void ensure_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  });
}

SOCKET raw(std::intptr_t handle) { return static_cast<SOCKET>(handle); }
// SOCKET is unsigned, so its failure value is mapped explicitly to the -1 that valid() tests for.
std::intptr_t handle_of(SOCKET socket) {
  return socket == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(socket);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

void LoopbackSocket::close_handle(std::intptr_t handle) { closesocket(raw(handle)); }

LoopbackSocket LoopbackSocket::listen() {
  ensure_winsock();
  LoopbackSocket listening(handle_of(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  // Port 0 lets the system pick a free port, which port() reads back.
  const sockaddr_in address = loopback(0);
  if (!listening.valid() ||
      ::bind(raw(listening.handle_), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(raw(listening.handle_), SOMAXCONN) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  return listening;
}

LoopbackSocket LoopbackSocket::connect(std::uint16_t port) {
  ensure_winsock();
  LoopbackSocket connected(handle_of(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  const sockaddr_in address = loopback(port);
  if (connected.valid() &&
      ::connect(raw(connected.handle_), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return connected;
}

std::uint16_t LoopbackSocket::port() const {
  sockaddr_in address{};
  int size = sizeof address;
  if (::getsockname(raw(handle_), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

LoopbackSocket LoopbackSocket::accept() const {
  return LoopbackSocket(handle_of(::accept(raw(handle_), nullptr, nullptr)));
}

std::ptrdiff_t LoopbackSocket::receive(char* data, std::size_t size) const {
  // Winsock takes the size as an int, so the buffer must be no larger than that; the shared code
  // uses at most 65536 bytes. A failure comes back as -1.
  return ::recv(raw(handle_), data, static_cast<int>(size), 0);
}

bool LoopbackSocket::send_all(std::string_view data) const {
  while (!data.empty()) {
    // Windows raises no signal for a closed peer, so no flag is needed here; the failure shows in
    // the result.
    const int sent = ::send(raw(handle_), data.data(), static_cast<int>(data.size()), 0);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void LoopbackSocket::reset() {
  if (!valid()) return;
  // On, with a time of 0 seconds: closesocket then drops unsent data and resets the connection.
  const linger abortive{1, 0};
  ::setsockopt(raw(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
  close_handle(handle_);
  handle_ = kInvalid;
}

std::vector<bool> readable(const std::vector<const LoopbackSocket*>& sockets, int milliseconds) {
  std::vector<WSAPOLLFD> polled;
  for (const LoopbackSocket* socket : sockets) polled.push_back({raw(socket->handle_), POLLRDNORM, 0});
  std::vector<bool> ready(sockets.size(), false);
  // A timeout and a failed WSAPoll both report every socket as not ready.
  if (WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), milliseconds) <= 0) return ready;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    // POLLHUP and POLLERR are reported without being asked for; counting them as ready lets the
    // caller's receive find the end of the connection.
    ready[i] = (polled[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
  }
  return ready;
}

}  // namespace native_update::testing
