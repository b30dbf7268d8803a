#include "platform/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/idle_pool.h"
#include "platform/text.h"
#include "platform/win32/wide.h"

namespace native_update::platform {
namespace {

constexpr DWORD kBlock = 65536;
constexpr DWORD kHeaderBuffer = 1024;  // bytes: 512 UTF-16 characters
constexpr const wchar_t* kUserAgent = L"Corvellium-NativeUpdater/0.1";

struct HandleCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// A header as 8-bit text; absent when the response has none.
bool query_header(HINTERNET request, DWORD which, std::optional<std::string>* value) {
  wchar_t buffer[kHeaderBuffer / sizeof(wchar_t)];
  DWORD size = sizeof buffer;
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, buffer, &size, WINHTTP_NO_HEADER_INDEX)) {
    if (GetLastError() != ERROR_WINHTTP_HEADER_NOT_FOUND) return false;
    value->reset();
    return true;
  }
  std::string text;
  utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), size / sizeof(wchar_t)), &text);
  *value = std::move(text);
  return true;
}

// A header's unsigned decimal value; nothing when it is not one.
std::optional<std::uint64_t> decimal(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool split_url(std::u16string_view url, UrlParts* parts) {
  const std::wstring text(url.begin(), url.end());
  URL_COMPONENTS components{};
  components.dwStructSize = sizeof components;
  components.dwSchemeLength = components.dwHostNameLength = components.dwUserNameLength =
      components.dwPasswordLength = components.dwUrlPathLength = components.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(text.c_str(), static_cast<DWORD>(text.size()), 0, &components)) return false;
  const auto part = [](const wchar_t* at, DWORD length) {
    return at == nullptr ? std::u16string() : std::u16string(reinterpret_cast<const char16_t*>(at), length);
  };
  if (components.nScheme != INTERNET_SCHEME_HTTP && components.nScheme != INTERNET_SCHEME_HTTPS) return false;
  parts->scheme = components.nScheme == INTERNET_SCHEME_HTTPS ? u"https" : u"http";
  parts->host = part(components.lpszHostName, components.dwHostNameLength);
  parts->port = components.nPort;
  parts->user = part(components.lpszUserName, components.dwUserNameLength);
  parts->password = part(components.lpszPassword, components.dwPasswordLength);
  parts->path = part(components.lpszUrlPath, components.dwUrlPathLength);
  parts->extra = part(components.lpszExtraInfo, components.dwExtraInfoLength);
  return true;
}

namespace {

// The request's four timeouts on a session or a request handle.
bool set_timeouts(HINTERNET handle, const HttpTimeouts& timeouts) {
  const auto milliseconds = [](std::uint32_t value) { return static_cast<int>(std::min<std::uint32_t>(value, INT_MAX)); };
  return WinHttpSetTimeouts(handle, milliseconds(timeouts.resolve_ms), milliseconds(timeouts.connect_ms),
                            milliseconds(timeouts.send_ms), milliseconds(timeouts.receive_ms)) != FALSE;
}

// The number WinHTTP gives a failed call. Wine passes on the socket's number
// for a receive that timed out or a connection reset, where Windows reports
// WinHTTP's own, the numbers the transport classifies.
DWORD winhttp_error(DWORD error) {
  constexpr DWORD kSocketConnectionAborted = 10053;  // WSAECONNABORTED
  constexpr DWORD kSocketConnectionReset = 10054;    // WSAECONNRESET
  constexpr DWORD kSocketTimedOut = 10060;           // WSAETIMEDOUT
  switch (error) {
    case kSocketTimedOut:
      return ERROR_WINHTTP_TIMEOUT;
    case kSocketConnectionAborted:
    case kSocketConnectionReset:
      return ERROR_WINHTTP_CONNECTION_ERROR;
    default:
      return error;
  }
}

// Notes the failure's error number while the handles are still open; closing
// them may change the thread's last error.
HttpFailure failed(HttpFailure failure, DWORD* error) {
  *error = GetLastError();
  return failure;
}

// The proxy of a route, chosen once when its session opens.

// A string WinHTTP allocated for the caller, freed with GlobalFree.
std::wstring take_global(LPWSTR text) {
  std::wstring taken = text != nullptr ? std::wstring(text) : std::wstring();
  if (text != nullptr) GlobalFree(text);
  return taken;
}

// What a session is opened with.
struct SessionProxy {
  DWORD access = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::wstring proxy;   // WINHTTP_ACCESS_TYPE_NAMED_PROXY only: "host:port", or a list
  std::wstring bypass;  // names and patterns reached directly, "<local>" among them
};

// Whether the machine's WinHTTP setting (netsh winhttp) names a proxy.
bool machine_names_a_proxy() {
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetDefaultProxyConfiguration(&info)) return false;
  const std::wstring proxy = take_global(info.lpszProxy);
  take_global(info.lpszProxyBypass);
  return info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !proxy.empty();
}

// What the user's Internet settings name for `url`: the proxy an
// auto-detected or configured auto-config script chooses, else the named
// proxy with its bypass list, else none. A script that cannot be found or
// run leaves the named proxy. Synchronous, within the request's timeouts:
// a stop waits for it (only where the system has no automatic proxy).
SessionProxy user_settings_proxy(const std::wstring& url, const HttpTimeouts& timeouts) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) return {};
  const bool auto_detect = settings.fAutoDetect != FALSE;
  const std::wstring script = take_global(settings.lpszAutoConfigUrl);
  SessionProxy named;
  named.proxy = take_global(settings.lpszProxy);
  named.bypass = take_global(settings.lpszProxyBypass);
  if (!named.proxy.empty()) named.access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  if (!auto_detect && script.empty()) return named;

  // Its own synchronous session: the script's download and run are one call.
  const Handle resolver(WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0));
  if (!resolver || !set_timeouts(resolver.get(), timeouts)) return named;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = (auto_detect ? WINHTTP_AUTOPROXY_AUTO_DETECT : 0) | (script.empty() ? 0 : WINHTTP_AUTOPROXY_CONFIG_URL);
  options.dwAutoDetectFlags = auto_detect ? WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A : 0;
  options.lpszAutoConfigUrl = script.empty() ? nullptr : script.c_str();
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO chosen{};
  if (!WinHttpGetProxyForUrl(resolver.get(), url.c_str(), &options, &chosen)) return named;
  SessionProxy found;
  found.proxy = take_global(chosen.lpszProxy);
  found.bypass = take_global(chosen.lpszProxyBypass);
  found.access = chosen.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !found.proxy.empty()
                     ? WINHTTP_ACCESS_TYPE_NAMED_PROXY
                     : WINHTTP_ACCESS_TYPE_NO_PROXY;
  return found;
}

// The server's root as a proxy script sees it.
std::wstring server_url(const HttpGet& request) {
  std::wstring host(request.host.begin(), request.host.end());
  if (host.find(L':') != std::wstring::npos && host.front() != L'[') host = L"[" + host + L"]";
  return std::wstring(request.secure ? L"https://" : L"http://") + host + L":" + std::to_wstring(request.port) + L"/";
}

// An asynchronous session that reaches `request`'s server the way this
// machine and user do: the machine's WinHTTP proxy when it names one; else
// the user's settings as the system applies them (automatic proxy, Windows
// 8.1 and later); else the user's Internet settings read here.
HINTERNET open_session(const HttpGet& request) {
  const auto open = [](DWORD access, const wchar_t* proxy, const wchar_t* bypass) {
    return WinHttpOpen(kUserAgent, access, proxy, bypass, WINHTTP_FLAG_ASYNC);
  };
  if (machine_names_a_proxy()) return open(WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS);
  if (!automatic_proxy_withheld()) {
    // Refused (ERROR_INVALID_PARAMETER) before Windows 8.1.
    if (HINTERNET session = open(WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS)) {
      return session;
    }
  }
  // On the session rather than on each request: the choice is the route's,
  // and Wine ignores a request's WINHTTP_OPTION_PROXY.
  const SessionProxy proxy = user_settings_proxy(server_url(request), request.timeouts);
  if (proxy.access != WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    return open(WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS);
  }
  return open(WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.proxy.c_str(),
              proxy.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy.bypass.c_str());
}

// A session and its connection to one server, kept after a request for the
// next one to that server, whichever thread makes it: WinHTTP then sends it
// over the connection (and TLS session) that the last one left open instead
// of opening a new one per object.
struct Route {
  bool secure = false;
  std::u16string host;
  INTERNET_PORT port = 0;
  Handle session;
  Handle connection;

  void forget() {
    connection.reset();
    session.reset();
  }

  bool serves(const HttpGet& request) const {
    return connection && secure == request.secure && host == request.host && port == request.port;
  }
};

// As many as the release download keeps in flight.
constexpr std::size_t kIdleRoutes = 8;

// Never destroyed: a thread may still hold a route while the process ends.
IdlePool<Route>& idle_routes() {
  static auto* const pool = new IdlePool<Route>(kIdleRoutes);  // NOLINT(cppcoreguidelines-owning-memory)
  return *pool;
}

HttpFailure open_route(const HttpGet& request, Route* route, DWORD* error) {
  route->forget();
  route->session.reset(open_session(request));
  HINTERNET session = route->session.get();
  if (!session || !set_timeouts(session, request.timeouts)) return failed(HttpFailure::setup, error);
  if (request.secure) {
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      return failed(HttpFailure::enable_tls, error);
    }
  }
  route->connection.reset(WinHttpConnect(session, win32::wide(request.host), request.port, 0));
  if (!route->connection) return failed(HttpFailure::setup, error);
  route->secure = request.secure;
  route->host = request.host;
  route->port = request.port;
  return HttpFailure::none;
}

// Each asynchronous call is started on the exchange's thread, completes on
// one of WinHTTP's, and is waited for in slices, so that a cancel and the
// receiver's tick are never more than a slice away; the receiver is called
// on the exchange's thread only.

constexpr auto kSlice = std::chrono::milliseconds(50);

struct Completion {
  bool failed = false;
  DWORD error = ERROR_SUCCESS;  // REQUEST_ERROR's dwError
  DWORD bytes = 0;              // what DATA_AVAILABLE or READ_COMPLETE counted
};

// What WinHTTP's threads report for one request handle. It holds the read
// buffer, which a pending read may still fill, so it is freed only after
// WinHTTP's last callback for the handle (HANDLE_CLOSING): by the exchange
// when that came while it waited, else by the callback itself.
class Completions {
 public:
  // Before each call: the completion awaited is the next one.
  void expect() {
    const std::lock_guard lock(mutex_);
    done_ = false;
  }

  // From the status callback; notifies under the lock, so the waiter cannot
  // free this while the callback still touches it.
  void complete(const Completion& completion) {
    const std::lock_guard lock(mutex_);
    completion_ = completion;
    done_ = true;
    changed_.notify_all();
  }

  // From the status callback, last of all for the handle.
  static void closing(Completions* completions) {
    bool abandoned = false;
    {
      const std::lock_guard lock(completions->mutex_);
      completions->closed_ = true;
      abandoned = completions->abandoned_;
      completions->changed_.notify_all();
    }
    if (abandoned) delete completions;  // NOLINT(cppcoreguidelines-owning-memory): handed over by release
  }

  // The completion expected, if it arrives within `timeout`.
  std::optional<Completion> wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return done_; })) return std::nullopt;
    return completion_;
  }

  // After the handle was closed: frees `completions` once HANDLE_CLOSING has
  // come, waiting up to `timeout` for it; else leaves that to the callback.
  static void release(std::unique_ptr<Completions> completions, std::chrono::milliseconds timeout) {
    std::unique_lock lock(completions->mutex_);
    if (completions->changed_.wait_for(lock, timeout, [&] { return completions->closed_; })) return;
    completions->abandoned_ = true;
    lock.unlock();
    (void)completions.release();  // NOLINT(bugprone-unused-return-value): the callback's now
  }

  char* buffer() { return buffer_.data(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool closed_ = false;
  bool abandoned_ = false;  // the callback frees this at HANDLE_CLOSING
  Completion completion_;
  std::vector<char> buffer_ = std::vector<char>(kBlock);
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
  auto* completions = reinterpret_cast<Completions*>(context);  // NOLINT(performance-no-int-to-ptr)
  if (completions == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      completions->complete({});
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      completions->complete({.bytes = *static_cast<const DWORD*>(information)});
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      completions->complete({.bytes = length});
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const DWORD error = static_cast<const WINHTTP_ASYNC_RESULT*>(information)->dwError;
      completions->complete({.failed = true, .error = error != ERROR_SUCCESS ? error : ERROR_WINHTTP_INTERNAL_ERROR});
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      Completions::closing(completions);
      break;
    default:
      break;
  }
}

// Calls the receiver's tick at least every slice of the exchange.
class Ticker {
 public:
  explicit Ticker(HttpReceiver& receiver) : receiver_(receiver), due_(std::chrono::steady_clock::now() + kSlice) {}

  void tick_if_due() {
    const auto now = std::chrono::steady_clock::now();
    if (now < due_) return;
    due_ = now + kSlice;
    receiver_.tick();
  }
  std::chrono::milliseconds until_due() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_ - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(1), kSlice);
  }

 private:
  HttpReceiver& receiver_;
  std::chrono::steady_clock::time_point due_;
};

// How long a closed request's last callback is waited for. Windows ends a
// pending call when its handle closes; Wine lets it run to its end (data or
// the receive timeout), so a stop does not wait for it.
constexpr auto kClosingWait = std::chrono::milliseconds(20);

// A request handle whose calls complete through Completions.
class AsyncRequest {
 public:
  // Opens a GET for `request` on `connection`; valid() tells whether it opened.
  AsyncRequest(HINTERNET connection, const HttpGet& request)
      : handle_(WinHttpOpenRequest(connection, L"GET", win32::wide(request.target), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, request.secure ? WINHTTP_FLAG_SECURE : 0)) {
    if (handle_ == nullptr) return;
    DWORD_PTR context = this->context();
    // The context first: a callback without it could not report the closing.
    if (!WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
        WinHttpSetStatusCallback(handle_, on_status, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      const DWORD error = GetLastError();
      close();
      SetLastError(error);
      return;
    }
    reported_ = true;
  }
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;
  ~AsyncRequest() { close(); }

  bool valid() const { return handle_ != nullptr; }
  HINTERNET get() const { return handle_; }
  DWORD_PTR context() const { return reinterpret_cast<DWORD_PTR>(completions_.get()); }
  char* buffer() const { return completions_->buffer(); }

  enum class Outcome { completed, failed, cancelled };

  // Starts a call (`start` returns what the WinHTTP function returned) and
  // waits for its completion, looking at `cancel` and ticking `ticker` at
  // least every slice. `failed` and `completed` fill `*completion`: the error
  // of a call refused at once is the thread's last error.
  template <typename Start>
  Outcome run(const Start& start, const HttpCancel* cancel, Ticker& ticker, Completion* completion) {
    completions_->expect();
    if (!start()) {
      *completion = {.failed = true, .error = GetLastError()};
      return Outcome::failed;
    }
    for (;;) {
      if (cancel != nullptr && cancel->cancelled()) return Outcome::cancelled;
      ticker.tick_if_due();
      if (const std::optional<Completion> done = completions_->wait_for(ticker.until_due())) {
        *completion = *done;
        return done->failed ? Outcome::failed : Outcome::completed;
      }
    }
  }

 private:
  // Ends any pending call; its state is freed after WinHTTP's last callback.
  void close() {
    if (handle_ == nullptr) return;
    WinHttpCloseHandle(handle_);
    handle_ = nullptr;
    if (reported_) Completions::release(std::move(completions_), kClosingWait);
  }

  std::unique_ptr<Completions> completions_ = std::make_unique<Completions>();
  HINTERNET handle_ = nullptr;
  bool reported_ = false;  // the callback is installed, so HANDLE_CLOSING will come
};

// Offers the logged-on user's credentials to a proxy that asks for them
// (407), with the scheme it offers that can carry them: Negotiate, else NTLM.
// False when it offers neither (Basic and Digest need a name and password
// that the tool never has), so the 407 is the response.
bool answer_proxy_challenge(HINTERNET request) {
  DWORD supported = 0;
  DWORD first = 0;
  DWORD target = 0;
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target) || target != WINHTTP_AUTH_TARGET_PROXY) {
    return false;
  }
  const DWORD scheme = (supported & WINHTTP_AUTH_SCHEME_NEGOTIATE) != 0 ? WINHTTP_AUTH_SCHEME_NEGOTIATE
                       : (supported & WINHTTP_AUTH_SCHEME_NTLM) != 0    ? WINHTTP_AUTH_SCHEME_NTLM
                                                                         : 0;
  return scheme != 0 && WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr, nullptr);
}

// The next piece of the body, at most one block, into exchange.buffer(); 0
// bytes at its end. Asks first for what has arrived, so a piece is handed on
// as it comes instead of once a whole block has.
AsyncRequest::Outcome read_piece(AsyncRequest& exchange, const HttpCancel* cancel, Ticker& ticker, Completion* piece) {
  const auto available = [&] { return WinHttpQueryDataAvailable(exchange.get(), nullptr); };
  const AsyncRequest::Outcome outcome = exchange.run(available, cancel, ticker, piece);
  if (outcome != AsyncRequest::Outcome::completed || piece->bytes == 0) return outcome;
  const DWORD size = std::min(piece->bytes, kBlock);
  const auto read = [&] { return WinHttpReadData(exchange.get(), exchange.buffer(), size, nullptr); };
  return exchange.run(read, cancel, ticker, piece);
}

constexpr DWORD kDrainLimit = 65536;

// The receiver's refusal of a response whose whole body has been read: the
// connection stays good for the next request.
struct RefusedResponse {
  std::exception_ptr refusal;
};

// Reads and drops the rest of a refused response, up to kDrainLimit: true
// when it ended within it. A failure, a cancel or the receiver's tick ends
// the drain and leaves the connection to be dropped.
bool drain(AsyncRequest& exchange, const HttpGet& request, Ticker& ticker) {
  try {
    for (DWORD drained = 0;;) {
      Completion read;
      if (read_piece(exchange, request.cancel, ticker, &read) != AsyncRequest::Outcome::completed) return false;
      if (read.bytes == 0) return true;
      if (read.bytes > kDrainLimit - drained) return false;
      drained += read.bytes;
    }
  } catch (...) {
    return false;
  }
}

HttpFailure perform(const HttpGet& request, Route& route, HttpReceiver& receiver, DWORD* error) {
  if (!route.serves(request)) {
    if (const HttpFailure failure = open_route(request, &route, error); failure != HttpFailure::none) return failure;
  }
  AsyncRequest exchange(route.connection.get(), request);
  // The request's own timeouts: its route may have opened for another's.
  // Wine bounds the wait for the response's headers by
  // WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT only; Windows by the receive
  // timeout as well.
  DWORD headers_wait = request.timeouts.receive_ms;
  if (!exchange.valid() || !set_timeouts(exchange.get(), request.timeouts) ||
      !WinHttpSetOption(exchange.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headers_wait, sizeof headers_wait)) {
    return failed(HttpFailure::setup, error);
  }

  // HTTP/2 when the server selects it in the TLS handshake (plain HTTP stays
  // HTTP/1.1), where the system has it (Windows 10 1607 and later). A system
  // that refuses the option speaks HTTP/1.1, as with a server without
  // HTTP/2; Wine refuses it on a session and takes it on a request without
  // effect.
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  if (!WinHttpSetOption(exchange.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2)) SetLastError(0);
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(exchange.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) {
    return failed(HttpFailure::disable_redirects, error);
  }
  // The logged-on user's credentials may answer a proxy on the Internet too.
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
  if (!WinHttpSetOption(exchange.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon)) {
    return failed(HttpFailure::setup, error);
  }

  std::u16string headers;
  for (const std::string& header : request.headers) {
    std::u16string line;
    utf8_to_utf16(header, &line);
    headers += line + u"\r\n";
  }
  Ticker ticker(receiver);
  Completion completion;
  // Maps a call's outcome onto the stage it belongs to.
  const auto stage = [&](AsyncRequest::Outcome outcome, HttpFailure failure) {
    if (outcome == AsyncRequest::Outcome::cancelled) {
      *error = ERROR_WINHTTP_OPERATION_CANCELLED;
      return HttpFailure::cancelled;
    }
    if (outcome == AsyncRequest::Outcome::failed) {
      *error = winhttp_error(completion.error);
      return failure;
    }
    return HttpFailure::none;
  };

  HttpHead head;
  for (bool answered = false;; answered = true) {
    const auto send = [&] {
      return WinHttpSendRequest(exchange.get(), win32::wide(headers), static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA,
                                0, 0, exchange.context());
    };
    const auto receive = [&] { return WinHttpReceiveResponse(exchange.get(), nullptr); };
    if (const HttpFailure failure = stage(exchange.run(send, request.cancel, ticker, &completion), HttpFailure::request);
        failure != HttpFailure::none) {
      return failure;
    }
    if (const HttpFailure failure = stage(exchange.run(receive, request.cancel, ticker, &completion), HttpFailure::request);
        failure != HttpFailure::none) {
      return failure;
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(exchange.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return failed(HttpFailure::status, error);
    }
    head.status = status;
    // Sent once more with the user's credentials; a second 407 is the answer.
    if (status != HTTP_STATUS_PROXY_AUTH_REQ || answered || !answer_proxy_challenge(exchange.get())) break;
  }
  std::optional<std::string> content_length;
  if (!query_header(exchange.get(), WINHTTP_QUERY_CONTENT_ENCODING, &head.content_encoding) ||
      !query_header(exchange.get(), WINHTTP_QUERY_CONTENT_RANGE, &head.content_range) ||
      !query_header(exchange.get(), WINHTTP_QUERY_CONTENT_LENGTH, &content_length)) {
    head.header_error = GetLastError();
  }
  try {
    receiver.head(head);
  } catch (...) {
    // A refused response's body is read and dropped up to a limit, so that
    // its connection serves the next request: a 404 is how the server says
    // that no newer root exists.
    if (drain(exchange, request, ticker)) throw RefusedResponse{std::current_exception()};
    throw;
  }

  // Wine ends a body that the connection cut short of its Content-Length as
  // if it were complete; Windows (and libcurl) fail the read: 12030.
  const std::optional<std::uint64_t> announced = content_length ? decimal(*content_length) : std::nullopt;
  for (std::uint64_t received = 0;;) {
    if (const HttpFailure failure = stage(read_piece(exchange, request.cancel, ticker, &completion), HttpFailure::read);
        failure != HttpFailure::none) {
      return failure;
    }
    if (completion.bytes == 0) {
      if (!announced || received >= *announced) return HttpFailure::none;
      *error = ERROR_WINHTTP_CONNECTION_ERROR;
      return HttpFailure::read;
    }
    received += completion.bytes;
    receiver.body(exchange.buffer(), completion.bytes);
  }
}

}  // namespace

HttpFailure http_get(const HttpGet& request, HttpReceiver& receiver) {
  DWORD error = 0;
  HttpFailure failure = HttpFailure::setup;
  if (request.cancel != nullptr && request.cancel->cancelled()) {
    SetLastError(ERROR_WINHTTP_OPERATION_CANCELLED);
    return HttpFailure::cancelled;
  }
  Route route = idle_routes().take([&](const Route& idle) { return idle.serves(request); });
  try {
    failure = perform(request, route, receiver, &error);
  } catch (const RefusedResponse& refused) {
    idle_routes().give(std::move(route));
    std::rethrow_exception(refused.refusal);
  }
  // A failed exchange (or a receiver's exception) starts the next one afresh:
  // its route is dropped.
  if (failure != HttpFailure::none) {
    route.forget();
    SetLastError(error);
    return failure;
  }
  idle_routes().give(std::move(route));
  return failure;
}

}  // namespace native_update::platform
