/*
 * Converts between UTF-8 and UTF-16 and upper-cases UTF-16 through Win32 calls. Both conversions
 * first ask for the length, size the output to it and then convert, so the result holds exactly
 * the converted text without a terminating NUL. Each function handles empty text itself, since the
 * conversion calls report a zero length as an error.
 */
#include "platform/text.h"

#include <windows.h>

#include <climits>

namespace native_update::platform {

bool utf8_to_utf16(std::string_view text, std::u16string* out, bool replace_invalid) {
  out->clear();
  if (text.empty()) return true;
  if (text.size() > INT_MAX) return false;
  // Without the flag, malformed bytes become U+FFFD; with it the call returns 0 and the function
  // fails.
  const DWORD flags = replace_invalid ? 0 : MB_ERR_INVALID_CHARS;
  const int length = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_UTF8, flags, text.data(), length, nullptr, 0);
  if (needed <= 0) return false;
  out->resize(static_cast<std::size_t>(needed));
  return MultiByteToWideChar(CP_UTF8, flags, text.data(), length, reinterpret_cast<wchar_t*>(out->data()),
                             needed) == needed;
}

bool utf16_to_utf8(std::u16string_view text, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  if (text.size() > INT_MAX) return false;
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int length = static_cast<int>(text.size());
  // WC_ERR_INVALID_CHARS makes an unpaired surrogate a failure instead of a silent U+FFFD.
  const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return false;
  out->resize(static_cast<std::size_t>(needed));
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, length, out->data(), needed, nullptr, nullptr) ==
         needed;
}

bool upper_case(std::u16string_view text, std::u16string* out) {
  *out = text;
  if (text.empty()) return true;
  if (text.size() > MAXDWORD) {
    // Callers such as upper() in environment_block.cpp report a failure as a Windows error, so
    // this exit must set one as well.
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const auto length = static_cast<DWORD>(out->size());
  return CharUpperBuffW(reinterpret_cast<wchar_t*>(out->data()), length) == length;
}

}  // namespace native_update::platform
