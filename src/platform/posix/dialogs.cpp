/*
 * Holds the user dialogs on the terminal: messages and prompts are printed as text, and answers
 * are read from standard input a line at a time. When no answer can be had, a question counts as
 * declined and a file choice as none.
 */
#include "platform/dialogs.h"

#include <unistd.h>

#include <iostream>
#include <string>

namespace native_update::platform {
namespace fs = std::filesystem;
namespace {

std::string utf8(const std::u16string& text) { return fs::path(text).string(); }

}  // namespace

void show_error_box(const std::u16string& title, const std::u16string& message) {
  std::cerr << utf8(title) << '\n' << utf8(message) << std::endl;
}

void show_information_box(const std::u16string& title, const std::u16string& message) {
  std::cout << utf8(title) << '\n' << utf8(message) << std::endl;
}

bool ask_yes_no(const std::u16string& title, const std::u16string& question) {
  std::cerr << utf8(title) << '\n' << utf8(question) << " [y/N] " << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) {
    std::cerr << std::endl;
    return false;
  }
  // The match is exact: "Y", or "yes" with a trailing space, counts as no.
  return line == "y" || line == "yes" || line == "是";
}

std::optional<fs::path> choose_existing_file(const OpenFileRequest& request) {
  // Without a terminal on standard input the prompt is skipped and no piped input is consumed.
  if (!::isatty(STDIN_FILENO)) return std::nullopt;
  for (;;) {
    std::cerr << utf8(request.title) << " [" << utf8(request.filter_name) << ": "
              << utf8(request.pattern) << "]\n> " << std::flush;
    std::string line;
    if (!std::getline(std::cin, line) || line.empty()) return std::nullopt;
    std::error_code error;
    const fs::path chosen = fs::absolute(line, error);
    // A directory, a missing file or a failed lookup leads to another prompt; an empty line or the
    // end of input leaves the loop.
    if (!error && fs::is_regular_file(chosen, error)) return chosen;
    std::cerr << line << ": no such file\n";
  }
}

}  // namespace native_update::platform
