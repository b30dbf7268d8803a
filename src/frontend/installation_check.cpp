/*
 * Finds the installation to repair and decides whether it may be repaired. discover_root gathers
 * candidates from running applications and the tool's own directory, and falls back to a file
 * dialog unless exactly one is left. check_installation then judges the chosen root more strictly,
 * by path, layout, platform and publisher trust. Both rest on installation_defect for the layout.
 */
#include "frontend/installation_check.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "platform/dialogs.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "runtime/processes.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

bool equals_ignoring_ascii_case(std::u16string_view a, std::u16string_view b) {
  const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

// Whether discovery may follow an instance running from `image`
// (kDiscoveryTestScopeVariable).
bool within_test_scope(const fs::path& image) {
  const std::optional<std::u16string> scope = platform::environment_variable(kDiscoveryTestScopeVariable);
  if (!scope || scope->empty()) return true;
  // Climbs from the image's directory towards the volume root, whose parent is itself;
  // has_relative_path ends the loop there. With scope D:\t, the image D:\t\versions\1\gui.exe
  // matches at the third directory tried.
  for (fs::path directory = image.parent_path(); directory.has_relative_path(); directory = directory.parent_path()) {
    if (same_directory(directory, fs::path(*scope))) return true;
  }
  return false;
}

}  // namespace

std::vector<RunningProcess> list_gui_processes() {
  std::vector<platform::ProcessEntry> processes;
  if (!platform::list_processes(&processes)) throw Error("Cannot inspect running applications");
  std::vector<RunningProcess> gui;
  for (const platform::ProcessEntry& process : processes) {
    if (!equals_ignoring_ascii_case(process.executable_name, u"gui.exe")) continue;
    if (auto image = platform::process_image_path(process.id)) gui.push_back({process.id, std::move(*image)});
  }
  return gui;
}

std::optional<std::string> installation_defect(const fs::path& directory) {
  // A directory the path rules refuse (too long, on a share, under a link)
  // holds no installation; only a failed status query is an error.
  std::string refusal;
  // Nothing returned means the path was refused, with the reason left in refusal; not_found is an
  // ordinary answer, judged by the caller.
  const auto status_below = [&](std::string_view relative) -> std::optional<fs::file_status> {
    try {
      return path_status(join_relative(directory, relative));
    } catch (const Error& error) {
      refusal = error.what();
      return std::nullopt;
    }
  };
  for (const char* file : {"state/install.json", "state/active.json", "trust/root.json"}) {
    const auto status = status_below(file);
    if (!status) return "It cannot hold an installation: " + refusal;
    if (fs::is_regular_file(*status)) continue;
    if (fs::exists(*status)) return std::string("Not a file: ") + file;
    // Only to say why: a directory that cannot even be queried is no
    // installation either.
    std::error_code error;
    // Unlike path_status, this follows links and reports failure through the error code instead of
    // raising it.
    const fs::file_status own = fs::status(directory, error);
    if (fs::is_directory(own)) return std::string("It has no ") + file;
    if (fs::exists(own)) return "It is a file, not a directory";
    // Absence can show as no error, as the matching error code or as the type not_found, so all
    // three are tested.
    const bool absent = !error || error == std::errc::no_such_file_or_directory || own.type() == fs::file_type::not_found;
    return absent ? "It does not exist" : "It cannot be reached: " + error.message();
  }
  const auto versions = status_below("versions");
  if (!versions) return "It cannot hold an installation: " + refusal;
  if (!fs::is_directory(*versions)) return "It has no versions directory";
  return std::nullopt;
}

bool is_installation_root(const fs::path& directory) { return !installation_defect(directory); }

std::optional<FoundRoot> discover_root() {
  std::vector<FoundRoot> candidates;
  const auto add = [&](const fs::path& directory, std::string origin) {
    if (!is_installation_root(directory)) return;
    const fs::path normal = normalise_path(directory);
    const auto same = [&](const FoundRoot& found) { return found.root == normal; };
    // Two instances of one installation, or an instance and this tool inside it, must count as one
    // candidate, or discovery would ask needlessly. The first origin is kept.
    if (std::find_if(candidates.begin(), candidates.end(), same) == candidates.end()) {
      candidates.push_back({normal, std::move(origin)});
    }
  };
  for (const RunningProcess& process : list_gui_processes()) {
    if (!within_test_scope(process.image)) continue;
    // For <root>/versions/<name>/gui.exe two steps up give the versions directory, and one more
    // the root.
    const fs::path versions = process.image.parent_path().parent_path();
    if (versions.filename() == "versions") {
      add(versions.parent_path(), "found from the running application " + path_to_utf8(process.image));
    }
  }
  fs::path own;
  if (platform::own_executable_path(&own)) add(own.parent_path(), "the directory of this tool");
  // With several candidates the user decides, just as with none.
  if (candidates.size() == 1) return candidates.front();

  const auto chosen = platform::choose_existing_file({
      u"请选择原安装目录中的 Corvellium.exe（无需移动数据库）",
      u"Corvellium 主程序",
      u"Corvellium.exe",
  });
  if (!chosen) return std::nullopt;
  // The chosen directory is not tested here; check_installation has to do that.
  return FoundRoot{chosen->parent_path(), "chosen in the file dialog"};
}

namespace {

fs::path checked_installation(const fs::path& given) {
  inspect_installation_path(given);
  fs::path root = normalise_path(given);
  if (const std::optional<std::string> defect = installation_defect(root)) {
    throw Error("Select the original managed Corvellium installation directory\n" + *defect);
  }
  const json install = read_json_file(join_relative(root, "state/install.json"));
  if (optional_text(install, "platform") != "windows-x64") {
    throw Error("This repair tool is for the Windows 10/11 edition; the Windows 7 channel is independent");
  }
  // The digest covers the file's bytes, so a reformatted root.json with the same content is
  // refused too.
  if (sha256_file_hex(join_relative(root, "trust/root.json")) != official_trust_digest()) {
    throw Error("Installation publisher trust does not match this official repair tool");
  }
  return root;
}

}  // namespace

// Whatever standard exception the checks raise leaves here as an Error, so callers get the
// extended message but not the original type.
fs::path check_installation(const fs::path& given, const std::string& origin) {
  try {
    return checked_installation(given);
  } catch (const std::exception& failure) {
    // The directory, and how it was found, right below the refusal.
    std::string message = failure.what();
    std::string where = "Installation directory: " + path_to_utf8(given);
    if (!origin.empty()) where += " (" + origin + ")";
    // The location goes in before the first line feed, so a defect on the second line moves to the
    // third. A message of one line has no line feed: find gives npos, min turns that into the
    // size, and the location is appended.
    const std::size_t first_line_end = std::min(message.find('\n'), message.size());
    message.insert(first_line_end, "\n" + where);
    throw Error(message);
  }
}

}  // namespace native_update
