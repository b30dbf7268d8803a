// UTF-8 <-> UTF-16 conversion. Windows: MultiByteToWideChar /
// WideCharToMultiByte with CP_UTF8. POSIX: a decoder with the same rules.
// Upper-casing by the platform's simple (one to one) Unicode case mapping.
#pragma once

#include <string>
#include <string_view>

namespace native_update::platform {

// Strict: any ill-formed sequence (overlong forms, surrogates encoded in UTF-8,
// values above U+10FFFF, truncated sequences) fails and leaves `out` unspecified.
// With `replace_invalid` each ill-formed sequence becomes U+FFFD instead.
bool utf8_to_utf16(std::string_view text, std::u16string* out, bool replace_invalid = false);
// Strict: an unpaired surrogate fails.
bool utf16_to_utf8(std::u16string_view text, std::string* out);

// `text` with every character replaced by its simple upper-case mapping; the
// length never changes (so "ß" stays "ß"). Windows: CharUpperBuffW. POSIX:
// towupper_l with a C.UTF-8 locale object, one code point at a time, a
// surrogate pair taken as one code point; fails (2) when that locale is
// missing.
bool upper_case(std::u16string_view text, std::u16string* out);

}  // namespace native_update::platform
