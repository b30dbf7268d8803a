// The release download made from patches that a signed delta document offers:
// used only when the file at hand and the patch make exactly the signed file,
// otherwise the file is fetched whole, once, and the log says why.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/release_check.h"
#include "engine/release_download.h"
#include "engine/release_fixture.h"
#include "foundation/digest.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "platform/fault_injection.h"
#include "publishing/patch_encoder.h"
#include "publishing/repository_documents.h"
#include "support/child_actions.h"
#include "support/durable_operations.h"
#include "support/failure.h"
#include "support/installation.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::failure_of;
using testing::files_with_data;
using testing::manifest_of;
using testing::varied_bytes;

constexpr const char* kDataPath = "data/app.dat";

std::string with_change(std::string bytes, std::size_t at, const std::string& change) {
  return bytes.replace(at, change.size(), change);
}

// r1 active with a data file of 300 kB; r2 is r1 with a little of that file
// changed, so the data file is the only one the download fetches.
struct DeltaRelease {
  DeltaRelease() { prepare(); }
  DeltaRelease(std::string old_bytes, std::string new_bytes)
      : old_data(std::move(old_bytes)), new_data(std::move(new_bytes)) {
    prepare();
  }
  void prepare() {
    installation.activate("r1", 1, files_with_data("r1", old_data));
    files = files_with_data("r1", new_data);
    manifest = manifest_of("r2", 2, files);
  }
  void serve(const json& patches, const std::vector<std::string>& patch_objects) {
    installation.serve_with_delta(manifest, files, delta_document("r2", patches));
    for (const std::string& bytes : patch_objects) installation.repository().put("objects/" + sha256_hex(bytes), bytes);
  }
  fs::path object() const { return installation.root() / "cache" / "objects" / sha256_hex(new_data); }
  // Whether the cache holds the new data file, as its digest says.
  bool holds_new_data() const { return fs::exists(object()) && sha256_file_hex(object()) == sha256_hex(new_data); }
  std::size_t whole_requests() const { return installation.requests_for("objects/" + sha256_hex(new_data)); }
  // Runs the download, its log lines in `log`.
  json download(std::vector<std::string>& log) {
    InstallationContext context = installation.open();
    context.log_sink = [&](const std::string& line) { log.push_back(line); };
    return download_release(context);
  }

  std::string old_data = varied_bytes(300'000, 1);
  std::string new_data = with_change(old_data, 150'000, "a new block in the middle of the file");
  testing::ClassicInstallation installation;
  testing::ReleaseFiles files;
  json manifest;
};

// What cache/objects holds besides objects: partial, patched and patch files.
std::vector<std::string> scratch_files(const fs::path& root) {
  std::vector<std::string> scratch;
  for (const fs::directory_entry& entry : fs::directory_iterator(root / "cache" / "objects")) {
    const std::string name = path_to_utf8(entry.path().filename());
    if (name.size() != 64) scratch.push_back(name);
  }
  return scratch;
}

bool logged(const std::vector<std::string>& log, const std::string& fragment) {
  for (const std::string& line : log) {
    if (line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

TEST(DeltaDownload, UsesAPatchOnlyWhenItMakesTheSignedFile) {
  const std::string fallback = "patch for data/app.dat not used, the whole file is fetched instead: ";
  const struct Row {
    const char* name;
    // Prepares the installation, returns the patch the document offers and
    // the bytes served as its object.
    std::function<std::pair<json, std::string>(DeltaRelease&)> offer;
    std::size_t patch_requests, whole_requests;
    std::string log;
  } rows[] = {
      {"patch against the active version's copy",
       [](DeltaRelease& r) {
         const auto patch = testing::test_patch(kDataPath, r.old_data, r.new_data);
         return std::pair(patch.entry, patch.bytes);
       },
       1, 0, "file data/app.dat to be made from the active version's copy and a patch of"},
      {"patch against the cache's copy",
       [](DeltaRelease& r) {
         r.installation.activate("r1", 1, files_with_data("r1", "another data file"));
         testing::write_file(r.installation.root() / "cache" / "objects" / sha256_hex(r.old_data), r.old_data);
         const auto patch = testing::test_patch(kDataPath, r.old_data, r.new_data);
         return std::pair(patch.entry, patch.bytes);
       },
       1, 0, "file data/app.dat to be made from the cache's copy"},
      {"source nowhere at hand",
       [](DeltaRelease& r) {
         r.installation.activate("r1", 1, files_with_data("r1", "another data file"));
         const auto patch = testing::test_patch(kDataPath, r.old_data, r.new_data);
         return std::pair(patch.entry, patch.bytes);
       },
       0, 1, ""},
      {"patch not smaller than the file",
       [](DeltaRelease& r) {
         auto patch = testing::test_patch(kDataPath, r.old_data, r.new_data);
         patch.bytes.resize(r.new_data.size(), '\0');
         patch.entry["patch"] = size_and_digest(patch.bytes);
         return std::pair(patch.entry, patch.bytes);
       },
       0, 1, ""},
      {"served patch differs from its signed digest",
       [](DeltaRelease& r) {
         const auto patch = testing::test_patch(kDataPath, r.old_data, r.new_data);
         std::string served = patch.bytes;
         served[served.size() / 2] ^= 1;
         r.installation.repository().put("objects/" + sha256_hex(patch.bytes), served);
         return std::pair(patch.entry, std::string());
       },
       1, 1, fallback + "Downloaded patch hash mismatch"},
      {"patch makes more than the signed size",
       [](DeltaRelease& r) {
         const std::string bytes = make_patch(r.old_data, r.new_data + "more");
         json entry = testing::test_patch(kDataPath, r.old_data, r.new_data).entry;
         entry["patch"] = size_and_digest(bytes);
         return std::pair(entry, bytes);
       },
       1, 1, fallback + "Patch output exceeds signed size"},
      {"patch makes other bytes of the signed size",
       [](DeltaRelease& r) {
         const std::string bytes = make_patch(r.old_data, with_change(r.new_data, 0, "other"));
         json entry = testing::test_patch(kDataPath, r.old_data, r.new_data).entry;
         entry["patch"] = size_and_digest(bytes);
         return std::pair(entry, bytes);
       },
       1, 1, fallback + "Patched file hash mismatch"},
  };
  for (const Row& row : rows) {
    DeltaRelease release;
    const auto [entry, bytes] = row.offer(release);
    release.serve(json::array({entry}), bytes.empty() ? std::vector<std::string>{} : std::vector{bytes});
    std::vector<std::string> log;
    std::vector<platform::DurableOperation> operations;
    operations = testing::durable_operations_of([&] { EXPECT_EQ(release.download(log).at("state"), "ready") << row.name; });

    EXPECT_TRUE(release.holds_new_data()) << row.name;
    EXPECT_EQ(read_json_file(release.installation.root() / "state" / "ready.json"), release.manifest) << row.name;
    const std::string patch_digest = entry["patch"]["sha256"];
    EXPECT_EQ(release.installation.requests_for("objects/" + patch_digest), row.patch_requests) << row.name;
    EXPECT_EQ(release.whole_requests(), row.whole_requests) << row.name;
    if (!row.log.empty()) {
      EXPECT_TRUE(logged(log, row.log)) << row.name << ": " << serialise_json(log);
    }
    EXPECT_EQ(testing::unprotected_publications(operations, release.installation.root()), std::vector<std::string>())
        << row.name;
    EXPECT_EQ(scratch_files(release.installation.root()), std::vector<std::string>()) << row.name;
  }
}

// A file larger than what making it may hold in memory is made from its patch
// as exactly as a small one, and refused on the same grounds.
TEST(DeltaDownload, MakesAFileLargerThanTheMemoryBoundFromItsPatch) {
  const std::string old_data = varied_bytes(72 << 20, 7);
  const std::string new_data = with_change(old_data, 40 << 20, "a change far into a large file");
  // The fastest level: the patch's strength is not under test here.
  const auto patch_of = [&](const std::string& target) {
    std::string bytes = make_patch(old_data, target, 1);
    json entry = patch_entry(kDataPath, size_and_digest(old_data), size_and_digest(new_data), size_and_digest(bytes));
    return std::pair(entry, bytes);
  };
  const struct {
    const char* name;
    std::pair<json, std::string> patch;
    bool whole_file;  // fetched whole after the patch was refused
    std::string log;
  } cases[] = {
      {"the signed file", patch_of(new_data), false, ""},
      {"other bytes of the signed size", patch_of(with_change(new_data, 1 << 20, "other")), true,
       "Patched file hash mismatch"},
      {"more than the signed size", patch_of(new_data + "more"), true, "Patch output exceeds signed size"},
  };
  for (const auto& c : cases) {
    DeltaRelease release(old_data, new_data);
    release.serve(json::array({c.patch.first}), {c.patch.second});
    std::vector<std::string> log;
    EXPECT_EQ(release.download(log).at("state"), "ready") << c.name;
    EXPECT_TRUE(release.holds_new_data()) << c.name;
    // On a busy machine the 72 MiB transfer may take a retry: how many
    // requests it took is not what this test is about.
    EXPECT_EQ(release.whole_requests() > 0, c.whole_file) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(log, c.log)) << c.name << ": " << serialise_json(log);
    }
    EXPECT_EQ(scratch_files(release.installation.root()), std::vector<std::string>()) << c.name;
  }
}

// Without a delta document, and for every operation but the download, the
// requests are those of a release that never had one.
TEST(DeltaDownload, OnlyTheDownloadReadsTheDeltaDocument) {
  const struct {
    const char* name;
    bool delta;
  } cases[] = {{"without a delta document", false}, {"with one", true}};
  for (const auto& c : cases) {
    DeltaRelease release;
    const auto patch = testing::test_patch(kDataPath, release.old_data, release.new_data);
    if (c.delta) {
      release.serve(json::array({patch.entry}), {patch.bytes});
    } else {
      release.installation.serve(release.manifest, release.files);
    }
    InstallationContext context = release.installation.open();
    EXPECT_EQ(check_for_update(context).at("download_bytes"), release.new_data.size()) << c.name;
    EXPECT_EQ(release.installation.requests_for("delta.json"), 0u) << c.name;
    download_release(context);
    EXPECT_EQ(release.installation.requests_for("delta.json"), c.delta ? 1u : 0u) << c.name;
    EXPECT_EQ(release.whole_requests(), c.delta ? 0u : 1u) << c.name;
    EXPECT_TRUE(release.holds_new_data()) << c.name;
  }
}

TEST(DeltaDownload, ADeltaDocumentThatFailsItsChecksIsPassedOver) {
  const struct {
    const char* name;
    std::function<void(json& delta)> change;  // before it is signed
    bool other_bytes;                          // served instead of the signed ones
    std::string log;
  } cases[] = {
      {"served bytes differ from the signed description", nullptr, true,
       "delta document of stable not used: Signed metadata hash mismatch"},
      {"an entry without its patch", [](json& delta) { delta["patches"][0].erase("patch"); }, false,
       "delta document of stable not used: Invalid delta document"},
      {"a digest in upper case",
       [](json& delta) {
         std::string digest = delta["patches"][0]["source"]["sha256"];
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         delta["patches"][0]["source"]["sha256"] = digest;
       },
       false, "delta document of stable not used: Invalid delta document"},
  };
  for (const auto& c : cases) {
    DeltaRelease release;
    const auto patch = testing::test_patch(kDataPath, release.old_data, release.new_data);
    json delta = delta_document("r2", json::array({patch.entry}));
    if (c.change) c.change(delta);
    release.serve(delta["patches"], {patch.bytes});
    if (c.other_bytes) {
      const std::string bytes = serialise_json(delta_document("r2", delta["patches"]));
      std::string other = bytes;
      other[other.size() / 2] ^= 1;
      release.installation.repository().put(target_file("stable", sha256_hex(bytes), "delta.json"), other);
    }
    std::vector<std::string> log;
    EXPECT_EQ(release.download(log).at("state"), "ready") << c.name;
    EXPECT_TRUE(logged(log, c.log)) << c.name << ": " << serialise_json(log);
    EXPECT_EQ(release.whole_requests(), 1u) << c.name;
    EXPECT_TRUE(release.holds_new_data()) << c.name;
  }
}

// A failure at any durable operation of the download ends it with that
// failure, or, inside the patch path, falls back to the whole file; either
// way the next run completes it.
TEST(DeltaDownload, AFailureAnywhereFallsBackOrLeavesTheNextRunToFinish) {
  std::uint64_t operations = 0;
  const DeltaRelease data;
  const auto patch = testing::test_patch(kDataPath, data.old_data, data.new_data);
  {
    DeltaRelease release;
    release.serve(json::array({patch.entry}), {patch.bytes});
    std::vector<std::string> log;
    const std::uint64_t before = platform::durable_operation_count();
    release.download(log);
    operations = platform::durable_operation_count() - before;
  }
  std::size_t fell_back = 0;
  for (std::uint64_t point = 1; point <= operations; ++point) {
    DeltaRelease release;
    release.serve(json::array({patch.entry}), {patch.bytes});
    std::vector<std::string> log;
    // Disk full: an error no step retries.
    platform::inject_fault(point, 112);
    const std::string error = failure_of([&] { release.download(log); });
    platform::clear_fault();
    const bool fallback = logged(log, "patch for data/app.dat not used");
    fell_back += fallback;
    if (fallback) {
      EXPECT_EQ(error, "") << "failure at " << point;
      EXPECT_EQ(release.whole_requests(), 1u) << "failure at " << point;
    }
    if (!error.empty()) {
      std::vector<std::string> again;
      EXPECT_EQ(failure_of([&] { release.download(again); }), "") << "failure at " << point;
    }
    EXPECT_TRUE(release.holds_new_data()) << "failure at " << point;
  }
  EXPECT_GE(fell_back, 5u) << "the patch's transfer, its application and its flush each fall back";
}

// Wherever the process ends, the cache holds only complete objects named by
// their digest, and the next run goes on with the patch: a crash never turns
// into a download of the whole file.
TEST(DeltaDownload, ACrashAnywhereOnThePatchPathLeavesAConsistentCache) {
  DeltaRelease release;
  const auto patch = testing::test_patch(kDataPath, release.old_data, release.new_data);
  release.serve(json::array({patch.entry}), {patch.bytes});
  int swept = 0;
  for (std::uint64_t point = 1;; ++point) {
    const int exit_code =
        testing::run_child_action("download-release", point, {path_to_utf8(release.installation.root())});
    EXPECT_EQ(testing::misnamed_cache_objects(release.installation.root()), std::vector<std::string>{})
        << "crash at " << point;
    if (exit_code == 0) break;
    ASSERT_EQ(exit_code, platform::kInjectedCrashExitCode) << point;
    ++swept;
  }
  EXPECT_GT(swept, 10);
  EXPECT_TRUE(release.holds_new_data());
  EXPECT_EQ(scratch_files(release.installation.root()), std::vector<std::string>());
  EXPECT_EQ(release.whole_requests(), 0u);
  EXPECT_GE(release.installation.requests_for("objects/" + sha256_hex(patch.bytes)), 1u);
}

}  // namespace
}  // namespace native_update
