/*
 * Checks the list of variable changes given to a started application, and where its GStreamer
 * registry file lies. The fixture supplies an installation context in a temporary directory and
 * points LOCALAPPDATA into it, so registry directories are made there and not in the user's
 * profile. The tests vary the install document, this process's environment or the files below the
 * version directory, then compare the order of the changes, their values or the registry path. An
 * empty value in a change stands for removal, and the last test follows such a removal into the
 * finished environment block.
 */
#include "runtime/application_environment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "foundation/text.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "support/platform_forms.h"
#include "support/scoped_variable.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedVariable;

// Keeps the order and any duplicates, so a comparison with an expected list checks both.
std::vector<std::string> names_of(const std::vector<EnvironmentChange>& changes) {
  std::vector<std::string> names;
  for (const auto& change : changes) names.push_back(to_utf8(change.first));
  return names;
}

// Returns the first match. The text "<absent>" keeps a missing change apart from one with an empty
// value, which is a removal.
std::string value_of(const std::vector<EnvironmentChange>& changes, std::u16string_view name) {
  for (const auto& change : changes) {
    if (change.first == name) return to_utf8(change.second);
  }
  return "<absent>";
}

class ApplicationEnvironment : public ::testing::Test {
 protected:
  // directory_ has to be declared before cache_, because members are built in the order of their
  // declaration and cache_ takes its value from directory_.path(). The root itself is not created
  // here, so directories found below it later were made by a test or by the code it calls.
  ApplicationEnvironment() : cache_(u"LOCALAPPDATA", (directory_.path() / "local").u16string()) {
    context_.root = directory_.path() / "root";
    context_.state_dir = context_.root / "state";
    context_.install_document = {{"protocol", 1}};
  }

  testing::TemporaryDirectory directory_;
  ScopedVariable cache_;
  InstallationContext context_;
};

// The order is fixed for each kind of install document: the workspace variable comes first, then
// PATH and GStreamer, the Windows 7 switches, the two roots, the configuration, and last the
// removals. The first loop checks the names and which values are empty, and the calls after it
// check the values themselves.
TEST_F(ApplicationEnvironment, ChangesInTheirOrder) {
  const std::vector<std::string> common_head = {
      "PATH", "GST_PLUGIN_PATH", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SCANNER", "GST_REGISTRY",
      "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_SCANNER_1_0", "GST_REGISTRY_1_0"};
  const std::vector<std::string> windows7 = {"CV_GST_DISABLE_D3D11", "CV_GST_ALLOW_D3D12", "OPENCV_OPENCL_RUNTIME"};
  const std::vector<std::string> roots = {"CORVELLIUM_INSTALL_ROOT", "CORVELLIUM_UPDATE_LOG_DIR"};
  const std::vector<std::string> removed = {"CORVELLIUM_UPDATE_PROBE_FILE", "CORVELLIUM_UPDATE_PROBE_TOKEN",
                                            "CORVELLIUM_UPDATE_STARTUP_FILE", "CORVELLIUM_UPDATE_STARTUP_TOKEN"};
  const auto joined = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Case {
    const char* name;
    json install;
    std::vector<std::string> expected;
  };
  // Only windows7-x64 brings the three extra switches; windows-x64 gives the same list as no
  // platform at all. An empty config_path counts as none, so CORVELLIUM_CONFIG is left out and not
  // listed as a removal.
  const std::vector<Case> cases = {
      {"no platform", {{"protocol", 1}}, joined({common_head, roots, removed})},
      {"windows-x64", {{"platform", "windows-x64"}}, joined({common_head, roots, removed})},
      {"Windows 7", {{"platform", "windows7-x64"}}, joined({common_head, windows7, roots, removed})},
      {"workspace and configuration",
       {{"legacy_workspace", "W"}, {"config_path", "C"}},
       joined({{"CORVELLIUM_RESTART_CV_DIR"}, common_head, roots, {"CORVELLIUM_CONFIG"}, removed})},
      {"empty configuration path", {{"config_path", ""}}, joined({common_head, roots, removed})},
  };
  const fs::path version = directory_.path() / "root" / "versions" / "r7";
  for (const Case& row : cases) {
    // The whole document is replaced, so no key of an earlier row is left over.
    context_.install_document = row.install;
    const auto changes = application_environment(context_, version);
    EXPECT_EQ(names_of(changes), row.expected) << row.name;
    for (const auto& [name, value] : changes) {
      // The log directory shares the prefix of the probe and startup variables but is set, not
      // removed. For the others with that prefix the value must be empty, and for the remaining
      // names it must not be.
      const bool removal = name.starts_with(u"CORVELLIUM_UPDATE_") && name != u"CORVELLIUM_UPDATE_LOG_DIR";
      EXPECT_EQ(value.empty(), removal) << row.name << ": " << to_utf8(name);
    }
  }
  // The Chinese workspace name checks that text outside ASCII comes through the conversions
  // unchanged.
  context_.install_document = {{"platform", "windows7-x64"}, {"legacy_workspace", "工作区"}, {"config_path", "c.json"}};
  const auto changes = application_environment(context_, version);
  EXPECT_EQ(value_of(changes, u"CV_GST_DISABLE_D3D11"), "1");
  EXPECT_EQ(value_of(changes, u"CV_GST_ALLOW_D3D12"), "0");
  EXPECT_EQ(value_of(changes, u"OPENCV_OPENCL_RUNTIME"), "disabled");
  EXPECT_EQ(value_of(changes, u"CORVELLIUM_RESTART_CV_DIR"), "工作区");
  EXPECT_EQ(value_of(changes, u"CORVELLIUM_CONFIG"), "c.json");
  EXPECT_EQ(value_of(changes, u"CORVELLIUM_INSTALL_ROOT"), path_to_utf8(context_.root));
  EXPECT_EQ(value_of(changes, u"CORVELLIUM_UPDATE_LOG_DIR"), path_to_utf8(context_.root / "state" / "logs"));
  // Nothing in the test made this directory, so its presence shows that the call creates it. The
  // next check wants no file or directory named placeholder left inside.
  EXPECT_TRUE(fs::is_directory(context_.root / "state" / "logs"));
  EXPECT_FALSE(fs::exists(context_.root / "state" / "logs" / "placeholder"));
}

// The version directory is a fixed path and its files are never written, so these values depend on
// the path alone and can be spelled out in full. On Windows the subdirectories keep a forward
// slash inside, as in ffmpeg/bin, and the expected texts must keep that mixture.
TEST_F(ApplicationEnvironment, PathAndPluginLocations) {
  const bool windows = testing::windows_paths();
  const fs::path version = windows ? fs::path(u"E:\\app\\versions\\r7") : fs::path("/app/versions/r7");
  struct Case {
    const char* name;
    const char16_t* updater_path;  // nullptr: unset
    std::string expected;
  };
  // The release's own directories come before the updater's PATH, so they are searched first. With
  // PATH unset the list still ends in a separator, which the second row of each platform pins.
  const std::vector<Case> cases = windows
      ? std::vector<Case>{
            {"updater PATH last", u"X:\\bin",
             "E:\\app\\versions\\r7;E:\\app\\versions\\r7\\ffmpeg/bin;E:\\app\\versions\\r7\\gstreamer/bin;"
             "E:\\app\\versions\\r7\\hikvision;E:\\app\\versions\\r7\\stellarsolver;"
             "E:\\app\\versions\\r7\\stellarsolver/xy;X:\\bin"},
            {"PATH unset", nullptr,
             "E:\\app\\versions\\r7;E:\\app\\versions\\r7\\ffmpeg/bin;E:\\app\\versions\\r7\\gstreamer/bin;"
             "E:\\app\\versions\\r7\\hikvision;E:\\app\\versions\\r7\\stellarsolver;"
             "E:\\app\\versions\\r7\\stellarsolver/xy;"}}
      : std::vector<Case>{
            {"updater PATH last", u"/usr/bin:/bin",
             "/app/versions/r7:/app/versions/r7/ffmpeg/bin:/app/versions/r7/gstreamer/bin:/app/versions/r7/hikvision:"
             "/app/versions/r7/stellarsolver:/app/versions/r7/stellarsolver/xy:/usr/bin:/bin"},
            {"PATH unset", nullptr,
             "/app/versions/r7:/app/versions/r7/ffmpeg/bin:/app/versions/r7/gstreamer/bin:/app/versions/r7/hikvision:"
             "/app/versions/r7/stellarsolver:/app/versions/r7/stellarsolver/xy:"}};
  for (const Case& row : cases) {
    // Lives for one row only. std::nullopt unsets the variable, which is not the same as setting
    // it to an empty text.
    ScopedVariable path(u"PATH", row.updater_path == nullptr ? std::nullopt
                                                             : std::optional<std::u16string>(row.updater_path));
    const auto changes = application_environment(context_, version);
    EXPECT_EQ(value_of(changes, u"PATH"), row.expected) << row.name;
  }
  const auto changes = application_environment(context_, version);
  const std::string plugins = windows ? "E:\\app\\versions\\r7\\gstreamer/lib/gstreamer-1.0"
                                      : "/app/versions/r7/gstreamer/lib/gstreamer-1.0";
  const std::string scanner = windows ? "E:\\app\\versions\\r7\\gstreamer/libexec/gstreamer-1.0/gst-plugin-scanner.exe"
                                      : "/app/versions/r7/gstreamer/libexec/gstreamer-1.0/gst-plugin-scanner.exe";
  // Both spellings of each GStreamer variable must carry the same value. The suffix is a
  // std::u16string because two literals cannot be joined with +.
  for (const std::u16string suffix : {u"", u"_1_0"}) {
    EXPECT_EQ(value_of(changes, u"GST_PLUGIN_PATH" + suffix), plugins);
    EXPECT_EQ(value_of(changes, u"GST_PLUGIN_SYSTEM_PATH" + suffix), plugins);
    EXPECT_EQ(value_of(changes, u"GST_PLUGIN_SCANNER" + suffix), scanner);
    // Compared with the function's own result, since the file name depends on a key. The tests
    // below check that key and the directory.
    EXPECT_EQ(value_of(changes, u"GST_REGISTRY" + suffix),
              path_to_utf8(gstreamer_registry_path(context_.root, version)));
  }
}

// Changes the tree step by step and compares paths: files that do not count must leave the path
// alone, while another place, a changed scanner or an added library must give a new one.
TEST_F(ApplicationEnvironment, TheRegistryIsKeyedByTheGStreamerBinariesAndTheirPlace) {
  const fs::path version = directory_.path() / "root" / "versions" / "r7";
  const auto registry_path = [&](const fs::path& directory) { return gstreamer_registry_path(context_.root, directory); };
  testing::write_file(version / "gstreamer" / "bin" / "gstcore.dll", "core");
  testing::write_file(version / "gstreamer" / "libexec" / "gst-plugin-scanner.exe", "scanner");
  const fs::path first = registry_path(version);
  // The parent is the LOCALAPPDATA value set by the fixture, followed by Corvellium/gstreamer. The
  // call also creates that directory, as the next check shows.
  EXPECT_EQ(first.parent_path(), directory_.path() / "local" / "Corvellium" / "gstreamer");
  EXPECT_TRUE(fs::is_directory(first.parent_path()));
  EXPECT_TRUE(first.filename().string().starts_with("registry-")) << first;
  EXPECT_EQ(registry_path(version), first) << "an unchanged tree reuses its registry";

  // The extension is in upper case on purpose: the match on .dll respects case, so this file does
  // not count although it lies below gstreamer.
  testing::write_file(version / "gstreamer" / "lib" / "x.DLL", "ignored");
  testing::write_file(version / "gstreamer" / "notes.txt", "ignored");
  testing::write_file(version / "plugins.dll", "outside gstreamer");
  EXPECT_EQ(registry_path(version), first) << "only *.dll and the scanner below gstreamer count";

  const fs::path twin = directory_.path() / "root" / "versions" / "r8";
  // The recursive copy makes twin/gstreamer but not the directories above it, so these must exist
  // first.
  fs::create_directories(twin);
  fs::copy(version / "gstreamer", twin / "gstreamer", fs::copy_options::recursive);
  // A copy gets new write times. Giving the two files that count their old times leaves the place
  // as the only difference, so the check below cannot pass because of the times.
  fs::last_write_time(twin / "gstreamer" / "bin" / "gstcore.dll",
                      fs::last_write_time(version / "gstreamer" / "bin" / "gstcore.dll"));
  fs::last_write_time(twin / "gstreamer" / "libexec" / "gst-plugin-scanner.exe",
                      fs::last_write_time(version / "gstreamer" / "libexec" / "gst-plugin-scanner.exe"));
  EXPECT_NE(registry_path(twin), first) << "the place is part of the key";

  // The new text is longer, 11 bytes against 7, so the change does not hang on the write time
  // alone.
  testing::write_file(version / "gstreamer" / "libexec" / "gst-plugin-scanner.exe", "new scanner");
  const fs::path second = registry_path(version);
  EXPECT_NE(second, first);
  // No existing file changes here. One more library is enough to give another path.
  testing::write_file(version / "gstreamer" / "lib" / "gstvideo.dll", "video");
  EXPECT_NE(registry_path(version), second);
}

// A file replaced within one second by one of the same size: only the
// file system's fine count tells the two apart (MinGW's standard library
// reads whole seconds).
TEST_F(ApplicationEnvironment, AFileReplacedWithinTheSameSecondChangesTheKey) {
  const fs::path version = directory_.path() / "root" / "versions" / "r7";
  const fs::path library = version / "gstreamer" / "bin" / "gstcore.dll";
  // EXPECT is used because an ASSERT can only return from a function without a result, and this
  // one returns the time.
  const auto write_time = [&] {
    platform::FileIdentity identity;
    EXPECT_TRUE(platform::file_identity(library, &identity));
    return identity.write_time;
  };
  // The write time counts intervals of 100 nanoseconds. Division gives the whole second:
  // 25,000,000 and 29,999,999 both fall in second 2, and 30,000,000 in second 3.
  constexpr std::uint64_t kIntervalsPerSecond = 10'000'000;
  testing::write_file(library, "core");
  std::uint64_t before = write_time();
  fs::path first = gstreamer_registry_path(context_.root, version);
  // Written again until the time moved within the same second; a write that
  // crossed into the next second starts over.
  for (int attempt = 0; attempt < 500; ++attempt) {
    // The pause gives the file system's clock a chance to move. Over 500 attempts the pauses alone
    // add up to at least one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Both texts are four bytes long, so the size never differs. Attempt 0 writes "CORE" over the
    // first "core", and each later write changes the content again.
    testing::write_file(library, attempt % 2 == 0 ? "CORE" : "core");
    const std::uint64_t after = write_time();
    if (after != before && after / kIntervalsPerSecond == before / kIntervalsPerSecond) {
      EXPECT_NE(gstreamer_registry_path(context_.root, version), first);
      return;
    }
    // The time and the path must move on together. Otherwise the next comparison would set a path
    // from one write against the time of another.
    before = after;
    first = gstreamer_registry_path(context_.root, version);
  }
  FAIL() << "no two writes within one second had different times";
}

// Not in the version directory, which holds exactly its release's files.
TEST_F(ApplicationEnvironment, WithoutLocalAppDataTheRegistryLiesBelowTheRootOutsideVersions) {
  ScopedVariable unset(u"LOCALAPPDATA", std::nullopt);
  const fs::path version = directory_.path() / "root" / "versions" / "r7";
  // The directory must exist, because fs::is_empty throws for a missing path. It stays empty only
  // if the registry is put elsewhere.
  fs::create_directories(version);
  const fs::path registry = gstreamer_registry_path(context_.root, version);
  EXPECT_EQ(registry.parent_path(), context_.root / "cache" / "gstreamer");
  EXPECT_TRUE(fs::is_directory(registry.parent_path()));
  EXPECT_TRUE(fs::is_empty(version));
}

// The variable is set in this process, from which the block starts, so only the removal in the
// list can keep it out. The second search shows that the other changes did arrive.
TEST_F(ApplicationEnvironment, AStaleProbeVariableDoesNotReachTheApplication) {
  ScopedVariable stale(u"CORVELLIUM_UPDATE_PROBE_TOKEN", u"stale");
  const auto changes = application_environment(context_, directory_.path() / "root" / "versions" / "r7");
  const std::u16string block = build_environment(changes);
  EXPECT_EQ(block.find(u"CORVELLIUM_UPDATE_PROBE_TOKEN="), std::u16string::npos);
  EXPECT_NE(block.find(u"CORVELLIUM_INSTALL_ROOT="), std::u16string::npos);
}

}  // namespace
}  // namespace native_update
