/*
 * Serves each client connection by reading one request head, recording its request line, checking
 * the credentials if some are required, and then tunnelling a CONNECT or forwarding an
 * absolute-form request to a loopback server. Both routes work from the same parsed head and pass
 * on in `rest` the bytes that were read beyond it. Connection threads append to the list of
 * request lines while a test may be reading it, so a mutex guards that list; the required
 * credentials are fixed at construction.
 */
#include "support/test_proxy.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <string_view>

#include "support/loopback_socket.h"

namespace native_update::testing {
namespace {

// Three bytes become four digits of six bits each, and a short last group is filled with zero
// bits. "M" (0x4D) gives the group 0x4D0000, digits 19 and 16, hence "TQ==".
std::string base64(std::string_view text) {
  static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += 3) {
    const std::size_t count = std::min<std::size_t>(3, text.size() - at);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      // Without the cast a byte from 0x80 up could be sign-extended and overwrite the bits of the
      // bytes before it.
      group = group << 8 | (i < count ? static_cast<unsigned char>(text[at + i]) : 0u);
    }
    for (std::size_t i = 0; i < 4; ++i) {
      out += i <= count ? kDigits[(group >> (18 - 6 * i)) & 63] : '=';
    }
  }
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Header {
  std::string name;
  std::string value;
};

struct RequestHead {
  std::string line;  // without its line end
  std::string method;
  std::string target;
  std::string version;
  std::vector<Header> headers;

  // The first header of that name wins. The pointer leads into `headers`, so it holds only while
  // the head lives unchanged; null means absent.
  const std::string* header(std::string_view name) const {
    for (const Header& header : headers) {
      if (equal_ignoring_case(header.name, name)) return &header.value;
    }
    return nullptr;
  }
};

RequestHead parse_head(std::string_view text) {
  RequestHead head;
  std::size_t end = text.find("\r\n");
  head.line = std::string(text.substr(0, end));
  const std::size_t first_space = head.line.find(' ');
  const std::size_t last_space = head.line.rfind(' ');
  if (first_space != std::string::npos && last_space > first_space) {
    head.method = head.line.substr(0, first_space);
    head.target = head.line.substr(first_space + 1, last_space - first_space - 1);
    head.version = head.line.substr(last_space + 1);
  }
  while (end != std::string_view::npos) {
    const std::size_t start = end + 2;
    // `end` moves on before the `continue` below, so a skipped line cannot stall the loop. Without
    // a further CRLF it becomes npos, and the remaining text is the last line.
    end = text.find("\r\n", start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    head.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return head;
}

// The port of "127.0.0.1:PORT" or "localhost:PORT", or 0 for any other
// authority: the proxy reaches loopback servers only.
std::uint16_t loopback_port(std::string_view authority) {
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return 0;
  const std::string_view host = authority.substr(0, colon);
  if (host != "127.0.0.1" && !equal_ignoring_case(host, "localhost")) return 0;
  unsigned long port = 0;
  for (const char digit : authority.substr(colon + 1)) {
    // Testing `port` before the multiplication keeps it at 655359 or less, however many digits
    // follow. "70000" passes the loop and is refused by the range check below; "700001" is refused
    // here at its sixth digit.
    if (digit < '0' || digit > '9' || port > 65535) return 0;
    port = port * 10 + static_cast<unsigned long>(digit - '0');
  }
  return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

// Each line in `extra_headers` must bring its own CRLF, as the text is inserted unchanged.
std::string status_answer(const std::string& status, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + status + "\r\n" + extra_headers + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace

// The server's handler captures `this`, so a State must stay at one address; TestProxy therefore
// keeps it on the heap.
struct TestProxy::State {
  explicit State(std::optional<std::string> required) : authorization(std::move(required)) {}

  const std::optional<std::string> authorization;  // the Proxy-Authorization value required
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  // Last: its threads use the members above until it is gone.
  ConnectionServer server{[this](LoopbackSocket& client, const std::atomic<bool>& stopping) { serve(client, stopping); }};

  void serve(const LoopbackSocket& client, const std::atomic<bool>& stopping) {
    std::string text, rest;
    if (!read_request_head(client, stopping, text, rest)) return;
    const RequestHead head = parse_head(text);
    {
      const std::lock_guard lock(mutex);
      // Recorded before the request is judged, so those answered 407, 400 or 403 are listed too.
      // The lock ends with this block and is not held during network traffic.
      requests.push_back(head.line);
    }
    if (authorization) {
      const std::string* given = head.header("Proxy-Authorization");
      if (given == nullptr || *given != *authorization) {
        client.send_all(status_answer("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"test\"\r\n"));
        return;
      }
    }
    if (head.method == "CONNECT") {
      const LoopbackSocket server = connect_to(client, head.target);
      // An invalid socket needs no answer here, because connect_to has already sent the client
      // one.
      if (!server.valid() || !client.send_all("HTTP/1.1 200 Connection established\r\n\r\n")) return;
      // These bytes belong to the tunnel and must reach the server before anything the relay
      // carries.
      if (!rest.empty() && !server.send_all(rest)) return;
      relay(client, server, stopping);
      return;
    }
    constexpr std::string_view kScheme = "http://";
    if (head.target.compare(0, kScheme.size(), kScheme) != 0) {
      client.send_all(status_answer("400 Bad Request"));
      return;
    }
    const std::size_t path_start = head.target.find('/', kScheme.size());
    const std::string authority = head.target.substr(kScheme.size(), path_start - kScheme.size());
    const LoopbackSocket server = connect_to(client, authority);
    if (!server.valid()) return;
    std::string forwarded =
        head.method + " " + (path_start == std::string::npos ? "/" : head.target.substr(path_start)) + " " +
        head.version + "\r\n";
    // These three headers concern only the client's connection to the proxy; a single "Connection:
    // close" replaces them towards the server.
    for (const Header& header : head.headers) {
      if (equal_ignoring_case(header.name, "Proxy-Authorization") ||
          equal_ignoring_case(header.name, "Proxy-Connection") || equal_ignoring_case(header.name, "Connection")) {
        continue;
      }
      forwarded += header.name + ": " + header.value + "\r\n";
    }
    forwarded += "Connection: close\r\n\r\n" + rest;
    if (server.send_all(forwarded)) relay(client, server, stopping);
  }

  // A connection to the loopback server `authority` names, or an answer to
  // the client saying why there is none.
  static LoopbackSocket connect_to(const LoopbackSocket& client, std::string_view authority) {
    const std::uint16_t port = loopback_port(authority);
    if (port == 0) {
      client.send_all(status_answer("403 Forbidden"));
      return {};
    }
    LoopbackSocket server = LoopbackSocket::connect(port);
    if (!server.valid()) client.send_all(status_answer("502 Bad Gateway"));
    return server;
  }
};

TestProxy::TestProxy(std::optional<std::string> basic_credentials)
    : state_(std::make_unique<State>(basic_credentials ? std::optional<std::string>("Basic " + base64(*basic_credentials))
                                                       : std::nullopt)) {}

// Defined here because unique_ptr can delete a State only where the type is complete.
TestProxy::~TestProxy() = default;

std::uint16_t TestProxy::port() const { return state_->server.port(); }

std::string TestProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> TestProxy::requests() const {
  const std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace native_update::testing
