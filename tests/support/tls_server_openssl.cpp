/*
 * Makes the HTTPS test server and the self-signed certificates it presents, using OpenSSL.
 * make_test_certificate writes certificate and key as PEM files, and make_tls_server loads them by
 * the paths in its options, so the files must exist first. If asked, the server also collects the
 * ALPN names its clients offer.
 */
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "support/tls_server.h"

namespace native_update::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// `write` returns 1 on success, as the PEM_write functions do. The file is closed before that
// result is checked, so a failed write does not leave it open.
void write_pem(const std::filesystem::path& path, const std::function<int(FILE*)>& write) {
  FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "cannot create file");
  const int ok = write(file);
  std::fclose(file);
  check(ok == 1, "cannot write PEM");
}

// Notes the protocols of the client's ALPN list (length-prefixed names).
int record_offered_protocols(SSL*, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int length,
                             void* offered) {
  auto* protocols = static_cast<std::vector<std::string>*>(offered);
  // A list of "h2" and "http/1.1" takes 12 bytes, with names starting at 0 and 3. The second
  // condition stops at a name that would run past the end.
  for (unsigned int at = 0; at < length && at + 1 + in[at] <= length; at += 1 + in[at]) {
    protocols->emplace_back(reinterpret_cast<const char*>(in + at + 1), in[at]);
  }
  // The handshake goes on with no protocol selected.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

bool test_server_supports_tls() { return true; }

std::unique_ptr<httplib::Server> make_tls_server(const TlsOptions& options) {
  return std::make_unique<httplib::SSLServer>([options](SSL_CTX& context) {
    SSL_CTX_set_min_proto_version(&context, options.tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION);
    if (options.offered_protocols) {
      // The context keeps only this raw pointer, so the list must outlive the server.
      SSL_CTX_set_alpn_select_cb(&context, record_offered_protocols, options.offered_protocols.get());
    }
    return SSL_CTX_use_certificate_chain_file(&context, options.certificate_file.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(&context, options.key_file.c_str(), SSL_FILETYPE_PEM) == 1;
  });
}

void make_test_certificate(const TestCertificate& certificate, const std::filesystem::path& certificate_file,
                           const std::filesystem::path& key_file) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key");
  std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x509.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
  // Negative days lie in the past, so -2 and -1 give a certificate that expired yesterday.
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), static_cast<long>(certificate.valid_from_days) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), static_cast<long>(certificate.valid_until_days) * 86400);
  X509_set_pubkey(x509.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x509.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(certificate.host.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(x509.get(), name);
  const bool is_address = certificate.host.find_first_not_of("0123456789.") == std::string::npos;
  const std::string alternative = (is_address ? "IP:" : "DNS:") + certificate.host;
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, x509.get(), x509.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, alternative},
                                   std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    // The certificate takes a copy, so the extension is still ours to free.
    X509_add_ext(x509.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers every field and extension set above. Success
  // returns the signature's size, not 1.
  check(X509_sign(x509.get(), key.get(), EVP_sha256()) > 0, "sign");
  write_pem(certificate_file, [&](FILE* file) { return PEM_write_X509(file, x509.get()); });
  write_pem(key_file, [&](FILE* file) {
    return PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

}  // namespace native_update::testing
