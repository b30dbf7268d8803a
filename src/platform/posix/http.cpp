#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/multiplexed_servers.h"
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

// Body bytes that wait for the receiver's thread before the transfer pauses.
constexpr std::size_t kQueueLimit = 4 * kBlock;

constexpr auto kTickInterval = std::chrono::milliseconds(50);

// One exchange between the thread that asked for it and the client's thread,
// which alone touches the easy handle while the multi handle drives it. The
// body waits here for the asking thread, which runs the receiver: so files
// are written, stops run and failures are raised on the thread of the
// exchange, as without a client thread.
struct Exchange {
  CURL* curl = nullptr;
  HttpHead building;  // the client's thread only
  // The client's thread only: where news for this exchange's thread is
  // noted, to be told once the round of callbacks has run (a small body's
  // head, data and end then wake the thread once instead of three times).
  std::vector<Exchange*>* news = nullptr;
  bool news_noted = false;

  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex.
  std::optional<HttpHead> head;  // the final response's, once complete
  bool multiplexed = false;      // its connection carries other exchanges too
  std::deque<std::string> blocks;
  std::size_t queued = 0;
  bool paused = false;  // the transfer waits for room in the queue
  bool resume = false;  // the asking thread made room
  bool drain = false;   // the head was refused: the body is dropped, up to kDrainLimit
  std::size_t drained = 0;
  bool end = false;  // the asking thread ends the transfer
  bool done = false;
  std::optional<CURLcode> result;  // once done; nothing when ended by `end`

  // Headers of interim (1xx) responses are forgotten when the next status
  // line starts; the final response's head is handed over at its blank line.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
      long status = 0;
      long version = 0;
      curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(self->curl, CURLINFO_HTTP_VERSION, &version);
      if (status >= 200) {
        self->building.status = static_cast<std::uint32_t>(status);
        const std::lock_guard lock(self->mutex);
        if (!self->head) self->head = self->building;
        self->multiplexed = version == CURL_HTTP_VERSION_2_0;
        self->note_news();
      }
    } else if (starts_with_ignoring_case(line, "http/")) {
      self->building = HttpHead{};
    } else if (starts_with_ignoring_case(line, "content-encoding:")) {
      self->building.content_encoding = header_value(line, 17);
    } else if (starts_with_ignoring_case(line, "content-range:")) {
      self->building.content_range = header_value(line, 14);
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::size_t total = size * count;
    const std::lock_guard lock(self->mutex);
    if (self->end) return CURL_WRITEFUNC_ERROR;
    if (self->drain) {
      if (total > kDrainLimit - std::min(self->drained, kDrainLimit)) return CURL_WRITEFUNC_ERROR;
      self->drained += total;
      return total;
    }
    if (self->queued >= kQueueLimit) {
      // The same bytes come again once the transfer resumes.
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->blocks.emplace_back(data, total);
    self->queued += total;
    self->note_news();
    return total;
  }

  void note_news() {
    if (news_noted) return;
    news_noted = true;
    news->push_back(this);
  }
};

// TLS sessions and resolved names, shared by every transfer: a new
// connection to a server resumes the session that an earlier connection to
// it made, instead of a full handshake.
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

// Never destroyed: the client's thread may still use it while the process
// ends.
CURLSH* shared_sessions() {
  static SharedSessions* const sessions = new SharedSessions();  // NOLINT(cppcoreguidelines-owning-memory)
  return sessions->get();
}

// Connections to one server at most, and idle ones kept open for later
// requests: as many as the release download runs transfers over HTTP/1.1.
// The bound also keeps a multiplexing server that sends GOAWAY from getting a
// new connection for each stream it leaves unanswered.
constexpr long kConnectionsPerServer = 8;
// Streams at once on one HTTP/2 connection (libcurl's own default is 100),
// as many as the release download runs; a server may allow fewer.
constexpr long kStreamsPerConnection = 128;

// One multi handle for every exchange of the process, driven by a thread of
// its own: exchanges with one server share its connections, and a server
// that speaks HTTP/2 carries them all as streams of one connection. A
// transfer that starts while the first connection to its server is being
// made waits to learn whether that one multiplexes; when it does not, the
// connections it opens next resume the first one's TLS session.
class Client {
 public:
  Client() : multi_(curl_multi_init()) {
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kConnectionsPerServer);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kConnectionsPerServer);
    curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, kStreamsPerConnection);
    std::thread([this] { run(); }).detach();
  }

  bool usable() const { return multi_ != nullptr; }

  // Hands `exchange` (its easy handle set up) to the client's thread, which
  // marks it done, with the handle out of the multi handle, once the transfer
  // ends or `end` is asked for.
  void start(Exchange* exchange) {
    {
      const std::lock_guard lock(mutex_);
      arriving_.push_back(exchange);
    }
    wake();
  }

  void wake() const { curl_multi_wakeup(multi_); }

 private:
  // Once done, the exchange's thread may end it at any time: it leaves the
  // news still to tell.
  void finish(Exchange* exchange, std::optional<CURLcode> result) {
    if (exchange->news_noted) std::erase(news_, exchange);
    const std::lock_guard lock(exchange->mutex);
    exchange->result = result;
    exchange->done = true;
    exchange->changed.notify_all();
  }

  // Wakes the threads of the exchanges with news from this round.
  void tell_news() {
    for (Exchange* exchange : news_) {
      exchange->news_noted = false;
      exchange->changed.notify_all();
    }
    news_.clear();
  }

  void admit(std::vector<Exchange*>& running) {
    const std::lock_guard lock(mutex_);
    for (Exchange* exchange : arriving_) {
      exchange->news = &news_;
      if (curl_multi_add_handle(multi_, exchange->curl) == CURLM_OK) {
        running.push_back(exchange);
      } else {
        finish(exchange, CURLE_OUT_OF_MEMORY);
      }
    }
    arriving_.clear();
  }

  // Ends the transfers whose threads asked for it; resumes those given room.
  void serve_requests(std::vector<Exchange*>& running) {
    for (auto at = running.begin(); at != running.end();) {
      Exchange* exchange = *at;
      bool end = false;
      bool resume = false;
      {
        const std::lock_guard lock(exchange->mutex);
        end = exchange->end;
        resume = !end && exchange->resume;
        if (resume) exchange->resume = exchange->paused = false;
      }
      if (end) {
        curl_multi_remove_handle(multi_, exchange->curl);
        finish(exchange, std::nullopt);
        at = running.erase(at);
        continue;
      }
      if (resume) curl_easy_pause(exchange->curl, CURLPAUSE_CONT);
      ++at;
    }
  }

  void finish_completed(std::vector<Exchange*>& running) {
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      curl_multi_remove_handle(multi_, easy);
      const auto at = std::find_if(running.begin(), running.end(), [&](const Exchange* e) { return e->curl == easy; });
      if (at == running.end()) continue;
      Exchange* exchange = *at;
      running.erase(at);
      finish(exchange, result);
    }
  }

  [[noreturn]] void run() {
    std::vector<Exchange*> running;
    for (;;) {
      admit(running);
      serve_requests(running);
      int active = 0;
      if (curl_multi_perform(multi_, &active) != CURLM_OK) {
        for (Exchange* exchange : running) {
          curl_multi_remove_handle(multi_, exchange->curl);
          finish(exchange, CURLE_RECV_ERROR);
        }
        running.clear();
      }
      finish_completed(running);
      tell_news();
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(kTickInterval.count()), nullptr);
    }
  }

  CURLM* const multi_;
  std::mutex mutex_;
  std::vector<Exchange*> arriving_;
  std::vector<Exchange*> news_;  // the client's thread only
};

// Never destroyed, like the shared sessions.
Client& client() {
  static auto* const instance = new Client();  // NOLINT(cppcoreguidelines-owning-memory)
  return *instance;
}

// A proxy's refusal of the tunnel, delivered as the status of the response
// (as WinHTTP reports a 407), so that a refusal is told apart from a broken
// connection; false when the tunnel was not refused.
bool deliver_proxy_refusal(CURL* curl, HttpReceiver& receiver) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &status);
  if (status < 300) return false;
  HttpHead head;
  head.status = static_cast<std::uint32_t>(status);
  receiver.head(head);
  return true;
}

// The easy handle of this thread's exchanges, its options reset: one per
// thread for its life instead of one per exchange, so that a batch of small
// objects does not allocate and free its state and buffers for each.
CURL* thread_easy_handle() {
  thread_local const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (easy) curl_easy_reset(easy.get());
  return easy.get();
}

// How an exchange ended, as its asking thread saw it.
struct Delivered {
  std::optional<CURLcode> result;  // nothing: cancelled, or ended by the receiver
  bool head_delivered = false;
  std::exception_ptr failure;  // raised by the receiver
};

// Runs the receiver on this thread with what the client's thread receives,
// until the transfer is done: the head, the body in order, a tick at least
// every 50 ms. A head the receiver refuses lets the body drain; a body or
// tick it refuses, or a cancel, ends the transfer.
Delivered deliver(Exchange& exchange, const HttpGet& request, HttpReceiver& receiver) {
  Delivered delivered;
  bool ended = false;
  auto next_tick = std::chrono::steady_clock::now() + kTickInterval;
  for (;;) {
    std::optional<HttpHead> head;
    std::deque<std::string> blocks;
    bool done = false;
    bool multiplexed = false;
    bool wake = false;
    {
      std::unique_lock lock(exchange.mutex);
      const bool ticking = !ended && !delivered.failure;
      exchange.changed.wait_until(lock, ticking ? next_tick : std::chrono::steady_clock::now() + kTickInterval, [&] {
        return exchange.done || !exchange.blocks.empty() || (exchange.head && !delivered.head_delivered);
      });
      if (exchange.head && !delivered.head_delivered) head = exchange.head;
      multiplexed = exchange.multiplexed;
      blocks.swap(exchange.blocks);
      exchange.queued = 0;
      if (exchange.paused && !blocks.empty()) exchange.resume = wake = true;
      done = exchange.done;
    }
    if (wake) client().wake();
    if (head) {
      delivered.head_delivered = true;
      note_http_multiplexing(request.host, request.port, multiplexed);
    }
    bool end = false;
    if (head && !ended) {
      try {
        receiver.head(*head);
      } catch (...) {
        delivered.failure = std::current_exception();
        std::size_t dropped = 0;
        for (const std::string& block : blocks) dropped += block.size();
        const std::lock_guard lock(exchange.mutex);
        exchange.drain = true;
        exchange.drained += dropped;
      }
    }
    if (!ended && !delivered.failure) {
      try {
        for (const std::string& block : blocks) {
          for (std::size_t at = 0; at < block.size(); at += kBlock) {
            receiver.body(block.data() + at, std::min<std::size_t>(kBlock, block.size() - at));
          }
        }
        if (!done && std::chrono::steady_clock::now() >= next_tick) {
          next_tick = std::chrono::steady_clock::now() + kTickInterval;
          receiver.tick();
        }
      } catch (...) {
        delivered.failure = std::current_exception();
        end = true;
      }
    }
    if (!ended && request.cancel != nullptr && request.cancel->cancelled()) end = true;
    if (end) {
      ended = true;
      {
        const std::lock_guard lock(exchange.mutex);
        exchange.end = true;
      }
      client().wake();
    }
    if (done) {
      if (!ended) {
        const std::lock_guard lock(exchange.mutex);
        delivered.result = exchange.result;
      }
      return delivered;
    }
  }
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
  Client& shared = client();
  CURL* const handle = thread_easy_handle();
  if (!shared.usable() || handle == nullptr) {
    set_last_error(kNotEnoughMemory);
    return HttpFailure::setup;
  }
  if (request.cancel != nullptr && request.cancel->cancelled()) {
    set_last_error(kOperationCancelled);
    return HttpFailure::cancelled;
  }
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
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/2 when the server selects it in the TLS handshake, else HTTP/1.1;
  // plain HTTP stays HTTP/1.1, and only a TLS connection is waited for to
  // learn whether it multiplexes.
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(handle, CURLOPT_PIPEWAIT, request.secure ? 1L : 0L);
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

  shared.start(&exchange);
  Delivered delivered = deliver(exchange, request, receiver);
  if (delivered.failure) std::rethrow_exception(delivered.failure);
  if (!delivered.result) {
    set_last_error(kOperationCancelled);
    return HttpFailure::cancelled;
  }
  const CURLcode code = *delivered.result;
  if (code != CURLE_OK) {
    if (!delivered.head_delivered && deliver_proxy_refusal(handle, receiver)) delivered.head_delivered = true;
    set_last_error(windows_error(code, handle));
    return delivered.head_delivered ? HttpFailure::read : HttpFailure::request;
  }
  if (!delivered.head_delivered) {
    // A response without a blank line after its head never handed it over.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    HttpHead head;
    head.status = static_cast<std::uint32_t>(status);
    receiver.head(head);
  }
  return HttpFailure::none;
}

}  // namespace native_update::platform
