/*
 * Parses JSON text strictly and compares its canonical form byte for byte, since signatures are
 * made over exactly these bytes. It also checks that floating point is refused at any depth and
 * that a large document passes.
 */
#include "signing/canonical_json.h"

#include <gtest/gtest.h>

#include "foundation/state_files.h"
#include "support/failure.h"

namespace native_update {
namespace {

std::string canonical(std::string_view source) { return canonical_json(parse_json_strict(source, kJsonLimit)); }

// Keys sort by byte value, so "B" (0x42) comes before "a" (0x61). Only the quote and the backslash
// are escaped; line breaks and other control characters are written raw.
TEST(CanonicalJson, WritesTheSignedByteForm) {
  const struct {
    const char* source;
    std::string expected;
  } cases[] = {
      {R"( { "b" : 1 , "a" : [ true , null , -5 ] } )", R"({"a":[true,null,-5],"b":1})"},
      {R"({"a":1,"B":2,"ab":3})", R"({"B":2,"a":1,"ab":3})"},
      {R"(["x\"y", "a\\b"])", "[\"x\\\"y\",\"a\\\\b\"]"},
      {R"(["line\nbreak\t\u0001", "\u00e9", "\u007f"])", "[\"line\nbreak\t\x01\",\"\xC3\xA9\",\"\x7F\"]"},
      {R"({"\u0061":"plain"})", R"({"a":"plain"})"},
      {R"([0, -0, 18446744073709551615, -9223372036854775808, 2])", "[0,0,18446744073709551615,-9223372036854775808,2]"},
      {R"({"e":{},"f":[]})", R"({"e":{},"f":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.source), c.expected) << c.source;
}

// The notation decides, not the value: 2.0 and 1e3 are whole numbers and still refused, while the
// integer -0 above becomes 0.
TEST(CanonicalJson, RefusesFloatingPointAnywhere) {
  for (const char* source : {"1.5", "2.0", "1e3", R"({"a":[[{"b":[1,2.0]}]]})", "-0.0"}) {
    EXPECT_EQ(testing::failure_of([&] { canonical(source); }),
              "Floating point values are not supported by TUF canonical JSON")
        << source;
  }
}

TEST(CanonicalJson, LargeManifestInOnePass) {
  nlohmann::json files = nlohmann::json::array();
  for (int i = 0; i < 20000; ++i) {
    files.push_back({{"path", "bin/file" + std::to_string(i) + ".dll"}, {"size", i}, {"sha256", std::string(64, 'a')}});
  }
  const std::string form = canonical_json({{"files", files}});
  EXPECT_EQ(form.substr(0, 20), R"({"files":[{"path":"b)");
  EXPECT_GT(form.size(), 20000u * 100);
}

}  // namespace
}  // namespace native_update
