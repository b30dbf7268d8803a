// HTTPS against a server with a certificate made for the test and trusted
// through SSL_CERT_FILE. The Windows test server has no TLS, so these hold on
// Linux only.
#include <gtest/gtest.h>


#include "foundation/errors.h"
#include "foundation/text.h"
#include "platform/environment.h"
#include "support/failure.h"
#include "support/http_server.h"
#include "support/scoped_variable.h"
#include "support/temporary_directory.h"
#include "support/test_proxy.h"
#include "support/tls_server.h"
#include "transport/download.h"

namespace native_update {
namespace {
using namespace native_update::testing;

TEST(Tls, RequiresTls12AndMapsCertificateFailures) {
  if (!test_server_supports_tls()) GTEST_SKIP() << "Linux only: the Windows build of the test server has no TLS";
  TemporaryDirectory directory;
  const struct {
    const char* name;
    TestCertificate certificate;
    bool tls13_only;
    std::string error;  // "" when the object arrives
  } cases[] = {
      {"valid", {"127.0.0.1", -1, 1}, false, ""},
      {"TLS 1.3 only", {"127.0.0.1", -1, 1}, true,
       "Update request (check network and TLS certificates): Windows error 12175"},
      {"expired", {"127.0.0.1", -3, -1}, false,
       "Update request (check network and TLS certificates): Windows error 12037"},
      {"other name", {"updates.example.com", -1, 1}, false,
       "Update request (check network and TLS certificates): Windows error 12038"},
  };
  for (const auto& c : cases) {
    const auto certificate = directory.path() / (std::string(c.name) + ".crt");
    const auto key = directory.path() / (std::string(c.name) + ".key");
    make_test_certificate(c.certificate, certificate, key);
    platform::set_environment_variable(u"SSL_CERT_FILE", certificate.u16string());
    TestHttpServer server(TlsOptions{certificate.string(), key.string(), c.tls13_only});
    server.put("metadata/x.json", "{}");
    const UpdateEndpoint endpoint = parse_update_endpoint(server.base_url(), false);
    EXPECT_TRUE(endpoint.secure);
    const std::string url_line = c.error.empty() ? "" : "\nURL: " + server.base_url() + "metadata/x.json";
    EXPECT_EQ(failure_of([&] { EXPECT_EQ(fetch_object_to_memory(endpoint, "metadata/x.json", 10), "{}"); }),
              c.error + url_line)
        << c.name;
  }
  platform::set_environment_variable(u"SSL_CERT_FILE", std::nullopt);
}

// A valid certificate for 127.0.0.1, trusted through SSL_CERT_FILE while
// this lives.
struct TrustedCertificate {
  TrustedCertificate() { make_test_certificate({"127.0.0.1", -1, 1}, certificate, key); }
  TlsOptions options() const { return {certificate.string(), key.string()}; }

  TemporaryDirectory directory;
  std::filesystem::path certificate = directory.path() / "server.crt";
  std::filesystem::path key = directory.path() / "server.key";
  ScopedVariable trusted{u"SSL_CERT_FILE", certificate.u16string()};
};

// HTTP/2 is offered, HTTP/1.1 beside it; a server that selects neither
// still serves the request over HTTP/1.1.
TEST(Tls, OffersHttp2AndHttp11) {
  if (!test_server_supports_tls()) GTEST_SKIP() << "Linux only: the Windows build of the test server has no TLS";
  const TrustedCertificate trusted;
  TlsOptions options = trusted.options();
  const auto offered = std::make_shared<std::vector<std::string>>();
  options.offered_protocols = offered;
  TestHttpServer server(options);
  server.put("metadata/x.json", "{}");
  EXPECT_EQ(fetch_object_to_memory(parse_update_endpoint(server.base_url(), false), "metadata/x.json", 10), "{}");
  EXPECT_EQ(*offered, (std::vector<std::string>{"h2", "http/1.1"}));
}

// What an installation meets behind a proxy: HTTPS through a CONNECT
// tunnel, the certificate checked against the server's name as without one.
TEST(Tls, TunnelsThroughTheUsersProxy) {
  if (!test_server_supports_tls()) GTEST_SKIP() << "Linux only: the Windows build of the test server has no TLS";
  const TrustedCertificate trusted;
  TestHttpServer server(trusted.options());
  server.put("metadata/x.json", "{}");
  const TestProxy proxy;
  const ScopedVariable https(u"https_proxy", to_utf16(proxy.url())), no(u"no_proxy", std::nullopt),
      no_upper(u"NO_PROXY", std::nullopt);
  EXPECT_EQ(fetch_object_to_memory(parse_update_endpoint(server.base_url(), false), "metadata/x.json", 10), "{}");
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1"});
}

}  // namespace
}  // namespace native_update
