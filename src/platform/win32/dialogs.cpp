/*
 * Shows message boxes and a file picker with the standard Windows dialogs. Each message box first
 * copies its title and text to a standard handle: errors and questions to standard error,
 * information to standard output. The copy comes first because MessageBoxW blocks until the user
 * has answered.
 */
#include "platform/dialogs.h"

#include <windows.h>
#include <commdlg.h>

#include <string>

#include "platform/text.h"
#include "platform/win32/wide.h"

namespace native_update::platform {
namespace fs = std::filesystem;
using win32::wide;

namespace {

// Counted in characters, not bytes, as `nMaxFile` expects.
constexpr DWORD kFileNameBuffer = 32768;

// A caller that started the tool with a redirected standard handle (a
// script, the tests) also gets the text there; a started-from-Explorer GUI
// process has no such handle.
void copy_to_standard_handle(DWORD which, const std::u16string& title, const std::u16string& message) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  std::string text;
  // Ill-formed UTF-16 is not copied; the box is still shown.
  if (!utf16_to_utf8(title + u"\n" + message + u"\n", &text)) return;
  DWORD written = 0;
  WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void copy_to_standard_error(const std::u16string& title, const std::u16string& message) {
  copy_to_standard_handle(STD_ERROR_HANDLE, title, message);
}

}  // namespace

void show_error_box(const std::u16string& title, const std::u16string& message) {
  copy_to_standard_error(title, message);
  MessageBoxW(nullptr, wide(message), wide(title), MB_OK | MB_ICONERROR);
}

void show_information_box(const std::u16string& title, const std::u16string& message) {
  copy_to_standard_handle(STD_OUTPUT_HANDLE, title, message);
  MessageBoxW(nullptr, wide(message), wide(title), MB_OK | MB_ICONINFORMATION);
}

bool ask_yes_no(const std::u16string& title, const std::u16string& question) {
  copy_to_standard_error(title, question);
  // Any other result counts as no, including the 0 returned when the box cannot be shown.
  return MessageBoxW(nullptr, wide(question), wide(title), MB_YESNO | MB_ICONQUESTION) == IDYES;
}

std::optional<fs::path> choose_existing_file(const OpenFileRequest& request) {
  // The dialog wants name, NUL, pattern, NUL and one more NUL at the end; the string's own
  // terminator supplies that last one.
  std::u16string filter = request.filter_name;
  filter.push_back(u'\0');
  filter += request.pattern;
  filter.push_back(u'\0');
  std::wstring file(kFileNameBuffer, L'\0');
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = nullptr;
  dialog.lpstrFilter = wide(filter);
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = kFileNameBuffer;
  dialog.lpstrTitle = wide(request.title);
  dialog.Flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR;
  // Cancelling and a dialog error both give nothing.
  if (!GetOpenFileNameW(&dialog)) return std::nullopt;
  // The buffer keeps its full length, so it is cut at the first NUL; otherwise the path would
  // carry the unused rest.
  file.resize(file.find(L'\0'));
  return fs::path(file);
}

}  // namespace native_update::platform
