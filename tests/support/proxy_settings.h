// Proxy settings of this machine or of its user, where the system keeps them,
// set for the life of the object and restored after. One source per platform
// (proxy_settings_win32.cpp, _posix.cpp).
//
// Windows (under Wine, in the test's prefix):
// - machine: the WinHTTP setting (netsh winhttp), through
//   WinHttpSetDefaultProxyConfiguration;
// - user: the current user's Internet settings, as Internet Options saves
//   them: Connections\DefaultConnectionSettings, which WinHTTP reads, and
//   ProxyEnable, ProxyServer and ProxyOverride, their older form.
// POSIX: neither exists (the proxy comes from the environment); supported()
// is false and the object changes nothing.
#pragma once

#include <memory>
#include <string>

namespace native_update::testing {

enum class ProxyScope { machine, user };

class ProxySettings {
 public:
  // A named proxy, "host:port", for every scheme; `bypass` lists the hosts
  // reached directly, ";" between them, or is empty.
  ProxySettings(ProxyScope scope, const std::string& proxy, const std::string& bypass);
  ~ProxySettings();
  ProxySettings(const ProxySettings&) = delete;
  ProxySettings& operator=(const ProxySettings&) = delete;

  static bool supported();
  // Whether the system applies the user's settings to a session that asks
  // it to (WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY); Wine accepts such a session
  // and goes direct.
  static bool system_applies_user_settings();

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace native_update::testing
