/*
 * Pins the strict conversions between UTF-8 and UTF-16 and the lossy one. Well-formed text must
 * survive both directions, ill-formed input must fail with one fixed message per encoding, and the
 * lossy conversion must go on past a bad byte.
 */
#include "foundation/text.h"

#include <gtest/gtest.h>

#include "support/failure.h"

namespace native_update {
namespace {

TEST(Utf, RoundTripsWellFormedText) {
  const struct {
    const char* name;
    // Held as std::string, since the embedded NUL case needs its explicit length of 3; built from
    // the bare literal it would end after "a".
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"empty", "", u""},
      {"ascii", "state/install.json", u"state/install.json"},
      {"two bytes", "\xC3\xA9", u"\u00E9"},
      {"three bytes", "\xE4\xB8\xAD", u"\u4E2D"},
      {"surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf16(c.utf8), c.utf16) << c.name;
    EXPECT_EQ(to_utf8(c.utf16), c.utf8) << c.name;
  }
}

TEST(Utf, RefusesIllFormedUtf8) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"bad continuation", "\xC3\x28"},        {"lone continuation", "\x80"},
      {"overlong slash", "\xC0\xAF"},          {"overlong three bytes", "\xE0\x80\xAF"},
      {"encoded surrogate", "\xED\xA0\x80"},   {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"truncated", "a\xE4\xB8"},              {"invalid lead", "\xFE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::failure_of([&] { to_utf16(c.bytes); }), "Invalid UTF-8") << c.name;
  }
}

TEST(Utf, RefusesUnpairedSurrogates) {
  for (const std::u16string& text : {std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xDC00)),
                                     std::u16string{char16_t(0xDC00), char16_t(0xD800)},
                                     std::u16string{u'a', char16_t(0xD83D), u'b'}}) {
    EXPECT_EQ(testing::failure_of([&] { to_utf8(text); }), "Invalid UTF-16");
  }
}

TEST(Utf, LossyConversionReplacesOnlyTheBadBytes) {
  // C3 opens a two-byte sequence, but "(" (0x28) is no continuation byte. So C3 alone becomes
  // U+FFFD, "(" is kept, and E4 B8 AD still decodes to U+4E2D.
  EXPECT_EQ(to_utf16_lossy("a\xC3(b\xE4\xB8\xAD"), u"a\uFFFD(b\u4E2D");
}

}  // namespace
}  // namespace native_update
