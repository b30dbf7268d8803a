#include "frontend/options.h"

#include <gtest/gtest.h>

#include "support/failure.h"

namespace native_update {
namespace {

TEST(RepairOptions, ParsesExactWholeArguments) {
  const struct {
    const char* name;
    std::vector<std::u16string> arguments;
    std::optional<std::u16string> root;
    bool allow_local_http;
  } cases[] = {
      {"none", {}, std::nullopt, false},
      {"root", {u"--root", u"C:\\A B"}, u"C:\\A B", false},
      {"later root wins", {u"--root", u"a", u"--allow-local-http", u"--root", u"b"}, u"b", true},
      {"empty root is none", {u"--root", u""}, std::nullopt, false},
      {"empty root clears an earlier one", {u"--root", u"a", u"--root", u""}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const RepairOptions options = parse_repair_options(c.arguments);
    EXPECT_EQ(options.root.has_value(), c.root.has_value()) << c.name;
    if (c.root && options.root) {
      EXPECT_EQ(options.root->u16string(), *c.root) << c.name;
    }
    EXPECT_EQ(options.allow_local_http, c.allow_local_http) << c.name;
  }
}

TEST(RepairOptions, RefusesEverythingElse) {
  const std::vector<std::vector<std::u16string>> cases = {
      {u"--ROOT", u"x"}, {u"--root=x"}, {u"-root", u"x"}, {u"--root"},
      {u"--allow-local-http", u"--root"}, {u"x"}, {u"--allow-local"},
  };
  for (const auto& arguments : cases) {
    EXPECT_EQ(testing::failure_of([&] { parse_repair_options(arguments); }), "Unknown repair option");
  }
}

}  // namespace
}  // namespace native_update
