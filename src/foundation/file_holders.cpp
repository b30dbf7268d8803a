/*
 * Adds to a failure message the programs that hold the files concerned. holder_line merges the
 * platform's answers for several paths, naming_holders asks for it only after a busy error, and
 * the raising function appends the result to the standard Windows text.
 */
#include "foundation/file_holders.h"

#include "foundation/busy_retry.h"
#include "foundation/errors.h"
#include "foundation/text.h"
#include "platform/errors.h"
#include "platform/holders.h"

namespace native_update {
namespace fs = std::filesystem;

std::optional<std::string> holder_line(const std::vector<fs::path>& paths) {
  // Kept because the queries below may change the thread's last error; it is put back before
  // either return.
  const std::uint32_t error = platform::last_error();
  std::vector<platform::ProcessEntry> holders;
  for (const fs::path& path : paths) {
    std::vector<platform::ProcessEntry> found;
    // A path that cannot be queried is skipped, and holders found for the others are still named.
    if (!platform::processes_holding(path, &found)) continue;
    for (const platform::ProcessEntry& process : found) {
      bool listed = false;
      // Compared by process id, so a program holding two of the paths is named once.
      for (const platform::ProcessEntry& holder : holders) listed = listed || holder.id == process.id;
      if (!listed) holders.push_back(process);
    }
  }
  platform::set_last_error(error);
  if (holders.empty()) return std::nullopt;
  std::string line = "占用该文件的程序：";
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i > 0) line += "、";
    line += to_utf8(holders[i].executable_name) + "（进程 " + std::to_string(holders[i].id) + "）";
  }
  return line;
}

std::string naming_holders(std::string message, std::uint32_t error, const std::vector<fs::path>& paths) {
  if (!is_busy_error(error)) return message;
  if (const auto line = holder_line(paths)) message += "\n" + *line;
  return message;
}

void raise_windows_error_naming_holders(const std::string& operation, const fs::path& path) {
  // Read once, before anything else runs, so the message and the busy test speak of the same
  // error.
  const std::uint32_t error = platform::last_error();
  throw Error(naming_holders(windows_error_message(operation, error), error, {path}));
}

}  // namespace native_update
