// nginx on 127.0.0.1 (an ephemeral port) over HTTPS, passing every request
// on to a TestHttpServer unbuffered, for what only a real HTTP/2 server
// does: many streams on one connection, a stream reset (RST_STREAM) when the
// server behind breaks a body off, the connection going away when its worker
// ends. It trusts its own certificate through SSL_CERT_FILE while it lives,
// and logs each request. Needs nginx (scripts/bootstrap installs it on Linux).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace native_update::testing {

struct LoggedRequest {
  std::string connection;  // nginx's serial number of the connection
  std::string protocol;    // "HTTP/2.0", "HTTP/1.1"
  bool session_reused = false;
  std::string path;
};

class NginxFrontend {
 public:
  // Speaks HTTP/2 when the client offers it, or with `http2` false HTTP/1.1
  // only. Throws when nginx does not start.
  explicit NginxFrontend(const TestHttpServer& behind, bool http2 = true);
  ~NginxFrontend();
  NginxFrontend(const NginxFrontend&) = delete;
  NginxFrontend& operator=(const NginxFrontend&) = delete;

  // Whether this machine has nginx.
  static bool available();

  // "https://127.0.0.1:PORT/"; `behind`'s paths below it.
  std::string base_url() const;
  // Requests answered so far, in the order they ended.
  std::vector<LoggedRequest> requests() const;
  // Ends the worker at once, dropping every connection; a new worker serves
  // the connections that follow.
  void drop_connections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace native_update::testing
