/*
 * Finds running copies of the application under a directory, compares directories and starts or
 * closes other processes through the platform layer. Directories are compared in two stages: first
 * by upper-cased absolute text, then by the identity the file system gives them, which catches
 * different spellings of one place. Platform failures become Windows errors where the caller needs
 * a reliable answer, and count as no match where only one candidate is affected.
 */
#include "runtime/processes.h"

#include <algorithm>
#include <array>
#include <optional>

#include "foundation/errors.h"
#include "foundation/paths.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "runtime/command_line.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

// Compared with the result of upper(), so an entry added here must be in capitals or it would
// never match.
constexpr std::array<std::u16string_view, 4> kApplicationExecutables = {
    u"GUI.EXE", u"CORVELLIUM.EXE", u"CORVELLIUMCLI.EXE", u"CORVELLIUMCLICORE.EXE"};

// Upper-cased as CompareStringOrdinal ignoring case does; an unconvertible
// text matches nothing.
std::u16string upper(std::u16string_view text) {
  std::u16string result;
  if (!platform::upper_case(text, &result)) return {};
  return result;
}

bool is_application_executable(std::u16string_view name) {
  const std::u16string key = upper(name);
  return std::find(kApplicationExecutables.begin(), kApplicationExecutables.end(), key) !=
         kApplicationExecutables.end();
}

std::optional<platform::DirectoryIdentity> identity_of(const fs::path& directory) {
  platform::DirectoryIdentity identity;
  if (!platform::directory_identity(directory, &identity)) return std::nullopt;
  return identity;
}

// Whether a directory above `image`, its root included, has `identity`.
bool lies_below(const fs::path& image, const platform::DirectoryIdentity& identity) {
  // Climbs from the image's folder to the root, where no relative part is left. For C:\A\B\gui.exe
  // it tests C:\A\B, C:\A and C:\. A directory whose identity cannot be read gives an empty
  // optional, which equals no identity, and the climb goes on.
  for (fs::path directory = image.parent_path();; directory = directory.parent_path()) {
    if (identity_of(directory) == identity) return true;
    if (!directory.has_relative_path()) return false;
  }
}

}  // namespace

bool application_running(const fs::path& directory) {
  std::vector<platform::ProcessEntry> processes;
  if (!platform::list_processes(&processes)) raise_windows_error("Inspect running applications");
  const fs::path absolute = normalise_path(directory);
  std::u16string prefix;
  // Joining with an empty name adds a trailing separator. Without it, the prefix for C:\App would
  // also match C:\App2\gui.exe.
  if (!platform::upper_case((absolute / "").u16string(), &prefix)) raise_windows_error("Inspect running applications");
  // None for a directory that does not exist: then only the text can match.
  const std::optional<platform::DirectoryIdentity> identity = identity_of(absolute);
  for (const platform::ProcessEntry& process : processes) {
    // The name is tested first, so that only processes with a matching name are queried for their
    // image path.
    if (!is_application_executable(process.executable_name)) continue;
    const auto image = platform::process_image_path(process.id);
    if (!image) continue;
    const std::u16string path = image->u16string();
    // The length test comes first because a path shorter than the prefix cannot lie below it. Only
    // the leading part is upper-cased, since the rest plays no role.
    if (path.size() >= prefix.size() && upper(std::u16string_view(path).substr(0, prefix.size())) == prefix) {
      return true;
    }
    if (identity && lies_below(*image, *identity)) return true;
  }
  return false;
}

bool same_directory(const fs::path& a, const fs::path& b) {
  const fs::path absolute_a = normalise_path(a);
  const fs::path absolute_b = normalise_path(b);
  std::u16string upper_a;
  std::u16string upper_b;
  if (platform::upper_case(absolute_a.u16string(), &upper_a) &&
      platform::upper_case(absolute_b.u16string(), &upper_b) && upper_a == upper_b) {
    return true;
  }
  const auto identity = identity_of(absolute_a);
  // The first identity must exist before the two are compared: two empty optionals are equal, and
  // two missing directories would otherwise count as the same one.
  return identity && identity_of(absolute_b) == identity;
}

void ask_to_close(std::uint32_t process_id) { platform::request_close(process_id); }

void clear_inherited_dll_directory() {
  if (!platform::clear_dll_search_directory()) raise_windows_error("Clear inherited DLL search directory");
}

void start_detached(const fs::path& program, const std::vector<std::u16string>& arguments,
                    const fs::path& working_directory) {
  const platform::ProcessStart start{program, arguments, build_command_line(program, arguments), working_directory};
  // Has to come before the start, because the new process would take over the directory setting of
  // this one.
  clear_inherited_dll_directory();
  if (!platform::start_detached_process(start)) raise_windows_error("Start helper");
}

}  // namespace native_update
