/*
 * Relays HTTP connections to a loopback server and cuts chosen response bodies short with a
 * connection reset. A test registers a path, a byte limit and a count; serve() looks up the path
 * of the incoming request, uses up one count and filters the response. The table of resets is
 * shared between the test and the connection threads, so it is accessed under the mutex.
 */
#include "support/resetting_relay.h"

#include <mutex>
#include <optional>
#include <string_view>

#include "support/loopback_socket.h"

namespace native_update::testing {

struct ResettingRelay::State {
  struct Reset {
    std::size_t body_bytes;
    int times;
  };

  explicit State(std::uint16_t port) : server_port(port) {}

  const std::uint16_t server_port;
  std::mutex mutex;
  std::map<std::string, Reset> resets;  // by request path
  // Last: its threads use the members above until it is gone.
  ConnectionServer server{[this](LoopbackSocket& client, const std::atomic<bool>& stopping) { serve(client, stopping); }};

  // The body bytes to pass on before the reset, when this path has one left.
  std::optional<std::size_t> take_reset(const std::string& path) {
    const std::lock_guard lock(mutex);
    const auto found = resets.find(path);
    if (found == resets.end()) return std::nullopt;
    const std::size_t body_bytes = found->second.body_bytes;
    // Counted when the request arrives, so a response that ends before the limit uses up one of
    // the times too.
    if (--found->second.times == 0) resets.erase(found);
    return body_bytes;
  }

  void serve(LoopbackSocket& client, const std::atomic<bool>& stopping) {
    std::string head, rest;
    if (!read_request_head(client, stopping, head, rest)) return;
    // "GET /path HTTP/1.1"
    const std::size_t path_start = head.find(' ') + 1;
    // For "GET /a HTTP/1.1" the path starts at 4 and the next space is at 6, which gives "/a". A
    // query string would be part of the key.
    const std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
    const std::optional<std::size_t> reset = take_reset(path);
    const LoopbackSocket server = LoopbackSocket::connect(server_port);
    if (!server.valid() || !server.send_all(head + "\r\n" + rest)) return;
    if (!reset) {
      relay(client, server, stopping);
      return;
    }
    std::string response_head;  // until its blank line is seen
    bool in_body = false;
    std::size_t allowed = *reset;
    bool reached = false;
    relay(client, server, stopping, [&](std::string_view& piece) {
      std::size_t body_from = 0;
      if (!in_body) {
        const std::size_t seen = response_head.size();
        // Collected across pieces, because the blank line may be split between two of them.
        response_head.append(piece);
        const std::size_t end = response_head.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        in_body = true;
        // Turns an offset in the whole head into one in this piece: with 90 bytes seen before and
        // the blank line at 98, the body starts at 98 + 4 - 90 = 12.
        body_from = end + 4 - seen;
      }
      const std::size_t body = piece.size() - body_from;
      if (body < allowed) {
        allowed -= body;
        return true;
      }
      // With a limit of 100 and two pieces of 60 body bytes, the first leaves 40 and the second is
      // cut to 40. A limit of 0 passes the head alone, and a body of exactly the limit is still
      // reset.
      piece = piece.substr(0, body_from + allowed);
      reached = true;
      return false;
    });
    if (reached) client.reset();
  }
};

ResettingRelay::ResettingRelay(std::uint16_t server_port) : state_(std::make_unique<State>(server_port)) {}

// Defined here because unique_ptr needs the complete State to delete it.
ResettingRelay::~ResettingRelay() = default;

std::uint16_t ResettingRelay::port() const { return state_->server.port(); }

std::string ResettingRelay::base_url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

void ResettingRelay::reset_after(const std::string& path, std::size_t body_bytes, int times) {
  const std::lock_guard lock(state_->mutex);
  // A second call for the same path replaces what was left of the first.
  state_->resets["/" + path] = {body_bytes, times};
}

}  // namespace native_update::testing
