/*
 * Implements the socket primitives on POSIX file descriptors, where a failed call's -1 is also the
 * value of an invalid LoopbackSocket. Sockets come from listen, connect or accept, and the object
 * that holds one closes it, also when listen throws or connect gives up. The calls block; callers
 * that must not hang ask readable first, which bounds the wait.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/loopback_socket.h"

namespace native_update::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

void LoopbackSocket::close_handle(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

LoopbackSocket LoopbackSocket::listen() {
  // Close-on-exec keeps child processes from inheriting the socket, which would hold the port or
  // connection open after this side closed it.
  LoopbackSocket listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel pick a free port; port() reads it back.
  const sockaddr_in address = loopback(0);
  if (!listening.valid() ||
      ::bind(static_cast<int>(listening.handle_), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(static_cast<int>(listening.handle_), SOMAXCONN) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  return listening;
}

LoopbackSocket LoopbackSocket::connect(std::uint16_t port) {
  LoopbackSocket connected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback(port);
  if (connected.valid() &&
      ::connect(static_cast<int>(connected.handle_), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return connected;
}

std::uint16_t LoopbackSocket::port() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

LoopbackSocket LoopbackSocket::accept() const {
  return LoopbackSocket(::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC));
}

std::ptrdiff_t LoopbackSocket::receive(char* data, std::size_t size) const {
  return ::recv(static_cast<int>(handle_), data, size, 0);
}

bool LoopbackSocket::send_all(std::string_view data) const {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the whole test process.
    const ssize_t sent = ::send(static_cast<int>(handle_), data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    // send may take only part of the data, so the loop goes on with what is left.
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void LoopbackSocket::reset() {
  if (!valid()) return;
  // Lingering switched on with a time of 0 seconds makes close discard unsent data and send RST
  // instead of the normal end.
  const linger abortive{1, 0};
  ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close_handle(handle_);
  handle_ = kInvalid;
}

std::vector<bool> readable(const std::vector<const LoopbackSocket*>& sockets, int milliseconds) {
  std::vector<pollfd> polled;
  for (const LoopbackSocket* socket : sockets) polled.push_back({static_cast<int>(socket->handle_), POLLIN, 0});
  std::vector<bool> ready(sockets.size(), false);
  // A timeout and a failed poll look the same to the caller: nothing is ready.
  if (::poll(polled.data(), polled.size(), milliseconds) <= 0) return ready;
  // Hang-ups and errors count as ready, so that the caller goes on to receive and learns of the
  // end there instead of polling on.
  for (std::size_t i = 0; i < polled.size(); ++i) ready[i] = (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return ready;
}

}  // namespace native_update::testing
