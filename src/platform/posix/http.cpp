#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/errors.h"
#include "platform/text.h"

namespace native_update::platform {
namespace {

constexpr long kConnectTimeoutMs = 20000;  // resolve and connect
constexpr long kStallSeconds = 20;         // send and receive
constexpr long kBlock = 65536;

std::string narrow(std::u16string_view text) {
  std::string out;
  utf16_to_utf8(text, &out);
  return out;
}

std::u16string wide(const char* text) {
  std::u16string out;
  if (text != nullptr) utf8_to_utf16(text, &out, /*replace_invalid=*/true);
  return out;
}

void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The Windows number of a failed transfer, so classification and hints are the
// same on both platforms.
std::uint32_t windows_error(CURLcode code, CURL* curl) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return 12007;
    case CURLE_OPERATION_TIMEDOUT:
      return 12002;
    case CURLE_COULDNT_CONNECT:
      return 12029;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return 12030;
    case CURLE_SEND_FAIL_REWIND:
      return 12032;
    case CURLE_PEER_FAILED_VERIFICATION: {
      long result = X509_V_OK;
      curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &result);
      if (result == X509_V_ERR_CERT_HAS_EXPIRED || result == X509_V_ERR_CERT_NOT_YET_VALID) return 12037;
      // libcurl checks the name after the chain verified, leaving no specific
      // result behind.
      if (result == X509_V_OK || result == X509_V_ERR_UNSPECIFIED || result == X509_V_ERR_HOSTNAME_MISMATCH ||
          result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        return 12038;
      }
      return 12175;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
      return 12175;
    default:
      return 0x20010000u + static_cast<std::uint32_t>(code);
  }
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string header_value(std::string_view line, std::size_t name_length) {
  std::string_view value = line.substr(name_length);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  return std::string(value);
}

struct Exchange {
  CURL* curl = nullptr;
  HttpReceiver* receiver = nullptr;
  HttpHead head;
  bool head_delivered = false;
  std::exception_ptr failure;  // thrown by the receiver inside a callback

  // Headers of interim (1xx) responses are forgotten when the next status
  // line starts; the final response's head is delivered at its blank line.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && !self->deliver_head()) return 0;
    } else if (starts_with_ignoring_case(line, "http/")) {
      self->head = HttpHead{};
    } else if (starts_with_ignoring_case(line, "content-encoding:")) {
      self->head.content_encoding = header_value(line, 17);
    } else if (starts_with_ignoring_case(line, "content-range:")) {
      self->head.content_range = header_value(line, 14);
    }
    return size * count;
  }

  bool deliver_head() {
    if (head_delivered) return true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<std::uint32_t>(status);
    head_delivered = true;
    try {
      receiver->head(head);
      return true;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::size_t total = size * count;
    if (!self->deliver_head()) return CURL_WRITEFUNC_ERROR;
    try {
      for (std::size_t at = 0; at < total; at += kBlock) {
        self->receiver->body(data + at, std::min<std::size_t>(kBlock, total - at));
      }
    } catch (...) {
      self->failure = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
    return total;
  }
};

}  // namespace

bool split_url(std::u16string_view url, UrlParts* parts) {
  ensure_global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return false;
  if (curl_url_set(handle.get(), CURLUPART_URL, narrow(url).c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return false;
  }
  const auto part = [&](CURLUPart which, unsigned flags, std::u16string* out) {
    char* value = nullptr;
    const CURLUcode code = curl_url_get(handle.get(), which, &value, flags);
    *out = code == CURLUE_OK ? wide(value) : std::u16string();
    curl_free(value);
    return code == CURLUE_OK || code == CURLUE_NO_USER || code == CURLUE_NO_PASSWORD || code == CURLUE_NO_QUERY ||
           code == CURLUE_NO_FRAGMENT || code == CURLUE_NO_OPTIONS;
  };
  std::u16string port, query, fragment, options;
  if (!part(CURLUPART_SCHEME, 0, &parts->scheme) || !part(CURLUPART_HOST, 0, &parts->host) ||
      !part(CURLUPART_PORT, CURLU_DEFAULT_PORT, &port) || !part(CURLUPART_USER, 0, &parts->user) ||
      !part(CURLUPART_PASSWORD, 0, &parts->password) || !part(CURLUPART_OPTIONS, 0, &options) ||
      !part(CURLUPART_PATH, 0, &parts->path) || !part(CURLUPART_QUERY, 0, &query) ||
      !part(CURLUPART_FRAGMENT, 0, &fragment)) {
    return false;
  }
  if (parts->scheme != u"http" && parts->scheme != u"https") return false;
  parts->port = static_cast<std::uint16_t>(std::strtoul(narrow(port).c_str(), nullptr, 10));
  parts->extra.clear();
  if (!options.empty()) parts->user += u";" + options;
  if (!query.empty()) parts->extra += u"?" + query;
  if (!fragment.empty()) parts->extra += u"#" + fragment;
  return true;
}

HttpFailure http_get(const HttpGet& request, HttpReceiver& receiver) {
  ensure_global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    set_last_error(8);  // not enough memory
    return HttpFailure::setup;
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const std::string& header : request.headers) {
    curl_slist* appended = curl_slist_append(headers.get(), header.c_str());
    if (appended == nullptr) {
      set_last_error(8);
      return HttpFailure::setup;
    }
    headers.release();
    headers.reset(appended);
  }
  const std::string host = narrow(request.host);
  const std::string url = std::string(request.secure ? "https://" : "http://") +
                          (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                          std::to_string(request.port) + narrow(request.target);

  Exchange exchange;
  exchange.curl = curl.get();
  exchange.receiver = &receiver;
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "Corvellium-NativeUpdater/0.1");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kBlock);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
  if (request.secure) {
    if (curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2)) !=
        CURLE_OK) {
      set_last_error(12175);
      return HttpFailure::enable_tls;
    }
    if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file != nullptr && *ca_file != '\0') {
      curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file);
    }
  }

  const CURLcode code = curl_easy_perform(handle);
  if (exchange.failure) std::rethrow_exception(exchange.failure);
  if (code != CURLE_OK) {
    set_last_error(windows_error(code, handle));
    return exchange.head_delivered ? HttpFailure::read : HttpFailure::request;
  }
  // An empty body never reaches the write callback.
  if (!exchange.deliver_head()) std::rethrow_exception(exchange.failure);
  return HttpFailure::none;
}

}  // namespace native_update::platform
