// One HTTP GET and the URL splitter. The rules (allowed statuses, ranges,
// length bounds, retries, failure classes) are the transport's; a backend only
// performs the exchange and reports where it failed.
//
// Common semantics: user agent "Corvellium-NativeUpdater/0.1", the user's
// proxy (below), the four timeouts the request names (HttpTimeouts), TLS 1.2
// only on secure requests, redirects never followed, no automatic
// decompression, the body delivered in pieces of at most 65,536 bytes, the
// request's handles closed on every path. The connection to a
// server stays open for the next request to the same server, whichever thread
// makes it (up to 8 are kept idle), and is dropped after any failure of the
// connection. HTTP/2 when the server selects it in the TLS handshake
// (http_multiplexes tells), else HTTP/1.1: over HTTP/2 the exchanges that
// threads run with one server at once are streams of one connection, and a
// failure of one stream leaves the others running. A
// proxy's answer to a request it did not pass on (a 407, a refused tunnel)
// is delivered as the response's head, with the proxy's status.
// Windows: WinHTTP (WinHttpCrackUrl for URLs); HTTP/2 where the system
// accepts WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL (Windows 10 1607 and later),
// HTTP/1.1 where it refuses the option (Wine does). Each exchange holds a
// session of its own while it runs, so exchanges never share a connection
// at once and http_multiplexes stays false. The proxy is chosen once per
// connection: the machine's WinHTTP proxy when one is set (netsh winhttp),
// else the user's, as the system applies it (WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
// Windows 8.1 and later) or else as the user's Internet settings name it
// (auto-detection or an auto-config script, else a named proxy and its bypass
// list). A proxy's 407 is answered once, with the logged-on user's
// credentials, when it offers Negotiate or NTLM; otherwise the 407 is the
// response.
// POSIX: libcurl (curl_url for URLs), one multi handle for the process,
// driven by a thread of its own; a new connection to a server resumes the
// TLS session of one made before (not of one that broke: OpenSSL drops its
// session). The proxy comes from the usual
// environment variables (https_proxy, http_proxy, no_proxy...) with Basic
// credentials from its URL, and every request goes through it in a CONNECT
// tunnel; trusted CAs from the system store or the file named by
// SSL_CERT_FILE; the resolve and connect timeouts add up to one connect
// timeout, the longer of the send and receive timeouts is a stall limit
// (less than one byte a second for that long, in whole seconds).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace native_update::platform {

struct UrlParts {
  std::u16string scheme;  // lower case
  std::u16string host;
  std::uint16_t port = 0;  // the scheme's default when none is written
  std::u16string user;
  std::u16string password;
  std::u16string path;
  std::u16string extra;  // query and fragment, with their "?" and "#"
};

// Splits an absolute http or https URL without decoding anything; false when
// the parser refuses it.
bool split_url(std::u16string_view url, UrlParts* parts);

// Lets one thread end the exchanges that others run with it: an exchange
// given it returns HttpFailure::cancelled once it finds it cancelled. The
// exchange looks at it at least every 50 ms, waiting or not.
// Windows: the exchange's WinHTTP calls are asynchronous and waited for in
// slices; a cancel closes the request handle, which ends the call still
// pending (Wine lets that call run on to its data or receive timeout, with
// nothing of it reaching the receiver).
class HttpCancel {
 public:
  // Any thread, any number of times.
  void cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

// Milliseconds, each above 0; the transport's values are in
// transport/transfer_limits.h.
struct HttpTimeouts {
  std::uint32_t resolve_ms = 0;
  std::uint32_t connect_ms = 0;
  std::uint32_t send_ms = 0;
  std::uint32_t receive_ms = 0;
};

struct HttpGet {
  std::u16string host;
  std::uint16_t port = 0;
  bool secure = false;
  std::u16string target;             // path below the host, starting with "/"
  std::vector<std::string> headers;  // each "Name: value"
  HttpCancel* cancel = nullptr;      // none: the exchange runs to its end
  HttpTimeouts timeouts;
};

struct HttpHead {
  std::uint32_t status = 0;
  // Absent when the response has no such header.
  std::optional<std::string> content_encoding;
  std::optional<std::string> content_range;
  // The Windows error of a failed header query other than "not found".
  std::optional<std::uint32_t> header_error;
};

class HttpReceiver {
 public:
  virtual ~HttpReceiver() = default;
  // Called once, when the response headers have arrived.
  virtual void head(const HttpHead& head) = 0;
  // Called for each piece of the body, in order.
  virtual void body(const char* data, std::size_t size) = 0;
  // Every call is made on the thread that runs the exchange (http_get's).
  // Called at least every 50 ms while the exchange
  // runs, between the other calls, whether data arrives or not: a receiver
  // that bounds the exchange's duration or pace throws here. Its exception
  // ends the exchange as one from head or body does.
  virtual void tick() {}
};

// Where a failed exchange stopped; the error number is the thread's last error.
enum class HttpFailure {
  none,
  setup,              // client, connection or request could not be created
  enable_tls,         // TLS 1.2 could not be required
  disable_redirects,  // redirects could not be turned off
  request,            // sending the request or receiving the headers
  status,             // the status could not be read
  read,               // reading the body
  cancelled,          // HttpGet::cancel was cancelled
};

// Whether the latest response from this server (host and port as requests
// name them) came over a connection that carries several exchanges at once:
// then many more requests may run at once than connections would be opened
// for. False before any response.
bool http_multiplexes(std::u16string_view host, std::uint16_t port);

// Performs the GET. An exception thrown by the receiver ends the exchange and
// propagates once every handle is closed.
HttpFailure http_get(const HttpGet& request, HttpReceiver& receiver);

}  // namespace native_update::platform
