/*
 * Converts between UTF-8 and UTF-16 and upper-cases UTF-16, one code point at a time. For UTF-8
 * input, decode_one checks and decodes a sequence and append_utf16 writes the result as one or two
 * units; upper_case shares append_utf16, while utf16_to_utf8 encodes its bytes itself. Each
 * conversion clears the output and then appends to it, so one that fails midway leaves the part
 * done so far.
 */
#include "platform/text.h"

#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <cstdint>

#include "platform/posix/posix_error.h"

namespace native_update::platform {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Decodes one well-formed UTF-8 sequence at text[i] (Unicode table 3-7) and
// returns its length, or 0 when the bytes there are ill-formed.
std::size_t decode_one(std::string_view text, std::size_t i, char32_t* code_point) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[i + k]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  std::size_t length;
  // These bounds apply to the second byte alone. Some leads narrow them below; later bytes need
  // only be continuation bytes.
  std::uint8_t low = 0x80, high = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // A second byte below A0 would encode a value under 0x800, which fits in two bytes.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // A second byte below 90 would encode a value under 0x10000, which fits in three bytes.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the later bytes are read. The subtraction cannot wrap, because the caller
  // passes an `i` below the size.
  if (text.size() - i < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  // Keeps the payload bits of the lead. For E2 82 AC the mask is 0x0F, so the value goes 0x2,
  // 0x82, 0x20AC.
  char32_t value = lead & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) {
    if (k > 1 && (byte(k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(k) & 0x3F);
  }
  *code_point = value;
  return length;
}

// A surrogate value passes through as a single unit, which upper_case relies on for lone
// surrogates.
void append_utf16(char32_t code_point, std::u16string* out) {
  if (code_point < 0x10000) {
    out->push_back(static_cast<char16_t>(code_point));
  } else {
    // 0x1F600 becomes 0xF600 here; its upper ten bits 0x3D give D83D and its lower ten 0x200 give
    // DE00.
    code_point -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
  }
}

// Made once and never freed: towupper_l only reads it.
locale_t c_utf8_locale() {
  // A failure is remembered too: if the locale cannot be made the first time, every later call
  // gets the same null.
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

bool upper_case(std::u16string_view text, std::u16string* out) {
  const locale_t locale = c_utf8_locale();
  if (locale == static_cast<locale_t>(nullptr)) return posix::fail(ENOENT);
  out->clear();
  out->reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // `++i` steps over the low half, so the pair is taken once.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    // A lone surrogate is no character and keeps its value.
    const bool character = c < 0xD800 || c > 0xDFFF;
    append_utf16(character ? static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), locale)) : c, out);
  }
  return true;
}

bool utf8_to_utf16(std::string_view text, std::u16string* out, bool replace_invalid) {
  out->clear();
  out->reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t code_point = 0;
    const std::size_t length = decode_one(text, i, &code_point);
    if (length == 0) {
      if (!replace_invalid) return false;
      out->push_back(kReplacement);
      // Moving on by one byte lets a good character right after the bad byte survive: E2 41 gives
      // U+FFFD and then "A".
      ++i;
      continue;
    }
    append_utf16(code_point, out);
    i += length;
  }
  return true;
}

bool utf16_to_utf8(std::u16string_view text, std::string* out) {
  out->clear();
  // Three bytes per unit is the upper bound, since a four-byte sequence comes from two units.
  out->reserve(text.size() * 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDFFF) {
      // Fails on a low half that comes first and on a high half without a low half after it. The
      // end test must precede the reads of `text[i + 1]`.
      if (c > 0xDBFF || i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

}  // namespace native_update::platform
