/*
 * Checks the small parsers that metadata handling depends on: expiry times, hexadecimal of a fixed
 * length and release identifiers. Parsers that refuse by throwing run inside failure_of, which
 * gives the error text, or an empty string when nothing is thrown, so accepted and refused inputs
 * are compared the same way.
 */
#include "signing/metadata_fields.h"

#include <gtest/gtest.h>

#include "foundation/identifiers.h"
#include "support/failure.h"

namespace native_update {
namespace {
using testing::failure_of;

constexpr std::int64_t k2030 = 1893456000;  // 2030-01-01T00:00:00Z

TEST(MetadataExpiry, AcceptsOnlyRealUtcTimesFrom1970To3000) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"2030-01-01T00:00:00Z", true},   {"2024-02-29T00:00:00Z", true},  {"1970-01-01T00:00:00Z", true},
      {"3000-12-31T23:59:59Z", true},   {"2030-1-01T00:00:00Z", false},  {"2030-01-01 00:00:00Z", false},
      {"2030-01-01T00:00:00+00:00", false}, {"2030-01-01T00:00:00.5Z", false}, {"2030-01-01T00:00:00z", false},
      {"2023-02-29T00:00:00Z", false},  {"2024-04-31T12:00:00Z", false}, {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T23:59:60Z", false},  {"2024-13-01T00:00:00Z", false}, {"2024-00-10T00:00:00Z", false},
      {"1969-12-31T23:59:59Z", false},  {"3001-01-01T00:00:00Z", false}, {"0000-01-01T00:00:00Z", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The returned flag is ignored, because this table is about parsing: with the clock at 0 the
    // 1970 entry already counts as expired, yet it must not throw.
    EXPECT_EQ(failure_of([&] { metadata_expired(c.text, 0); }), c.valid ? "" : "Invalid metadata expiry") << c.text;
  }
}

TEST(MetadataExpiry, ExpiredFromTheExpirySecondOn) {
  EXPECT_FALSE(metadata_expired("2030-01-01T00:00:00Z", k2030 - 1));
  EXPECT_TRUE(metadata_expired("2030-01-01T00:00:00Z", k2030));
  EXPECT_TRUE(metadata_expired("2030-01-01T00:00:00Z", k2030 + 1));
  // Without a second argument the current time is used, so these dates lie centuries ahead and
  // decades back to keep the results stable.
  EXPECT_FALSE(metadata_expired("2999-01-01T00:00:00Z"));
  EXPECT_TRUE(metadata_expired("2001-01-01T00:00:00Z"));
}

TEST(DecodeHexExact, ChecksLengthBeforeDigits) {
  // The explicit length 4 matters: built from the bare literal, the expected string would end at
  // its leading zero byte and be empty.
  EXPECT_EQ(decode_hex_exact("00ffAb7F", 4), std::string("\x00\xff\xab\x7f", 4));
  EXPECT_EQ(failure_of([] { decode_hex_exact(std::string(63, 'a'), 32); }), "Invalid signature/key/hash length");
  // Wrong in both ways, 65 characters and no hexadecimal digit, so the length message proves which
  // check runs first. The next two inputs have exactly 64 characters and therefore reach the digit
  // check.
  EXPECT_EQ(failure_of([] { decode_hex_exact(std::string(65, 'g'), 32); }), "Invalid signature/key/hash length");
  EXPECT_EQ(failure_of([] { decode_hex_exact(std::string(63, 'a') + "g", 32); }), "Invalid hexadecimal value");
  EXPECT_EQ(failure_of([] { decode_hex_exact(std::string(62, 'a') + " a", 32); }), "Invalid hexadecimal value");
}

TEST(ReleaseIdentifier, FollowsThePattern) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"r1", true},   {"2024-06_stable", true}, {std::string(96, 'a'), true}, {std::string(97, 'a'), false},
      {"", false},    {"-r1", false},           {"_r1", false},               {"r.1", false},
      {"r 1", false}, {"r\xC3\xA9", false},     {std::string("r\0", 2), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_release_identifier(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace native_update
