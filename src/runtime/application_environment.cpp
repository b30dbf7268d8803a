/*
 * Works out the environment changes for a program started from a version directory.
 * application_environment collects them as name and value pairs, where an empty value later
 * removes the variable, and calls gstreamer_registry_path for the cache file GStreamer is to use.
 * That path carries a hash over the directory and its GStreamer binaries, so replaced binaries
 * lead to another cache file. Both functions also touch the disk: they create the log and cache
 * directories they name.
 */
#include "runtime/application_environment.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

// The order is the search order on PATH, after the version directory itself.
constexpr const char* kPathDirectories[] = {"ffmpeg/bin", "gstreamer/bin", "hikvision", "stellarsolver",
                                            "stellarsolver/xy"};
constexpr const char16_t* kProbeVariables[] = {u"CORVELLIUM_UPDATE_PROBE_FILE", u"CORVELLIUM_UPDATE_PROBE_TOKEN",
                                               u"CORVELLIUM_UPDATE_STARTUP_FILE", u"CORVELLIUM_UPDATE_STARTUP_TOKEN"};

// The one joining rule of this file: the platform separator unless the
// directory already ends with one; the name is kept as written.
fs::path join(const fs::path& directory, std::string_view name) { return directory / fs::path(to_utf16(name)); }

// A running 64-bit FNV-1a hash. The order of the mix calls is part of the key, so a changed order
// or an added call makes existing cache files go unused.
class RegistryKey {
 public:
  void mix(std::string_view text) {
    for (const unsigned char byte : text) mix_byte(byte);
    // Ends each text with a byte that UTF-8 never contains, so that "ab", "c" and "a", "bc" hash
    // differently.
    mix_byte(0xff);
  }
  std::uint64_t value() const { return key_; }

 private:
  void mix_byte(unsigned char byte) {
    key_ ^= byte;
    key_ *= 0x100000001b3ull;
  }
  std::uint64_t key_ = 0xcbf29ce484222325ull;
};

// Resolves links, so that two spellings of one directory share a key; weakly_canonical also
// accepts a path whose last parts do not exist. On an error the key is built from the normalised
// path instead.
fs::path canonical_directory(const fs::path& directory) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(directory, error);
  if (error) return normalise_path(directory);
  return canonical;
}

// Files below `directory`, not following directory links, skipping what
// cannot be read.
void collect_gstreamer_binaries(const fs::path& directory, std::vector<fs::path>* files) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  // An error ends the listing of this directory only, since each level of the recursion has its
  // own error code. A missing gstreamer folder simply yields no files.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::directory_entry& entry = *entries;
    std::error_code status_error;
    // is_directory follows links, so linked directories must be skipped before the recursion
    // below, or a link to a parent could lead round in a circle. Links to files are still
    // collected.
    if (entry.is_symlink(status_error) && entry.is_directory(status_error)) continue;
    if (entry.is_directory(status_error)) {
      collect_gstreamer_binaries(entry.path(), files);
    } else if (entry.is_regular_file(status_error) &&
               (entry.path().extension() == ".dll" || entry.path().filename() == "gst-plugin-scanner.exe")) {
      files->push_back(entry.path());
    }
  }
}

// Element by element, UTF-16 code units compared ordinally.
bool path_order(const fs::path& a, const fs::path& b) {
  // Separators take no part in the comparison: "a/z" sorts before "a-b/c" because "a" is less than
  // "a-b", although "-" is below "/" as a character.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.u16string() < y.u16string(); });
}

std::string hexadecimal(std::uint64_t value) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // The loop body runs at least once, so zero gives "0". There is no padding: 0x1f gives "1f", and
  // the length of the file name varies.
  do {
    text.insert(text.begin(), kDigits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  return text;
}

}  // namespace

std::u16string environment_value(std::u16string_view name) {
  return platform::environment_variable(name).value_or(std::u16string());
}

fs::path gstreamer_registry_path(const fs::path& root, const fs::path& directory) {
  const fs::path canonical = canonical_directory(directory);
  RegistryKey key;
  key.mix("corvellium-gst-registry-v2");
  key.mix(path_to_utf8(canonical));
  std::vector<fs::path> files;
  collect_gstreamer_binaries(join(canonical, "gstreamer"), &files);
  // Directory listings come in no guaranteed order; without sorting, unchanged binaries could
  // produce a different key on the next run.
  std::sort(files.begin(), files.end(), path_order);
  for (const fs::path& file : files) {
    key.mix(path_to_utf8(file.lexically_relative(canonical)));
    // The platform's own count: the standard library's write time has whole
    // seconds under MinGW, and a file replaced within one second would keep
    // its key.
    platform::FileIdentity identity;
    // A file whose identity cannot be read still counts by its name, without size and time.
    if (platform::file_identity(file, &identity)) {
      key.mix(std::to_string(identity.size));
      key.mix(std::to_string(static_cast<std::int64_t>(identity.write_time)));
    }
  }
  // Never inside the version directory: a release holds exactly its own
  // files, or a rolled-back one could not be installed again.
  const std::u16string local_app_data = environment_value(u"LOCALAPPDATA");
  const fs::path cache = local_app_data.empty() ? join_relative(root, "cache/gstreamer")
                                                : join(join(fs::path(local_app_data), "Corvellium"), "gstreamer");
  std::error_code ignored;
  // A failure is ignored, and the path is returned whether or not its directory exists.
  fs::create_directories(cache, ignored);
  return join(cache, "registry-" + hexadecimal(key.value()) + ".bin");
}

std::vector<EnvironmentChange> application_environment(const InstallationContext& context, const fs::path& directory) {
  const json& install = context.install_document;
  std::vector<EnvironmentChange> changes;
  // The variable is left as inherited when the installation names no workspace.
  if (has_member(install, "legacy_workspace")) {
    changes.push_back({u"CORVELLIUM_RESTART_CV_DIR", to_utf16(install.at("legacy_workspace").get<std::string>())});
  }

  // The version's directories come before the inherited PATH, so its own libraries are found ahead
  // of others with the same name.
  std::u16string path = directory.u16string();
  for (const char* name : kPathDirectories) {
    path.push_back(platform::kPathListSeparator);
    path += join(directory, name).u16string();
  }
  path.push_back(platform::kPathListSeparator);
  path += environment_value(u"PATH");
  changes.push_back({u"PATH", path});

  const std::u16string plugins = join(directory, "gstreamer/lib/gstreamer-1.0").u16string();
  const std::u16string scanner = join(directory, "gstreamer/libexec/gstreamer-1.0/gst-plugin-scanner.exe").u16string();
  // GStreamer 1.x reads the names with and without "_1_0". Both are set, because an inherited
  // value of either form could otherwise point to another installation's plugins.
  for (const std::u16string suffix : {u"", u"_1_0"}) {
    changes.push_back({u"GST_PLUGIN_PATH" + suffix, plugins});
    changes.push_back({u"GST_PLUGIN_SYSTEM_PATH" + suffix, plugins});
    changes.push_back({u"GST_PLUGIN_SCANNER" + suffix, scanner});
    changes.push_back({u"GST_REGISTRY" + suffix, gstreamer_registry_path(context.root, directory).u16string()});
  }

  // A document without "platform" counts as "windows-x64", so these switches need an explicit
  // "windows7-x64".
  if (install.value("platform", std::string("windows-x64")) == "windows7-x64") {
    changes.push_back({u"CV_GST_DISABLE_D3D11", u"1"});
    changes.push_back({u"CV_GST_ALLOW_D3D12", u"0"});
    changes.push_back({u"OPENCV_OPENCL_RUNTIME", u"disabled"});
  }

  changes.push_back({u"CORVELLIUM_INSTALL_ROOT", context.root.u16string()});
  // Only the parent directories are made; "placeholder" is there so that state/logs is itself a
  // parent.
  ensure_parent_directories(join_relative(context.root, "state/logs/placeholder"));
  changes.push_back({u"CORVELLIUM_UPDATE_LOG_DIR", join_relative(context.root, "state/logs").u16string()});
  // Skipped rather than added with an empty value, which would remove an inherited variable.
  if (const std::string config = optional_text(install, "config_path"); !config.empty()) {
    changes.push_back({u"CORVELLIUM_CONFIG", to_utf16(config)});
  }
  // The empty values remove these variables, so the program does not inherit the updater's own.
  for (const char16_t* name : kProbeVariables) changes.push_back({name, u""});
  return changes;
}

}  // namespace native_update
