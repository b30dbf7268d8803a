/*
 * Runs programs through the system's shell, from one command line quoted and redirected for either
 * cmd.exe or a POSIX shell. run_program waits for the end and passes input and output through
 * temporary files, while start_program leaves the program in the background. windows_paths()
 * selects the form.
 */
#include "support/tool_process.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/process.h"
#include "support/platform_forms.h"
#include "support/temporary_directory.h"

#if __has_include(<sys/wait.h>)
#include <sys/wait.h>
#endif

namespace native_update::testing {
namespace fs = std::filesystem;
namespace {

std::string quoted(const std::string& argument) {
  if (windows_paths()) return "\"" + argument + "\"";
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (const char c : argument) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int exit_code_of(int status) {
#ifdef WEXITSTATUS
  // A POSIX wait status packs the exit code with other bits; anything but a normal exit gives -1.
  if (!windows_paths()) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  return status;
}

std::string command_line(const fs::path& program, const std::vector<std::string>& arguments) {
  std::string command = quoted(program.string());
  for (const std::string& argument : arguments) command += " " + quoted(argument);
  return command;
}

}  // namespace

ProcessResult run_program(const fs::path& program, const std::vector<std::string>& arguments,
                          const std::string& input) {
  TemporaryDirectory capture;
  const fs::path in = capture.path() / "in.txt";
  const fs::path out = capture.path() / "out.txt";
  const fs::path err = capture.path() / "err.txt";
  // Written even when `input` is empty, so the program meets end of file instead of the test's own
  // standard input.
  write_file(in, input);
  std::string command = command_line(program, arguments) + " <" + quoted(in.string()) + " >" + quoted(out.string()) +
                        " 2>" + quoted(err.string());
  // cmd.exe strips one pair of outer quotes from the whole line.
  if (windows_paths()) command = "\"" + command + "\"";
  ProcessResult result;
  result.exit_code = exit_code_of(std::system(command.c_str()));
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

void start_program(const fs::path& program, const std::vector<std::string>& arguments) {
  const std::string null = windows_paths() ? "NUL" : "/dev/null";
  const std::string redirections = " <" + null + " >" + null + " 2>&1";
  // `start` takes its first quoted argument as a window title, hence the empty one before the
  // quoted program.
  const std::string command = windows_paths() ? "start \"\" /b " + command_line(program, arguments) + redirections
                                              : command_line(program, arguments) + redirections + " &";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot start " + program.string());
}

fs::path this_test_executable() {
  fs::path path;
  if (!platform::own_executable_path(&path)) throw std::runtime_error("cannot find the test executable");
  return path;
}

fs::path repair_tool() { return build_time_path(CORVELLIUM_TOOL_PATH); }

}  // namespace native_update::testing
