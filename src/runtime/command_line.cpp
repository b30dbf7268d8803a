/*
 * Quotes a program and its arguments and joins them into one command line.
 */
#include "runtime/command_line.h"

namespace native_update {

// Backslashes are only counted until the next character shows whether they need doubling.
std::u16string quote_argument(std::u16string_view text) {
  std::u16string quoted = u"\"";
  std::size_t backslashes = 0;
  for (const char16_t c : text) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      // One backslash before a quote becomes three: two stand for itself, the third escapes the
      // quote.
      quoted.append(2 * backslashes + 1, u'\\');
    } else {
      quoted.append(backslashes, u'\\');
    }
    quoted.push_back(c);
    backslashes = 0;
  }
  quoted.append(2 * backslashes, u'\\');
  quoted.push_back(u'"');
  return quoted;
}

std::u16string build_command_line(const std::filesystem::path& program, const std::vector<std::u16string>& arguments) {
  std::u16string line = quote_argument(program.u16string());
  for (const std::u16string& argument : arguments) {
    line.push_back(u' ');
    line += quote_argument(argument);
  }
  return line;
}

}  // namespace native_update
