/*
 * Replaces the proxy settings of the machine or the user and puts the old ones back. The
 * constructor first saves what is there in Saved, then writes the new values; the destructor
 * writes the saved ones. The machine scope goes through WinHTTP's default configuration, the user
 * scope through four registry values that are read and written as type and raw bytes. The settings
 * outlive the process and are shared, so objects of one scope that overlap must end in reverse
 * order.
 */
#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/proxy_settings.h"

namespace native_update::testing {
namespace {

constexpr const wchar_t* kSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* kConnections = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// Widens character by character without decoding, so the text must be ASCII.
std::wstring wide(const std::string& text) { return {text.begin(), text.end()}; }

// A registry value of the user's: its type and bytes, or absent.
struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
};

// Creates the key when the user has none yet, so reading and writing work in a fresh profile. The
// caller must close it.
HKEY open_key(const wchar_t* path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot open the user's Internet settings");
  }
  return key;
}

// Returns nothing when the value is absent or cannot be read; restoring such a result deletes the
// value.
std::optional<Value> read_value(const wchar_t* path, const wchar_t* name) {
  const HKEY key = open_key(path);
  Value value;
  DWORD size = 0;
  std::optional<Value> found;
  // The first query passes no buffer and only learns the size; the second fetches the bytes.
  if (RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size) == ERROR_SUCCESS) {
    value.bytes.resize(size);
    if (RegQueryValueExW(key, name, nullptr, &value.type, value.bytes.data(), &size) == ERROR_SUCCESS) {
      // The second query stores the size it really delivered, which may be smaller than the
      // buffer.
      value.bytes.resize(size);
      found = value;
    }
  }
  RegCloseKey(key);
  return found;
}

// Sets the value, or deletes it when none is given, which is how a value that did not exist before
// is restored.
void write_value(const wchar_t* path, const wchar_t* name, const std::optional<Value>& value) {
  const HKEY key = open_key(path);
  const LSTATUS status = value ? RegSetValueExW(key, name, 0, value->type, value->bytes.data(),
                                                static_cast<DWORD>(value->bytes.size()))
                               : RegDeleteValueW(key, name);
  // Closed before the status is examined, so that the throw below does not leak the key.
  RegCloseKey(key);
  // Deleting a value that is already gone counts as success.
  if (status != ERROR_SUCCESS && !(status == ERROR_FILE_NOT_FOUND && !value)) {
    throw std::runtime_error("cannot change the user's Internet settings");
  }
}

Value text_value(const std::string& text) {
  const std::wstring characters = wide(text);
  const auto* bytes = reinterpret_cast<const BYTE*>(characters.c_str());
  // REG_SZ data includes the terminating null: "a:80" has 4 characters and becomes (4 + 1) * 2 =
  // 10 bytes.
  return {REG_SZ, std::vector<BYTE>(bytes, bytes + (characters.size() + 1) * sizeof(wchar_t))};
}

Value number_value(DWORD number) {
  const auto* bytes = reinterpret_cast<const BYTE*>(&number);
  return {REG_DWORD, std::vector<BYTE>(bytes, bytes + sizeof number)};
}

// Writes the lowest byte first, whatever the host's order: 0x46 becomes 46 00 00 00.
void append_number(std::vector<BYTE>* out, std::uint32_t number) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<BYTE>(number >> shift));
}

// The length comes first, in bytes, and no terminator follows: "a:80" becomes 04 00 00 00 and its
// four characters.
void append_text(std::vector<BYTE>* out, const std::string& text) {
  append_number(out, static_cast<std::uint32_t>(text.size()));
  out->insert(out->end(), text.begin(), text.end());
}

// DefaultConnectionSettings as Internet Options saves it: a version (0x46),
// a change counter, the connection's flags (direct, and a named proxy), the
// proxy, the bypass list, an empty auto-config URL, and no results of an
// earlier auto-detection.
Value connection_settings(const std::string& proxy, const std::string& bypass) {
  constexpr std::uint32_t kDirect = 1;
  constexpr std::uint32_t kNamedProxy = 2;
  constexpr std::size_t kNoDetectionResults = 32;
  // For the proxy "a:80" and no bypass list this comes to 60 bytes: 12 for the three numbers, 8
  // for the proxy, 4 each for the two empty texts, and 32 zeros.
  std::vector<BYTE> bytes;
  append_number(&bytes, 0x46);
  append_number(&bytes, 1);
  append_number(&bytes, kDirect | kNamedProxy);
  append_text(&bytes, proxy);
  append_text(&bytes, bypass);
  append_text(&bytes, "");
  bytes.resize(bytes.size() + kNoDetectionResults, 0);
  return {REG_BINARY, bytes};
}

// The machine's WinHTTP setting, with the strings it owns.
struct MachineProxy {
  DWORD access = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::wstring proxy;
  std::wstring bypass;
};

MachineProxy read_machine_proxy() {
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetDefaultProxyConfiguration(&info)) throw std::runtime_error("cannot read the machine's proxy");
  // Copies the strings, either of which may be null, because WinHTTP allocated them and they are
  // freed right below.
  MachineProxy saved{info.dwAccessType, info.lpszProxy ? info.lpszProxy : L"", info.lpszProxyBypass ? info.lpszProxyBypass : L""};
  if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
  return saved;
}

// Taken by value because WINHTTP_PROXY_INFO wants pointers to writable characters; the copy lives
// until the call is over. Empty strings are passed as null.
void write_machine_proxy(MachineProxy setting) {
  WINHTTP_PROXY_INFO info{setting.access, setting.proxy.empty() ? nullptr : setting.proxy.data(),
                          setting.bypass.empty() ? nullptr : setting.bypass.data()};
  if (!WinHttpSetDefaultProxyConfiguration(&info)) throw std::runtime_error("cannot set the machine's proxy");
}

}  // namespace

// What was there before the change. Only the members that belong to the scope are filled in and
// restored.
struct ProxySettings::Saved {
  ProxyScope scope;
  MachineProxy machine;
  std::optional<Value> connection;
  std::optional<Value> enable;
  std::optional<Value> server;
  std::optional<Value> override_list;

  void restore() const {
    if (scope == ProxyScope::machine) {
      write_machine_proxy(machine);
      return;
    }
    write_value(kConnections, L"DefaultConnectionSettings", connection);
    write_value(kSettings, L"ProxyEnable", enable);
    write_value(kSettings, L"ProxyServer", server);
    write_value(kSettings, L"ProxyOverride", override_list);
  }
};

ProxySettings::ProxySettings(ProxyScope scope, const std::string& proxy, const std::string& bypass)
    : saved_(std::make_unique<Saved>()) {
  saved_->scope = scope;
  if (scope == ProxyScope::machine) {
    // Read before anything is written: if this throws, the machine's setting is untouched.
    saved_->machine = read_machine_proxy();
    write_machine_proxy({WINHTTP_ACCESS_TYPE_NAMED_PROXY, wide(proxy), wide(bypass)});
    return;
  }
  saved_->connection = read_value(kConnections, L"DefaultConnectionSettings");
  saved_->enable = read_value(kSettings, L"ProxyEnable");
  saved_->server = read_value(kSettings, L"ProxyServer");
  saved_->override_list = read_value(kSettings, L"ProxyOverride");
  // The destructor does not run for an object whose constructor throws, so a failure halfway
  // through the four writes is undone here.
  try {
    write_value(kConnections, L"DefaultConnectionSettings", connection_settings(proxy, bypass));
    write_value(kSettings, L"ProxyEnable", number_value(1));
    write_value(kSettings, L"ProxyServer", text_value(proxy));
    // Without a bypass list the value is deleted, so that one left from the user's earlier
    // settings does not stay in force.
    write_value(kSettings, L"ProxyOverride", bypass.empty() ? std::nullopt : std::optional<Value>(text_value(bypass)));
  } catch (...) {
    saved_->restore();
    throw;
  }
}

ProxySettings::~ProxySettings() {
  try {
    saved_->restore();
  } catch (const std::exception&) {
    // Nothing better to do in a destructor; the next test's settings are its own.
  }
}

bool ProxySettings::supported() { return true; }

bool ProxySettings::system_applies_user_settings() {
  // Only Wine's ntdll exports wine_get_version, so its absence means real Windows.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

}  // namespace native_update::testing
