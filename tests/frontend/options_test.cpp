/*
 * Checks how parse_repair_options turns a list of arguments into a request, a root and an HTTP
 * flag, and what text it fails with when it refuses the list. Both tests run a table through the
 * parser. The refusal test expects the output of repair_usage inside the failure text, then checks
 * that usage by itself, so a wording change there shows up only in the checks at its end.
 */
#include "frontend/options.h"

#include <gtest/gtest.h>

#include "support/failure.h"

namespace native_update {
namespace {

constexpr const char* kProgram = "CorvelliumRepair.exe";

// A help or version request drops the options before it: `--root a --version` is expected to give
// no root, and `--allow-local-http /?` leaves HTTP off.
TEST(RepairOptions, ParsesExactWholeArguments) {
  const struct {
    const char* name;
    std::vector<std::u16string> arguments;
    std::optional<std::u16string> root;
    bool allow_local_http;
    // The default lets a row stop after its fourth value; only the help and version rows name a
    // request.
    RepairRequest request = RepairRequest::repair;
  } cases[] = {
      {"none", {}, std::nullopt, false},
      {"root", {u"--root", u"C:\\A B"}, u"C:\\A B", false},
      {"later root wins", {u"--root", u"a", u"--allow-local-http", u"--root", u"b"}, u"b", true},
      {"empty root is none", {u"--root", u""}, std::nullopt, false},
      {"empty root clears an earlier one", {u"--root", u"a", u"--root", u""}, std::nullopt, false},
      {"help", {u"--help"}, std::nullopt, false, RepairRequest::usage},
      {"help the Windows way, after an option", {u"--allow-local-http", u"/?"}, std::nullopt, false,
       RepairRequest::usage},
      {"help before what would be refused", {u"--help", u"--frobnicate"}, std::nullopt, false, RepairRequest::usage},
      {"version", {u"--root", u"a", u"--version"}, std::nullopt, false, RepairRequest::version},
  };
  for (const auto& c : cases) {
    const RepairOptions options = parse_repair_options(c.arguments, kProgram);
    EXPECT_EQ(options.request, c.request) << c.name;
    EXPECT_EQ(options.root.has_value(), c.root.has_value()) << c.name;
    // A mismatch in presence was already reported without ending the test, and dereferencing an
    // empty optional would be undefined.
    if (c.root && options.root) {
      EXPECT_EQ(options.root->u16string(), *c.root) << c.name;
    }
    EXPECT_EQ(options.allow_local_http, c.allow_local_http) << c.name;
  }
}

// The refusal's first line stays as it was; the argument and the usage follow.
TEST(RepairOptions, RefusesEverythingElseNamingTheArgument) {
  // Parsing stops at the first argument that does not fit: `--ROOT x` names --ROOT and not x, and
  // `--root a /help` passes over the valid pair to name /help.
  const struct {
    std::vector<std::u16string> arguments;
    std::string named;
  } cases[] = {
      {{u"--ROOT", u"x"}, "Option not understood: --ROOT"},
      {{u"--root=x"}, "Option not understood: --root=x"},
      {{u"-root", u"x"}, "Option not understood: -root"},
      {{u"--root"}, "Option needs a directory after it: --root"},
      {{u"--allow-local-http", u"--root"}, "Option needs a directory after it: --root"},
      {{u"x"}, "Option not understood: x"},
      {{u"--allow-local"}, "Option not understood: --allow-local"},
      {{u"-h"}, "Option not understood: -h"},
      {{u"--root", u"a", u"/help"}, "Option not understood: /help"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::failure_of([&] { parse_repair_options(c.arguments, kProgram); }),
              "Unknown repair option\n" + c.named + "\n" + repair_usage(kProgram))
        << c.named;
  }
  const std::string usage = repair_usage(kProgram);
  EXPECT_EQ(usage.substr(0, usage.find('\n')), "用法：CorvelliumRepair.exe [--root 安装目录] [--allow-local-http]");
  for (const char* option : {"--root", "--allow-local-http", "--help, /?", "--version"}) {
    // The line break and two spaces before the name tie the match to an option's own line; the
    // `[--root` in the first line cannot satisfy it.
    EXPECT_NE(usage.find("\n  " + std::string(option) + " "), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace native_update
