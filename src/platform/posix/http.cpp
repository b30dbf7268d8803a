#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/errors.h"
#include "platform/idle_pool.h"
#include "platform/text.h"

namespace native_update::platform {
namespace {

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

// WinHTTP numbers for the failures this client can meet.
constexpr std::uint32_t kNotEnoughMemory = 8;
constexpr std::uint32_t kTimeout = 12002;
constexpr std::uint32_t kInternalError = 12004;
constexpr std::uint32_t kInvalidUrl = 12005;
constexpr std::uint32_t kNameNotResolved = 12007;
constexpr std::uint32_t kOperationCancelled = 12017;
constexpr std::uint32_t kCannotConnect = 12029;
constexpr std::uint32_t kConnectionError = 12030;
constexpr std::uint32_t kResendRequest = 12032;
constexpr std::uint32_t kCertificateDate = 12037;
constexpr std::uint32_t kCertificateName = 12038;
constexpr std::uint32_t kInvalidServerResponse = 12152;
constexpr std::uint32_t kSecureFailure = 12175;

// The Windows number of a failed transfer, so classification and hints are the
// same on both platforms: what WinHTTP reports for the same event.
std::uint32_t windows_error(CURLcode code, CURL* curl) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kNameNotResolved;
    case CURLE_OPERATION_TIMEDOUT:
      return kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_INTERFACE_FAILED:
    case CURLE_NO_CONNECTION_AVAILABLE:
    case CURLE_QUIC_CONNECT_ERROR:
      return kCannotConnect;
    // The connection broke: what WinHTTP reports when a peer goes away,
    // whichever protocol layer noticed it.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_AGAIN:
    case CURLE_UNRECOVERABLE_POLL:
      return kConnectionError;
    case CURLE_SEND_FAIL_REWIND:
      return kResendRequest;
    case CURLE_PEER_FAILED_VERIFICATION: {
      long result = X509_V_OK;
      curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &result);
      if (result == X509_V_ERR_CERT_HAS_EXPIRED || result == X509_V_ERR_CERT_NOT_YET_VALID) return kCertificateDate;
      // libcurl checks the name after the chain verified, leaving no specific
      // result behind.
      if (result == X509_V_OK || result == X509_V_ERR_UNSPECIFIED || result == X509_V_ERR_HOSTNAME_MISMATCH ||
          result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        return kCertificateName;
      }
      return kSecureFailure;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return kSecureFailure;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_CHUNK_FAILED:
    case CURLE_RANGE_ERROR:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_HTTP_RETURNED_ERROR:
      return kInvalidServerResponse;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kInvalidUrl;
    case CURLE_OUT_OF_MEMORY:
      return kNotEnoughMemory;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      return kOperationCancelled;
    default:
      // Setup faults and codes of protocols this client never speaks.
      return kInternalError;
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

// The host exactly as the URL writes it (brackets kept), as WinHttpCrackUrl
// gives it: curl_url would turn other spellings of an address, such as
// 2130706433 or 127.1, into their dotted form.
std::optional<std::u16string> written_host(std::u16string_view url) {
  const std::size_t scheme_end = url.find(u"://");
  if (scheme_end == std::u16string_view::npos) return std::nullopt;
  std::u16string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of(u"/?#"));
  if (const std::size_t at = authority.rfind(u'@'); at != std::u16string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == u'[') {
    const std::size_t close = authority.find(u']');
    if (close == std::u16string_view::npos) return std::nullopt;
    return std::u16string(authority.substr(0, close + 1));
  }
  return std::u16string(authority.substr(0, authority.find(u':')));
}

// A refused response's body is read and dropped up to this size, so that
// its connection (and TLS session) serves the next request: a 404 is how the
// server says that no newer root exists.
constexpr std::size_t kDrainLimit = 65536;

struct Exchange {
  CURL* curl = nullptr;
  HttpReceiver* receiver = nullptr;
  HttpHead head;
  bool head_delivered = false;
  std::exception_ptr failure;  // thrown by the receiver inside a callback
  bool head_refused = false;   // the failure came from the head: the body is dropped
  std::size_t drained = 0;

  // Headers of interim (1xx) responses are forgotten when the next status
  // line starts; the final response's head is delivered at its blank line.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && !self->deliver_head() && !self->head_refused) return 0;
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
      head_refused = true;
      return false;
    }
  }

  // The receiver's tick; false, with its failure kept, when it raised.
  bool tick() {
    try {
      receiver->tick();
      return true;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  }

  // A proxy's refusal of the tunnel, as the status of the response (as
  // WinHTTP reports a 407): a refusal is then told apart from a broken
  // connection.
  bool deliver_proxy_refusal() {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &status);
    if (head_delivered || status < 300) return false;
    head = HttpHead{};
    head.status = static_cast<std::uint32_t>(status);
    head_delivered = true;
    try {
      receiver->head(head);
    } catch (...) {
      failure = std::current_exception();
    }
    return true;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::size_t total = size * count;
    if (self->head_refused || !self->deliver_head()) {
      // A refused response: its body is dropped, up to the limit.
      if (total > kDrainLimit - self->drained) return CURL_WRITEFUNC_ERROR;
      self->drained += total;
      return total;
    }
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

// TLS sessions and resolved names, shared by the handles of every thread: a
// transfer's new connection resumes a session that another thread's
// connection to the same server made, instead of a full handshake.
// (A connection serves one transfer at a time; it passes from thread to
// thread with its handles, see idle_transfers.)
class SharedSessions {
 public:
  SharedSessions() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedSessions::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedSessions::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedSessions*>(user)->mutexes_.at(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedSessions*>(user)->mutexes_.at(data).unlock();
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// Never destroyed: thread-local handles may still use it while the process
// ends.
CURLSH* shared_sessions() {
  static SharedSessions* const sessions = new SharedSessions();  // NOLINT(cppcoreguidelines-owning-memory)
  return sessions->get();
}

constexpr int kCancelPollMs = 50;

// An easy handle and the multi handle that drives it, whose connection cache
// keeps the last transfer's connection open for the next.
struct Transfer {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi{nullptr, curl_multi_cleanup};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{nullptr, curl_easy_cleanup};
};

// As many as the release download keeps in flight.
constexpr std::size_t kIdleTransfers = 8;

// Never destroyed, like the shared sessions.
IdlePool<Transfer>& idle_transfers() {
  static auto* const pool = new IdlePool<Transfer>(kIdleTransfers);  // NOLINT(cppcoreguidelines-owning-memory)
  return *pool;
}

// A transfer taken from the idle ones for one request, given back after it.
class BorrowedTransfer {
 public:
  BorrowedTransfer() : transfer_(idle_transfers().take([](const Transfer&) { return true; })) {
    if (!transfer_.multi) transfer_.multi.reset(curl_multi_init());
    if (!transfer_.easy) transfer_.easy.reset(curl_easy_init());
  }
  BorrowedTransfer(const BorrowedTransfer&) = delete;
  BorrowedTransfer& operator=(const BorrowedTransfer&) = delete;
  ~BorrowedTransfer() {
    if (transfer_.multi && transfer_.easy) idle_transfers().give(std::move(transfer_));
  }

  CURLM* multi() const { return transfer_.multi.get(); }
  CURL* easy() const { return transfer_.easy.get(); }

 private:
  Transfer transfer_;
};

// Runs the transfer of `easy` to its end on `multi`: its result, or nothing
// when `cancel` was cancelled first or the receiver's tick raised (kept in
// `exchange`). The handle leaves the multi handle on every path.
std::optional<CURLcode> perform(CURLM* multi, CURL* easy, const HttpCancel* cancel, Exchange& exchange) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  std::optional<CURLcode> result;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      const CURLMsg* message = curl_multi_info_read(multi, &left);
      result = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_RECV_ERROR;
      break;
    }
    if (cancel != nullptr && cancel->cancelled()) break;
    if (curl_multi_poll(multi, nullptr, 0, kCancelPollMs, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    // A callback's failure ends the transfer at the next perform.
    if (!exchange.failure && !exchange.tick()) break;
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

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
  const std::optional<std::u16string> host = written_host(url);
  if (!host) return false;
  parts->host = *host;
  parts->port = static_cast<std::uint16_t>(std::strtoul(narrow(port).c_str(), nullptr, 10));
  parts->extra.clear();
  if (!options.empty()) parts->user += u";" + options;
  if (!query.empty()) parts->extra += u"?" + query;
  if (!fragment.empty()) parts->extra += u"#" + fragment;
  return true;
}

HttpFailure http_get(const HttpGet& request, HttpReceiver& receiver) {
  ensure_global_init();
  // A handle reset for every request, driven by a multi handle: the multi
  // handle's connection cache lets the requests share one connection (and
  // one TLS handshake) instead of opening one per object, whichever thread
  // makes them, and its wait can be cut short to look at the cancel flag.
  const BorrowedTransfer transfer;
  if (transfer.multi() == nullptr || transfer.easy() == nullptr) {
    set_last_error(kNotEnoughMemory);
    return HttpFailure::setup;
  }
  if (request.cancel != nullptr && request.cancel->cancelled()) {
    set_last_error(kOperationCancelled);
    return HttpFailure::cancelled;
  }
  CURL* handle = transfer.easy();
  curl_easy_reset(handle);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const std::string& header : request.headers) {
    curl_slist* appended = curl_slist_append(headers.get(), header.c_str());
    if (appended == nullptr) {
      set_last_error(kNotEnoughMemory);
      return HttpFailure::setup;
    }
    (void)headers.release();  // the list lives on as `appended`
    headers.reset(appended);
  }
  const std::string host = narrow(request.host);
  // An IPv6 address keeps the brackets it was written with in the URL.
  const bool bare_ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  const std::string url = std::string(request.secure ? "https://" : "http://") +
                          (bare_ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(request.port) +
                          narrow(request.target);

  Exchange exchange;
  exchange.curl = handle;
  exchange.receiver = &receiver;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // WinHTTP speaks HTTP/1.1 here; a second protocol would bring failures of
  // its own.
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "Corvellium-NativeUpdater/0.1");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  const HttpTimeouts& timeouts = request.timeouts;
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.resolve_ms) + timeouts.connect_ms);
  const std::uint32_t stall_ms = std::max(timeouts.send_ms, timeouts.receive_ms);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>((stall_ms + 999) / 1000)));
  // Through a proxy every request is tunnelled (CONNECT), plain loopback HTTP
  // too: the proxy passes the server's bytes and cannot answer in its name
  // (a cached copy, its own 200 to a range, another encoding). Credentials
  // come only from the proxy variable's URL; no header of the tunnel's
  // answer reaches the receiver.
  curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kBlock);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (CURLSH* share = shared_sessions(); share != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, share);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
  if (request.secure) {
    if (curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2)) !=
        CURLE_OK) {
      set_last_error(kSecureFailure);
      return HttpFailure::enable_tls;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the product never changes its own environment
    if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file != nullptr && *ca_file != '\0') {
      curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file);
    }
  }

  const std::optional<CURLcode> finished = perform(transfer.multi(), handle, request.cancel, exchange);
  if (exchange.failure) std::rethrow_exception(exchange.failure);
  if (!finished) {
    set_last_error(kOperationCancelled);
    return HttpFailure::cancelled;
  }
  const CURLcode code = *finished;
  if (code != CURLE_OK && exchange.deliver_proxy_refusal() && exchange.failure) {
    std::rethrow_exception(exchange.failure);
  }
  if (code != CURLE_OK) {
    set_last_error(windows_error(code, handle));
    return exchange.head_delivered ? HttpFailure::read : HttpFailure::request;
  }
  // An empty body never reaches the write callback.
  if (!exchange.deliver_head()) std::rethrow_exception(exchange.failure);
  return HttpFailure::none;
}

}  // namespace native_update::platform
