/*
 * Tests the rules a release manifest must meet before it is installed, and the upper-casing of
 * UTF-16 text. The main table edits a fresh copy of one valid manifest per case and compares the
 * exact error, so both the wording and the order of the checks are fixed here. Separate tests
 * cover the two bounds that need more setup: the number of files and the length of the installed
 * path.
 */
#include "signing/release_manifest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "platform/text.h"
#include "support/failure.h"
#include "support/platform_forms.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
using nlohmann::json;
using testing::failure_of;

// The ull suffix makes the whole product 64-bit; the 16 GiB used below, 17179869184, would not fit
// in 32 bits.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// The defaults are valid, 64 hexadecimal digits standing for 32 bytes, so a case built on them can
// fail only through the path or size it passes.
json file_entry(const std::string& path, std::uint64_t size = 1) {
  return {{"path", path}, {"size", size}, {"sha256", std::string(64, 'a')}};
}

// The baseline for every case: it has to pass unedited, as the first table entry checks, or the
// errors of the other cases could not be put down to their edits.
json valid_manifest() {
  return {{"schema_version", 1},
          {"platform", "windows-x64"},
          {"channel", "stable"},
          {"release_id", "r2"},
          {"data_epoch", "e1"},
          {"sequence", 2},
          {"version", "1.2.3"},
          {"files", {file_entry("gui.exe"), file_entry("CorvelliumCli.exe"), file_entry("native-update/Corvellium.exe")}}};
}

// Validates for windows-x64/stable, as the release would land in a short
// versions directory.
void validate(const json& manifest) {
  // Static, so that all calls share one directory. The versions path below it is not created here;
  // it gives the validator a base for judging path lengths.
  static const testing::TemporaryDirectory installation;
  validate_release_manifest(manifest, "windows-x64", "stable", installation.path() / "versions");
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The entry points followed by `files`.
json with_files(json files) {
  // With the entry points already present, a case about other files cannot end in the
  // missing-entrypoints error. They also count towards the totals: each has size 1, so a third
  // file of 2^64 - 1 bytes brings a plain 64-bit sum to 1, which the wrapping case must still see
  // refused.
  json all = json::array({file_entry("gui.exe"), file_entry("CorvelliumCli.exe")});
  for (json& file : files) all.push_back(std::move(file));
  return all;
}

TEST(ReleaseManifest, ChecksInOrderWithExactMessages) {
  using Edit = std::function<void(json&)>;
  // The closure copies its captures because the edit runs after this lambda has returned. The
  // member name is copied as a pointer only, so it must be a string literal or otherwise outlive
  // the table.
  const auto set = [](const char* member, json value) -> Edit {
    return [=](json& manifest) { manifest[member] = value; };
  };
  const auto erase = [](const char* member) -> Edit { return [=](json& manifest) { manifest.erase(member); }; };
  // With the four characters of "1.2." this makes a version of exactly 64 characters, the longest
  // accepted; the next case appends one more digit.
  const std::string long_number(60, '7');
  // A member missing or of the wrong kind: the manifest named, and the member.
  const std::string named = "\nDocument: release manifest r2";
  // The text in brackets is the JSON library's own, so a change of its wording breaks these
  // expectations too. Cases append the member name and then the document line, which carries the
  // release id only when that id is readable text: with release_id set to 2 it ends at "release
  // manifest".
  const std::string not_text = "[json.exception.type_error.302] type must be string, but is number\nMember: ";
  // Where two rules could apply, the expected error fixes the order. A file followed by a path
  // below it is a file/directory collision, but the reverse order reports a duplicate, since the
  // directory has by then taken the name. Sizes of notes count bytes: 16384 two-byte characters
  // plus one "n" are 16385 characters but 32769 bytes, one past the limit.
  const struct {
    const char* name;
    Edit edit;
    std::string error;
  } cases[] = {
      {"valid", [](json&) {}, ""},
      {"schema 2", set("schema_version", 2), "Release platform/channel/schema mismatch"},
      {"schema as text", set("schema_version", "1"), "Invalid integer: schema_version"},
      {"platform windows7-x64", set("platform", "windows7-x64"), "Release platform/channel/schema mismatch"},
      {"platform missing", erase("platform"), "Release platform/channel/schema mismatch"},
      {"channel differs in case", set("channel", "Stable"), "Release platform/channel/schema mismatch"},
      {"data_epoch integer", set("data_epoch", 1), not_text + "data_epoch" + named},
      {"release_id not text", set("release_id", 2), not_text + "release_id\nDocument: release manifest"},
      {"release_id missing", erase("release_id"), "Invalid release identity/sequence"},
      {"release_id starting with -", set("release_id", "-r2"), "Invalid release identity/sequence"},
      {"sequence 0", set("sequence", 0), "Invalid release identity/sequence"},
      {"sequence missing", erase("sequence"), "[json.exception.out_of_range.403] key 'sequence' not found" + named},
      {"min_updater 2", set("min_updater", 2), ""},
      {"min_updater 3", set("min_updater", 3), "A newer native updater is required"},
      {"min_updater negative", set("min_updater", -1), "Invalid integer: min_updater"},
      {"version 0.10.0", set("version", "0.10.0"), ""},
      {"version 64 characters", set("version", "1.2." + long_number), ""},
      {"version 65 characters", set("version", "1.2." + long_number + "7"), "Invalid application version"},
      {"version 01.2.3", set("version", "01.2.3"), "Invalid application version"},
      {"version 1.2", set("version", "1.2"), "Invalid application version"},
      {"version 1.2.3-beta.1", set("version", "1.2.3-beta.1"), "Invalid application version"},
      {"version v1.2.3", set("version", "v1.2.3"), "Invalid application version"},
      {"version missing", erase("version"), "[json.exception.out_of_range.403] key 'version' not found" + named},
      {"notes 32768 bytes", set("notes", std::string(32768, 'n')), ""},
      {"notes 32769 bytes", set("notes", std::string(32769, 'n')), "Release notes too large"},
      {"notes 32769 bytes in 16385 characters", set("notes", repeated("\xC3\xA9", 16384) + "n"), "Release notes too large"},
      {"notes not text", set("notes", 5), not_text + "notes" + named},
      {"files missing", erase("files"), "[json.exception.out_of_range.403] key 'files' not found" + named},
      {"files empty", set("files", json::array()), "Invalid release file count"},
      {"files an object", set("files", json::object({{"gui.exe", 1}})), "Invalid release file count"},
      {"first failure wins", [](json& m) { m["sequence"] = 0; m["version"] = "x"; }, "Invalid release identity/sequence"},
      {"case-only duplicate", set("files", with_files({file_entry("bin/a.dll"), file_entry("BIN/A.DLL")})),
       "Duplicate/colliding release paths"},
      {"duplicate by Unicode case", set("files", with_files({file_entry("\xC3\xA9t\xC3\xA9.txt"), file_entry("\xC3\x89T\xC3\x89.TXT")})),
       "Duplicate/colliding release paths"},
      {"file, then a path below it", set("files", with_files({file_entry("data"), file_entry("data/x.bin")})),
       "File/directory collision"},
      {"path below, then the file", set("files", with_files({file_entry("data/x.bin"), file_entry("data")})),
       "Duplicate/colliding release paths"},
      {"file, then a path below it in another case", set("files", with_files({file_entry("Data"), file_entry("DATA/sub/x")})),
       "File/directory collision"},
      {"siblings share a directory", set("files", with_files({file_entry("data/a"), file_entry("data/b")})), ""},
      {"one directory spelled in two cases", set("files", with_files({file_entry("Lib/a.dll"), file_entry("lib/b.dll")})),
       "Release directories differ only in letter case"},
      {"a deeper directory spelled in two cases",
       set("files", with_files({file_entry("lib/\xC3\xA9t\xC3\xA9/a"), file_entry("lib/\xC3\x89t\xC3\xA9/b")})),
       "Release directories differ only in letter case"},
      {"same spelling below a directory", set("files", with_files({file_entry("lib/x/a"), file_entry("lib/x/b/c")})), ""},
      {"two files of 8 GiB", set("files", {file_entry("gui.exe", 8 * kGiB), file_entry("CorvelliumCli.exe", 8 * kGiB)}), ""},
      {"one byte past 16 GiB",
       set("files", {file_entry("gui.exe", 8 * kGiB), file_entry("CorvelliumCli.exe", 8 * kGiB), file_entry("x", 1)}),
       "Release exceeds size limit"},
      {"sum wrapping 64 bits", set("files", with_files({file_entry("a", std::numeric_limits<std::uint64_t>::max())})),
       "Release exceeds size limit"},
      {"size negative", set("files", with_files({{{"path", "a"}, {"size", -1}, {"sha256", std::string(64, 'a')}}})),
       "Invalid integer: size"},
      {"gui.exe only in a subdirectory",
       set("files", {file_entry("bin/gui.exe"), file_entry("CorvelliumCli.exe")}), "Release is missing application entrypoints"},
      {"gui.exe.bak", set("files", {file_entry("gui.exe.bak"), file_entry("CorvelliumCli.exe")}),
       "Release is missing application entrypoints"},
      {"CLI missing", set("files", {file_entry("gui.exe")}), "Release is missing application entrypoints"},
      {"GUI.exe at the top", set("files", {file_entry("GUI.exe"), file_entry("corvelliumcli.EXE")}), ""},
      {"backslash", set("files", with_files({file_entry("bin\\a.dll")})), "Invalid relative path"},
      {"dot dot", set("files", with_files({file_entry("bin/../a.dll")})), "Unsafe Windows path"},
      {"trailing dot", set("files", with_files({file_entry("bin/a.")})), "Unsafe Windows path"},
      {"device name", set("files", with_files({file_entry("docs/aux.txt")})), "Reserved Windows path"},
      {"path not text", set("files", with_files({{{"path", 1}, {"size", 1}, {"sha256", std::string(64, 'a')}}})),
       not_text + "path" + named},
      {"digest of 63 digits", set("files", with_files({{{"path", "a"}, {"size", 1}, {"sha256", std::string(63, 'a')}}})),
       "Invalid signature/key/hash length"},
      {"digest not hexadecimal", set("files", with_files({{{"path", "a"}, {"size", 1}, {"sha256", std::string(64, 'g')}}})),
       "Invalid hexadecimal value"},
      {"collision before a bad digest",
       set("files", with_files({file_entry("a"), {{"path", "A"}, {"size", 1}, {"sha256", "x"}}})),
       "Duplicate/colliding release paths"},
  };
  for (const auto& c : cases) {
    json manifest = valid_manifest();
    c.edit(manifest);
    // Copied after the edit, so the second comparison shows whether validation itself left the
    // document alone, also when it throws.
    const json before = manifest;
    EXPECT_EQ(failure_of([&] { validate(manifest); }), c.error) << c.name;
    EXPECT_EQ(manifest, before) << c.name;
  }
}

TEST(ReleaseManifest, FileCountBoundIsInclusive) {
  json manifest = valid_manifest();
  // Starts with the two entry points, so the loop adds 19998 files, the last being d97/f19997. The
  // running number keeps paths distinct, the remainder spreads them over 100 directories, and at
  // one byte each they stay far below the size limit.
  json files = with_files({});
  for (int i = 0; files.size() < 20000; ++i) files.push_back(file_entry("d" + std::to_string(i % 100) + "/f" + std::to_string(i)));
  manifest["files"] = files;
  EXPECT_EQ(failure_of([&] { validate(manifest); }), "");
  // This makes 20001 entries. Nothing else about the manifest becomes invalid, so the count alone
  // causes the refusal.
  manifest["files"].push_back(file_entry("one-more"));
  EXPECT_EQ(failure_of([&] { validate(manifest); }),
            "Invalid release file count");
}

TEST(ReleaseManifest, PathLengthIsJudgedBelowTheVersionsDirectoryNotTheCurrentOne) {
  namespace fs = std::filesystem;
  testing::TemporaryDirectory directory;
  const json manifest = valid_manifest();  // release r2; longest path native-update/Corvellium.exe
  // Builds a path of exactly the given length in UTF-16 units: the temporary directory, one
  // separator, and as many "v" as remain. For a directory of 30 units and a wanted 227, that is 30
  // + 1 + 196. The temporary directory has to be shorter than the wanted length, as the
  // subtraction is unsigned.
  const auto versions_of_length = [&](std::size_t units) {
    return directory.path() / std::string(units - directory.path().u16string().size() - 1, 'v');
  };
  // The longest file, versions/r2/native-update/Corvellium.exe, may take 259 units.
  const std::size_t fits = 259 - std::string("/r2/native-update/Corvellium.exe").size();
  // The suffix has 32 units, so fits is 227 and the longest installed file reaches 259 exactly;
  // one unit more gives 260 and is refused.
  EXPECT_EQ(failure_of([&] { validate_release_manifest(manifest, "windows-x64", "stable", versions_of_length(fits)); }), "");
  EXPECT_EQ(failure_of([&] { validate_release_manifest(manifest, "windows-x64", "stable", versions_of_length(fits + 1)); }),
            "Installation path too long; choose a shorter directory");

  if (testing::windows_paths()) return;  // Windows cannot enter a directory this long
  // Two components of 200 characters push the current directory beyond 400 while each single name
  // stays within common file name limits. Were the manifest's paths resolved against the current
  // directory, validation would now fail.
  const fs::path long_directory = directory.path() / std::string(200, 'c') / std::string(200, 'c');
  fs::create_directories(long_directory);
  const fs::path before = fs::current_path();
  fs::current_path(long_directory);
  // The working directory belongs to the whole process, so the result is only stored here and is
  // asserted after the old directory is back; later tests then start where they expect to.
  const std::string failure = failure_of([&] { validate(manifest); });
  fs::current_path(before);
  EXPECT_EQ(failure, "");
}

// Each character maps to one character, so the length never changes in these cases: sharp s stays
// as it is instead of becoming "SS". A surrogate pair is mapped as the one character it encodes,
// while an unpaired surrogate passes through and the letter after it is still converted.
TEST(UpperCase, MapsEachCharacterByItsSimpleUpperCase) {
  const struct {
    const char* name;
    std::u16string text;
    std::u16string upper;
  } cases[] = {
      {"ascii", u"bin/gui.exe", u"BIN/GUI.EXE"},
      {"latin", u"\u00e9t\u00e9", u"\u00c9T\u00c9"},
      {"greek and cyrillic", u"\u03b1\u0436", u"\u0391\u0416"},
      {"sharp s keeps its length", u"stra\u00dfe", u"STRA\u00dfE"},
      {"digits and symbols", u"1-_~.", u"1-_~."},
      {"surrogate pair", u"\U00010428", u"\U00010400"},
      {"unpaired surrogate", std::u16string(1, char16_t(0xD801)) + u"a", std::u16string(1, char16_t(0xD801)) + u"A"},
  };
  for (const auto& c : cases) {
    std::u16string upper;
    // ASSERT rather than EXPECT, because the output is worth comparing only after a successful
    // conversion; a failure here ends the test and skips the remaining cases.
    ASSERT_TRUE(platform::upper_case(c.text, &upper)) << c.name;
    EXPECT_EQ(upper, c.upper) << c.name;
  }
}

}  // namespace
}  // namespace native_update
