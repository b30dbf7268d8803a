// HTTPS pieces of the test server; only the Linux build has them (the
// Windows build of the server library has no TLS).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/http_server.h"

namespace httplib {
class Server;
}

namespace native_update::testing {

std::unique_ptr<httplib::Server> make_tls_server(const TlsOptions& options);

struct TestCertificate {
  std::string host;      // the name or IP address the certificate is for
  int valid_from_days;   // relative to now
  int valid_until_days;  // relative to now
};

// Writes a self-signed certificate and its key as PEM files; the certificate
// is also the trust anchor to give a client through SSL_CERT_FILE.
void make_test_certificate(const TestCertificate& certificate, const std::filesystem::path& certificate_file,
                           const std::filesystem::path& key_file);

}  // namespace native_update::testing
