// Modal user interface of the entry and the hand-over.
// Windows: MessageBoxW and GetOpenFileNameW; the texts of the error box and
// the confirmation are also written to a redirected standard error.
// POSIX (terminal): the error box is the title, a line feed and the message on
// standard error; the file dialog asks on the terminal when standard input is
// one and counts as cancelled otherwise; the confirmation writes the title and
// the question to standard error and reads one line: "y", "yes" or "是" are
// Yes, anything else (end of input included) is No.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace native_update::platform {

// An error box with no owner window, the error icon and one OK button.
void show_error_box(const std::u16string& title, const std::u16string& message);

// A message with no owner window, the information icon and one OK button.
// Windows: also written to a redirected standard output. POSIX: the title, a
// line feed and the message on standard output.
void show_information_box(const std::u16string& title, const std::u16string& message);

// A question with no owner window, the question icon and the buttons Yes and
// No; true when the user answers Yes.
bool ask_yes_no(const std::u16string& title, const std::u16string& question);

struct OpenFileRequest {
  std::u16string title;
  std::u16string filter_name;  // e.g. a description of the one pattern below
  std::u16string pattern;      // a single file-name pattern
};

// The open-file dialog: the chosen file must exist; the process's current
// directory is left unchanged. Nothing when the user cancels.
std::optional<std::filesystem::path> choose_existing_file(const OpenFileRequest& request);

}  // namespace native_update::platform
