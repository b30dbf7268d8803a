#include "platform/http.h"

#include <windows.h>
#include <winhttp.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/idle_pool.h"
#include "platform/text.h"
#include "platform/win32/wide.h"

namespace native_update::platform {
namespace {

constexpr DWORD kBlock = 65536;
constexpr DWORD kHeaderBuffer = 1024;  // bytes: 512 UTF-16 characters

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

// Notes the failure's error number while the handles are still open; closing
// them may change the thread's last error.
HttpFailure failed(HttpFailure failure, DWORD* error) {
  *error = GetLastError();
  return failure;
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
  route->session.reset(WinHttpOpen(L"Corvellium-NativeUpdater/0.1", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  HINTERNET session = route->session.get();
  if (!session || !WinHttpSetTimeouts(session, 10000, 10000, 20000, 20000)) return failed(HttpFailure::setup, error);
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

constexpr DWORD kDrainLimit = 65536;

// The receiver's refusal of a response whose whole body has been read: the
// connection stays good for the next request.
struct RefusedResponse {
  std::exception_ptr refusal;
};

HttpFailure perform(const HttpGet& request, Route& route, HttpReceiver& receiver, DWORD* error) {
  if (!route.serves(request)) {
    if (const HttpFailure failure = open_route(request, &route, error); failure != HttpFailure::none) return failure;
  }
  const Handle exchange(WinHttpOpenRequest(route.connection.get(), L"GET", win32::wide(request.target), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           request.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!exchange) return failed(HttpFailure::setup, error);

  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(exchange.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) {
    return failed(HttpFailure::disable_redirects, error);
  }

  std::u16string headers;
  for (const std::string& header : request.headers) {
    std::u16string line;
    utf8_to_utf16(header, &line);
    headers += line + u"\r\n";
  }
  if (!WinHttpSendRequest(exchange.get(), win32::wide(headers), static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0,
                          0, 0) ||
      !WinHttpReceiveResponse(exchange.get(), nullptr)) {
    return failed(HttpFailure::request, error);
  }

  HttpHead head;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(exchange.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failed(HttpFailure::status, error);
  }
  head.status = status;
  if (!query_header(exchange.get(), WINHTTP_QUERY_CONTENT_ENCODING, &head.content_encoding) ||
      !query_header(exchange.get(), WINHTTP_QUERY_CONTENT_RANGE, &head.content_range)) {
    head.header_error = GetLastError();
  }
  std::vector<char> block(kBlock);
  try {
    receiver.head(head);
  } catch (...) {
    // A refused response's body is read and dropped up to a limit, so that
    // its connection serves the next request: a 404 is how the server says
    // that no newer root exists.
    DWORD drained = 0;
    for (;;) {
      DWORD got = 0;
      if (!WinHttpReadData(exchange.get(), block.data(), kBlock, &got) || drained + got > kDrainLimit) throw;
      if (got == 0) throw RefusedResponse{std::current_exception()};
      drained += got;
    }
  }

  for (;;) {
    if (request.cancel != nullptr && request.cancel->cancelled()) {
      SetLastError(ERROR_WINHTTP_OPERATION_CANCELLED);
      return failed(HttpFailure::cancelled, error);
    }
    DWORD got = 0;
    if (!WinHttpReadData(exchange.get(), block.data(), kBlock, &got)) return failed(HttpFailure::read, error);
    if (got == 0) return HttpFailure::none;
    receiver.body(block.data(), got);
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
