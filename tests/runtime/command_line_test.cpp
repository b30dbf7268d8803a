/*
 * Checks the quoting of command line arguments in two ways that share one table. The first tests
 * compare the quoted text with the expected text, character by character. The last one sends the
 * same arguments to a child process and compares what it received, so the quoting is also held
 * against the platform's own splitting rules.
 */
#include "runtime/command_line.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/text.h"
#include "runtime/probe.h"
#include "support/child_actions.h"
#include "support/tool_process.h"

namespace native_update {
namespace {

struct QuoteCase {
  const char* name;
  std::u16string text;
  std::u16string quoted;
};

// Built on the first call and shared by both users. Backslashes are doubled only before a quote,
// be it an inner one or the closing one, and an inner quote gets one more: two backslashes and a
// quote become five backslashes and a quote, while C:\app keeps its single one.
const std::vector<QuoteCase>& quote_cases() {
  static const std::vector<QuoteCase> cases = {
      {"empty", u"", u"\"\""},
      {"plain", u"detector", u"\"detector\""},
      {"blanks", u"a b\tc", u"\"a b\tc\""},
      {"inner backslashes stay", u"C:\\app\\versions", u"\"C:\\app\\versions\""},
      {"final backslash doubled", u"C:\\dir\\", u"\"C:\\dir\\\\\""},
      {"two final backslashes", u"x\\\\", u"\"x\\\\\\\\\""},
      {"quote", u"say \"hi\"", u"\"say \\\"hi\\\"\""},
      {"two backslashes then a quote", u"a\\\\\"b", u"\"a\\\\\\\\\\\"b\""},
      {"Chinese", u"升级 检查", u"\"升级 检查\""},
      {"lone quote", u"\"", u"\"\\\"\""},
  };
  return cases;
}

TEST(QuoteArgument, Table) {
  for (const QuoteCase& row : quote_cases()) {
    EXPECT_EQ(to_utf8(quote_argument(row.text)), to_utf8(row.quoted)) << row.name;
  }
}

// The program is quoted even when it has no blank, and no blank follows it when there are no
// arguments. An empty argument stays visible as a pair of quotes.
TEST(BuildCommandLine, QuotesTheProgramAndEachArgument) {
  EXPECT_EQ(to_utf8(build_command_line(u"C:\\v 1\\gui.exe", {u"", u"a\\"})), "\"C:\\v 1\\gui.exe\" \"\" \"a\\\\\"");
  EXPECT_EQ(to_utf8(build_command_line(u"p", {})), "\"p\"");
}

// The receiver is this test executable started again: the platform's own
// argument splitting must give back every text exactly.
TEST(BuildCommandLine, TheReceiverGetsEveryArgumentBack) {
  // The first arguments select the child's action and are not echoed, so only the table's texts go
  // into the expected array.
  std::vector<std::u16string> arguments;
  for (const std::string& argument : testing::child_action_command("echo-arguments", {})) {
    arguments.push_back(to_utf16(argument));
  }
  nlohmann::json expected = nlohmann::json::array();
  for (const QuoteCase& row : quote_cases()) {
    arguments.push_back(row.text);
    expected.push_back(to_utf8(row.text));
  }
  ProbeRequest request;
  request.program = testing::this_test_executable();
  request.arguments = arguments;
  request.working_directory = request.program.parent_path();
  request.time_limit_ms = 60000;
  const ProbeResult result = run_probe(request);
  // Checked before parsing, so that a failed child shows its output instead of a JSON error.
  ASSERT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_EQ(nlohmann::json::parse(result.output), expected);
}

}  // namespace
}  // namespace native_update
