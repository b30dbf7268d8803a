/*
 * Takes the place of the TLS test server where there is none: support is reported as false, and
 * making a server or certificate throws.
 */
#include <httplib.h>

#include <stdexcept>

#include "support/tls_server.h"

namespace native_update::testing {

bool test_server_supports_tls() { return false; }

std::unique_ptr<httplib::Server> make_tls_server(const TlsOptions&) {
  throw std::runtime_error("this platform's test server has no TLS");
}

void make_test_certificate(const TestCertificate&, const std::filesystem::path&, const std::filesystem::path&) {
  throw std::runtime_error("this platform's test server has no TLS");
}

}  // namespace native_update::testing
