/*
 * Runs a real nginx from a temporary directory that holds its configuration, certificate, pid file
 * and logs. The constructor writes the files, starts nginx, waits until the port accepts and then
 * points SSL_CERT_FILE at the certificate. Afterwards the object keeps no process handle: it finds
 * the master through the pid file, the worker through /proc, and the requests by parsing the
 * access log. The destructor stops the master before the directory goes away.
 */
#include "support/nginx_frontend.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/text.h"
#include "support/loopback_socket.h"
#include "support/scoped_variable.h"
#include "support/temporary_directory.h"
#include "support/tls_server.h"

namespace native_update::testing {
namespace fs = std::filesystem;

struct NginxFrontend::State {
  TemporaryDirectory directory;
  std::uint16_t port = 0;
  // Declared after the directory and so destroyed before it.
  std::unique_ptr<ScopedVariable> trusted;

  fs::path file(const char* name) const { return directory.path() / name; }

  // Gives 0 when the pid file is absent or still empty; callers must check for that before they
  // signal.
  pid_t master() const {
    std::ifstream in(file("nginx.pid"));
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  // The master's one child.
  pid_t worker() const {
    const pid_t parent = master();
    // Linux lists a thread's child processes here. With no master the path does not exist, and the
    // result is 0.
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
};

namespace {

// Only opens a TCP connection and closes it again at once; no TLS handshake takes place.
bool answers(std::uint16_t port) { return LoopbackSocket::connect(port).valid(); }

// Polls up to 500 times, 10 ms apart, so for about 5 seconds, then returns without telling whether
// the condition came true.
void wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

NginxFrontend::NginxFrontend(const TestHttpServer& behind, bool http2) : state_(std::make_unique<State>()) {
  State& state = *state_;
  make_test_certificate({"127.0.0.1", -1, 1}, state.file("server.crt"), state.file("server.key"));
  // The listener is a temporary that closes at the end of this statement, leaving its port number
  // for nginx to bind.
  state.port = LoopbackSocket::listen().port();
  const std::string dir = state.directory.path().string();
  // This stream is a temporary too, so the file is flushed and closed before nginx reads it. The
  // temp paths keep nginx out of its built-in directories, which may need other rights.
  std::ofstream(state.file("nginx.conf"))
      << "worker_processes 1;\n"
      << "pid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/error.log;\n"
      << "events {}\n"
      << "http {\n"
      << "  log_format streams '$connection $server_protocol $ssl_session_reused $request_uri';\n"
      << "  access_log " << dir << "/access.log streams;\n"
      << "  client_body_temp_path " << dir << "/body;\n"
      << "  proxy_temp_path " << dir << "/proxy;\n"
      << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
      << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
      << "  scgi_temp_path " << dir << "/scgi;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << state.port << " ssl" << (http2 ? " http2" : "") << ";\n"
      << "    ssl_certificate " << dir << "/server.crt;\n"
      << "    ssl_certificate_key " << dir << "/server.key;\n"
      << "    ssl_protocols TLSv1.2;\n"
      << "    ssl_session_cache shared:sessions:1m;\n"
      << "    location / {\n"
      << "      proxy_pass http://127.0.0.1:" << behind.port() << ";\n"
      << "      proxy_buffering off;\n"
      << "    }\n"
      << "  }\n"
      << "}\n";
  // The -e option covers messages from before the configuration is read. nginx puts itself in the
  // background, so the command returns while the server runs on, and its exit status tells whether
  // the start worked.
  const std::string command = "nginx -p " + dir + " -c " + dir + "/nginx.conf -e " + dir + "/error.log";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the tests start nginx from one thread
  if (std::system(command.c_str()) != 0) throw std::runtime_error("nginx did not start");
  wait_for([&] { return answers(state.port); });
  state.trusted = std::make_unique<ScopedVariable>(u"SSL_CERT_FILE", to_utf16(state.file("server.crt").string()));
}

NginxFrontend::~NginxFrontend() {
  const pid_t master = state_->master();
  // A pid of 0 must not reach kill, which would signal the test's own process group.
  if (master <= 0) return;
  kill(master, SIGTERM);
  // Signal 0 delivers nothing and only tests whether the process exists. Waiting here keeps the
  // directory in place while nginx shuts down.
  wait_for([&] { return kill(master, 0) != 0; });
}

bool NginxFrontend::available() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the tests ask from one thread
  return std::system("nginx -v >/dev/null 2>&1") == 0;
}

std::string NginxFrontend::base_url() const { return "https://127.0.0.1:" + std::to_string(state_->port) + "/"; }

std::vector<LoggedRequest> NginxFrontend::requests() const {
  std::vector<LoggedRequest> logged;
  std::ifstream in(state_->file("access.log"));
  // Each line follows the log format "streams", for example "3 HTTP/2.0 r /file": connection 3, a
  // resumed session, path /file. nginx writes "." instead of "r" for a session that was not
  // resumed.
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    LoggedRequest request;
    std::string reused;
    fields >> request.connection >> request.protocol >> reused >> request.path;
    request.session_reused = reused == "r";
    logged.push_back(request);
  }
  return logged;
}

void NginxFrontend::drop_connections() const {
  const pid_t worker = state_->worker();
  if (worker <= 0) throw std::runtime_error("nginx has no worker");
  // SIGKILL leaves the worker no chance to finish its streams or say goodbye; the master survives
  // and starts a replacement.
  kill(worker, SIGKILL);
  // Between the two workers the list of children can be empty, so a pid that differs is not
  // enough: it must also be above 0.
  wait_for([&] { return state_->worker() != worker && state_->worker() > 0; });
}

}  // namespace native_update::testing
