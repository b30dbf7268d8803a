// An HTTP server on 127.0.0.1 (an ephemeral port) that serves objects held in
// memory and can be told, per path, to misbehave. It records the headers of
// every request. Bodies are sent verbatim: the server never applies a Range by
// itself, so each test decides every status, header and byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace native_update::testing {

struct Misbehaviour {
  std::vector<int> statuses{};                     // answered first, one per request, before normal service
  std::optional<std::string> content_range{};    // sent instead of the correct one on a 206
  bool ignore_range = false;                     // answer 200 with the whole object to a range request
  bool partial_without_range = false;            // answer 206 even without a range request
  std::optional<std::string> content_encoding{}; // sent as Content-Encoding
  int extra_bytes = 0;                           // the body grows (or shrinks, when negative) by this much
  std::optional<std::string> location{};         // sent with a 3xx status
  int stall_ms = 0;                              // wait before answering
  std::function<void()> on_request{};            // run before answering
  std::size_t mid_body_after = 0;                // bytes of the body sent before any of the three below
  std::function<void()> mid_body{};              // run once in the middle of the body; the body waits for it
  std::size_t trickle_bytes = 0;                 // the rest of the body in pieces of this size...
  int trickle_pause_ms = 0;                      // ...this far apart
  bool end_mid_body = false;                     // the connection ends there, Content-Length counting the whole body
  int times = 0;                                 // requests it lasts for (0: all); statuses are counted apart
};

struct RecordedRequest {
  std::string path;
  std::multimap<std::string, std::string> headers;  // names as sent

  std::optional<std::string> header(const std::string& name) const;
};

struct TlsOptions {
  std::string certificate_file;  // PEM
  std::string key_file;          // PEM
  bool tls13_only = false;
  // When set, receives every application protocol (ALPN) a client offers;
  // the server selects none of them, so the exchange stays HTTP/1.1.
  std::shared_ptr<std::vector<std::string>> offered_protocols{};
};

class TestHttpServer {
 public:
  // Plain HTTP, or HTTPS with `tls` (available on Linux only).
  explicit TestHttpServer(std::optional<TlsOptions> tls = std::nullopt);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/" (or https).
  std::string base_url() const;

  // Serves `body` at "/" + path.
  void put(const std::string& path, std::string body);
  // Stops serving every body put so far (misbehaviours stay).
  void clear();
  void misbehave(const std::string& path, Misbehaviour misbehaviour);
  // Writes every object below `directory`, at its path, so that another
  // server (a benchmark's static server) can serve the same tree.
  void save(const std::filesystem::path& directory) const;
  std::vector<RecordedRequest> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  bool secure_ = false;
};

// Whether this platform's test server can serve HTTPS.
bool test_server_supports_tls();

}  // namespace native_update::testing
