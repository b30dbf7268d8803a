/*
 * Runs download_release against a loopback HTTP server and checks what it leaves on disk: the
 * object cache, state/ready.json, the update lease and the requests the server recorded. Most
 * tests build a Download, which serves release r2 to a classic installation whose active release
 * is r1, then open a context and download. The layered tests do the same with a signed catalog and
 * a policy file, after a check_for_update. Failures are provoked through server misbehaviour,
 * injected free space, injected faults and a child process ended at a chosen point. Injected
 * settings outlive the call they are meant for, so the tests clear them before going on.
 */
#include "engine/release_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "engine/object_fetch.h"
#include "engine/release_check.h"
#include "engine/release_fixture.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "installation/lease.h"
#include "platform/fault_injection.h"
#include "support/child_actions.h"
#include "support/durable_operations.h"
#include "support/failure.h"
#include "support/file_images.h"
#include "support/installation.h"
#include "support/layered_installation.h"
#include "support/nginx_frontend.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::application_files;
using testing::ClassicInstallation;
using testing::failure_of;
using testing::files_with_data;
using testing::manifest_of;
using testing::ReleaseFiles;
using testing::write_file;

// Probes by taking the lease: failure_of gives an empty string when the call throws nothing. The
// result of acquire_lease is dropped inside the lambda, so the probe must not keep the lease; one
// test downloads again right after it.
bool lease_is_free(const InstallationContext& context) {
  return failure_of([&] { acquire_lease(context, "state/update.lock"); }).empty();
}

// Counts per file, not per object: two files with equal bytes would count twice although they
// share one name in the cache.
std::uint64_t total_size(const ReleaseFiles& files) {
  std::uint64_t total = 0;
  for (const auto& file : files) total += file.bytes.size();
  return total;
}

// Where the installation's requests go: to the test server, or through nginx
// speaking HTTP/2, where the objects are streams of one connection.
enum class Route { direct, http2 };

// The name becomes a suffix of the test's name, where gtest takes only letters, digits and
// underscores, so "HTTP/2" could not be used.
std::string route_name(const ::testing::TestParamInfo<Route>& info) {
  return info.param == Route::direct ? "Direct" : "Http2";
}

// Release r2 with a data file of `data_size` bytes, served with its objects.
struct Download {
  explicit Download(std::size_t data_size = 100, Route route = Route::direct)
      : files(files_with_data("r2", pattern(data_size))) {
    manifest = manifest_of("r2", 2, files);
    installation.serve(manifest, files);
    // use_server rewrites install.json on disk. Doing it in the constructor puts the new address
    // in place before a test opens its context or starts a child process.
    if (route == Route::http2) {
      frontend.emplace(installation.server());
      installation.use_server(frontend->base_url());
    }
  }
  // Since 7 and 26 share no factor, the bytes run through all 26 letters before repeating: a, h,
  // o, v, then 28 % 26 = 2 gives c. A '#' therefore differs from the pattern at every position,
  // which the test of wrong partial bytes relies on.
  static std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i * 7 % 26);
    return bytes;
  }
  // Relies on application_files listing data/app.dat last. files_with_data replaces that file by
  // its path, while this takes the last entry, so both must mean the same file.
  const testing::ReleaseFile& data() const { return files.back(); }
  // The name comes from the content alone, so a test can work out where an object belongs without
  // asking the code under test.
  fs::path object(const testing::ReleaseFile& file) const {
    return installation.root() / "cache" / "objects" / sha256_hex(file.bytes);
  }
  fs::path part(const testing::ReleaseFile& file) const { return object(file).string() + ".part"; }
  fs::path ready() const { return installation.root() / "state" / "ready.json"; }

  // Members are destroyed in reverse order, so the frontend goes before the installation, which
  // owns the server the frontend passes requests to. The files must also precede the manifest
  // built from them.
  ClassicInstallation installation;
  ReleaseFiles files;
  json manifest;
  std::optional<testing::NginxFrontend> frontend;
};

class DownloadReleaseOver : public ::testing::TestWithParam<Route> {
 protected:
  // A skip in SetUp keeps the test body from running, so no Download tries to start a frontend
  // where nginx is missing.
  void SetUp() override {
    if (GetParam() == Route::http2 && !testing::NginxFrontend::available()) GTEST_SKIP() << "needs nginx";
  }
};
INSTANTIATE_TEST_SUITE_P(Routes, DownloadReleaseOver, ::testing::Values(Route::direct, Route::http2), route_name);

TEST_P(DownloadReleaseOver, FlushesTheCacheDirectoryOnceBeforeRecordingTheRelease) {
  Download download(100, GetParam());
  InstallationContext context = download.installation.open();
  // Recording starts after the context is open and stops right after the download, so the indexes
  // below count operations of download_release alone.
  platform::record_durable_operations(true);
  download_release(context);
  const std::vector<platform::DurableOperation> operations = platform::recorded_durable_operations();
  platform::record_durable_operations(false);

  const fs::path objects = download.installation.root() / "cache" / "objects";
  std::vector<std::size_t> renames, flushes;
  std::size_t recorded = operations.size();
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const platform::DurableKind kind = operations[i].kind;
    const fs::path& path = operations[i].path;
    // The path of a rename is its destination. Comparing the parent directory picks out the
    // objects being published in the cache and leaves out renames into state.
    if (kind == platform::DurableKind::rename && path.parent_path() == objects) renames.push_back(i);
    if (kind == platform::DurableKind::flush_directory && path == objects) flushes.push_back(i);
    if (kind == platform::DurableKind::rename && path == download.ready()) recorded = i;
  }
  // These two must stop the test on failure, because renames.back() and flushes[0] below are
  // undefined on empty vectors.
  ASSERT_EQ(renames.size(), download.files.size());
  ASSERT_EQ(flushes.size(), 1u);
  // One flush covers all the new directory entries only if it follows the last rename: with
  // renames at 5, 9 and 12, a flush at 10 would leave the last one unprotected.
  EXPECT_GT(flushes[0], renames.back());
  EXPECT_LT(flushes[0], recorded) << "state/ready.json was written before the objects were durable";
  // Each object is flushed before its rename, like every other publication.
  EXPECT_EQ(testing::unprotected_publications(operations, download.installation.root()), std::vector<std::string>());
}

// The download's threads interleave their operations: the order check takes
// each thread's publications on their own, and still finds what one of them
// leaves undone.
TEST(DownloadRelease, TheOrderCheckTellsTheThreadsApart) {
  using platform::DurableKind;
  using Operations = std::vector<platform::DurableOperation>;
  // The operations below are written by hand, not recorded from a run, so the paths serve only as
  // labels to compare.
  const fs::path root = fs::path("root");
  const fs::path state = root / "state";
  const fs::path objects = root / "cache" / "objects";
  const fs::path status = state / "update-status.json";
  const fs::path temporary = state / "update-status.json.1.tmp";
  const fs::path part = objects / "a.part";
  const fs::path object = objects / "a";
  // A progress record written whole by the calling thread (1).
  const Operations written = {{DurableKind::create, temporary, {}, 1},
                              {DurableKind::write, {}, {}, 1},
                              {DurableKind::flush, {}, {}, 1}};
  // Takes the first list by value, so `written` and `published` stay unchanged and can be used
  // again in the next case.
  const auto with = [](Operations operations, const Operations& more) {
    operations.insert(operations.end(), more.begin(), more.end());
    return operations;
  };
  const platform::DurableOperation renamed = {DurableKind::rename, status, temporary, 1};
  const platform::DurableOperation state_flushed = {DurableKind::flush_directory, state, {}, 1};
  // A worker (2) publishing an object from a part it flushed.
  const Operations published = {{DurableKind::flush, part, {}, 2}, {DurableKind::rename, object, part, 2}};
  // Flushed by thread 1 although thread 2 renamed the object. The first case expects no fault from
  // that, whereas a state directory flushed by the other thread does not count for the record's
  // rename in the second.
  const platform::DurableOperation objects_flushed = {DurableKind::flush_directory, objects, {}, 1};
  // Faults number the operations from 1. `written` takes 1 to 3 and the record's rename is 4; in
  // the last case the flush of state is 5 and the object's rename is 6.
  const struct {
    const char* name;
    Operations operations;
    std::vector<std::string> faults;
  } cases[] = {
      {"a worker's rename between the record's rename and its flush",
       with(with(written, {renamed}), with(published, {state_flushed, objects_flushed})), {}},
      {"the record's directory flushed by another thread only",
       with(with(written, {renamed}), with(published, {{DurableKind::flush_directory, state, {}, 2}, objects_flushed})),
       {"operation 4 (rename to state/update-status.json) is not followed by a flush of state"}},
      {"an object from a part this run never flushed",
       with(written, {renamed, state_flushed, {DurableKind::rename, object, part, 2}, objects_flushed}),
       {"operation 6 (rename to cache/objects/a) publishes an object before it is flushed"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::unprotected_publications(c.operations, root), c.faults) << c.name;
  }
}

TEST(DownloadRelease, FetchesEachMissingObjectIntoTheCache) {
  Download download(300'000);
  std::vector<json> records;
  InstallationContext context = download.installation.open();
  context.progress_receiver = [&](const json& record) { records.push_back(record); };
  const json result = download_release(context);

  // The expected total is the size of the whole release, which holds only because no file of r2
  // has the same content as one of r1: what the active version holds is not counted.
  const std::uint64_t total = total_size(download.files);
  // The whole document is compared, so an additional key in the result fails the test as well.
  EXPECT_EQ(result, json({{"state", "ready"},
                          {"release_id", "r2"},
                          {"version", "2.5.2"},
                          {"total_bytes", total},
                          {"done_bytes", total}}));
  for (const auto& file : download.files) {
    EXPECT_EQ(testing::read_file(download.object(file)), file.bytes) << file.path;
    EXPECT_FALSE(fs::exists(download.part(file))) << file.path;
  }
  EXPECT_EQ(read_json_file(download.ready()), download.manifest);
  EXPECT_FALSE(fs::exists(download.installation.root() / "state" / "ready-settings.json"));
  EXPECT_TRUE(lease_is_free(context));

  // Records: "downloading" from 0, never going back, ending at the total; then "ready".
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.front().at("done_bytes"), 0);
  std::uint64_t last = 0;
  // The bound leaves out the last record, which is the "ready" one. Equal neighbours pass, since
  // progress may be reported again without new bytes.
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    EXPECT_EQ(records[i].at("state"), "downloading");
    EXPECT_EQ(records[i].at("total_bytes"), total);
    EXPECT_GE(records[i].at("done_bytes").get<std::uint64_t>(), last);
    last = records[i].at("done_bytes");
  }
  EXPECT_EQ(records.back().at("state"), "ready");

  // A second run finds every file in the cache: nothing is fetched again.
  const std::size_t fetched = download.installation.requests_for("objects/");
  EXPECT_EQ(fetched, download.files.size());
  // Overwriting the record first makes the last check below meaningful: the manifest can be back
  // in ready.json only if the second run wrote it, even with nothing to fetch.
  testing::write_file(download.installation.root() / "state" / "ready.json", "{}");
  const json again = download_release(context);
  EXPECT_EQ(again.at("total_bytes"), 0);
  EXPECT_EQ(download.installation.requests_for("objects/"), fetched);
  EXPECT_EQ(read_json_file(download.ready()), download.manifest);
}

TEST(DownloadRelease, FetchesNothingTheActiveVersionHolds) {
  ClassicInstallation installation;
  // Release r2 lists exactly the contents of r1, so each digest is already present in the active
  // version.
  const json manifest = manifest_of("r2", 2, application_files("r1"));
  // No objects are handed to the server, so a download that asked for one could not be given it.
  installation.serve(manifest);
  InstallationContext context = installation.open();
  const json result = download_release(context);
  EXPECT_EQ(result.at("total_bytes"), 0);
  EXPECT_EQ(result.at("done_bytes"), 0);
  EXPECT_EQ(read_json_file(installation.root() / "state" / "ready.json"), manifest);
  EXPECT_EQ(installation.requests_for("objects/"), 0u);
}

TEST(DownloadRelease, RefusesAReleaseThatIsNotNewer) {
  ClassicInstallation installation;
  // Sequence 1 equals that of the active release, so this covers the boundary: an equal sequence
  // already counts as not newer.
  installation.serve(manifest_of("r1", 1, application_files("r1")));
  InstallationContext context = installation.open();
  EXPECT_EQ(failure_of([&] { download_release(context); }), "No newer release");
  EXPECT_FALSE(fs::exists(installation.root() / "state" / "ready.json"));
  EXPECT_TRUE(lease_is_free(context));
}

TEST(DownloadRelease, FinishesPartialFilesLeftByAnEarlierRun) {
  // A complete part is published without a request. Half a part costs one request for the rest,
  // and the hash is checked over old and new bytes together, so 500 wrong bytes show up only once
  // the file has its full 1000.
  const struct {
    const char* name;
    std::size_t kept;       // bytes of the data file already in its .part
    bool wrong;             // whether those bytes are not the object's
    std::string error;
    std::size_t requests;   // requests for the data object
  } cases[] = {
      {"complete", 1000, false, "", 0},
      {"half, right bytes", 500, false, "", 1},
      {"half, wrong bytes", 500, true, "Downloaded file hash mismatch; candidate not installed", 1},
  };
  for (const auto& c : cases) {
    Download download(1000);
    const std::string data = download.data().bytes;
    // The part is written under the name the download will look for, the digest of the right
    // bytes, even when its content is wrong.
    write_file(download.part(download.data()), c.wrong ? std::string(c.kept, '#') : data.substr(0, c.kept));

    InstallationContext context = download.installation.open();
    const auto operations = testing::durable_operations_of(
        [&] { EXPECT_EQ(failure_of([&] { download_release(context); }), c.error) << c.name; });
    // The earlier run may have ended before it flushed the part it completed.
    if (c.error.empty()) {
      EXPECT_EQ(testing::unprotected_publications(operations, download.installation.root()),
                std::vector<std::string>())
          << c.name;
    }
    const std::string data_path = "objects/" + sha256_hex(data);
    // Counted before the second download of the failing case, which would add a request of its
    // own.
    EXPECT_EQ(download.installation.requests_for(data_path), c.requests) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(testing::read_file(download.object(download.data())), data) << c.name;
      continue;
    }
    // What failed stays for the next attempt; nothing the install reads is touched.
    EXPECT_EQ(fs::file_size(download.part(download.data())), data.size()) << c.name;
    EXPECT_FALSE(fs::exists(download.object(download.data()))) << c.name;
    EXPECT_FALSE(fs::exists(download.ready())) << c.name;
    EXPECT_TRUE(lease_is_free(context)) << c.name;
    // A full part that is wrong is fetched again from its first byte.
    download_release(context);
    EXPECT_EQ(testing::read_file(download.object(download.data())), data) << c.name;
  }
}

TEST(DownloadRelease, ChecksFreeSpaceOnceBeforeTheFirstByte) {
  Download download;
  // Room for the new objects and a staged copy of the whole release.
  const std::uint64_t required = 2 * total_size(download.files);
  // Both cases share one installation, so the refused one has to come first. After a successful
  // download the objects would be in the cache, and neither the space needed nor the request count
  // would be as expected.
  const struct {
    std::uint64_t available;
    std::string error;
  } cases[] = {
      {required + kStagingSpaceMargin - 1,
       "Insufficient disk space for a complete staged update\n磁盘空间不足：这一步需要 " +
           std::to_string((required + kStagingSpaceMargin + 1048575) / 1048576) + " MB 可用空间（" +
           path_to_utf8(download.installation.root()) + "），当前可用 " +
           std::to_string((required + kStagingSpaceMargin - 1) / 1048576) + " MB。请释放空间后重试。"},
      {required + kStagingSpaceMargin, ""},
  };
  for (const auto& c : cases) {
    platform::inject_available_space(c.available);
    InstallationContext context = download.installation.open();
    const std::string error = failure_of([&] { download_release(context); });
    // Cleared before the checks, so that the injected figure applies to this download only.
    platform::inject_available_space(std::nullopt);
    EXPECT_EQ(error, c.error) << c.available;
    // The server's count runs on across the cases; it fits the second case because the first made
    // no object request.
    EXPECT_EQ(download.installation.requests_for("objects/"), c.error.empty() ? download.files.size() : 0u);
    EXPECT_EQ(fs::exists(download.ready()), c.error.empty());
  }
}

TEST(EnsureStagingSpace, ComparesWithoutOverflow) {
  ClassicInstallation installation;
  const InstallationContext context = installation.open();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The pairs sit on both sides of the limit. In the fourth, required plus the margin is max + 1,
  // which wraps to 0, so comparing that sum with the available space would wrongly accept it. In
  // the last, 10 - max wraps to 11, so subtracting without a check would mislead too.
  const struct {
    std::uint64_t available;
    std::uint64_t required;
    bool enough;
  } cases[] = {
      {kStagingSpaceMargin, 0, true},
      {kStagingSpaceMargin - 1, 0, false},
      {max, max - kStagingSpaceMargin, true},
      {max, max - kStagingSpaceMargin + 1, false},
      {10, max, false},
  };
  for (const auto& c : cases) {
    platform::inject_available_space(c.available);
    const std::string error = failure_of([&] { ensure_staging_space(context, c.required); });
    EXPECT_EQ(error.empty(), c.enough) << c.available << " " << c.required;
  }
  platform::inject_available_space(std::nullopt);
  // The real figure of the test volume.
  EXPECT_EQ(failure_of([&] { ensure_staging_space(context, 0); }), "");
}

// The cancel arrives while the server holds the rest of a body back: the
// transfer waiting for it ends without waiting for data.
TEST(DownloadRelease, ACancelDuringATransferKeepsThePartAndFreesTheLease) {
  Download download(4 << 20);
  std::atomic<bool> cancel{false};
  // Tells the server's callback that the download has returned. It is atomic because the callback
  // waits on it while this thread is still inside download_release.
  std::atomic<bool> returned{false};
  const std::string data_path = "repo/objects/" + sha256_hex(download.data().bytes);
  // The callback runs after 1 MiB of the 4 MiB body. It sets the cancel and then holds the rest
  // back until the download returns, or for at most 1000 waits of 10 ms, so a download that
  // ignored the cancel would not hang the test for good.
  download.installation.server().misbehave(data_path, {.mid_body_after = 1 << 20, .mid_body = [&] {
                                                         cancel = true;
                                                         for (int i = 0; i < 1000 && !returned; ++i) {
                                                           std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                                         }
                                                       }});

  InstallationContext context = download.installation.open();
  context.cancel_flag = &cancel;
  EXPECT_THROW(download_release(context), Cancelled);
  returned = true;
  EXPECT_EQ(read_json_file(download.installation.root() / "state" / "update-status.json").at("state"), "cancelled");
  EXPECT_TRUE(lease_is_free(context));
  const std::uint64_t kept = fs::file_size(download.part(download.data()));
  // Only the bounds are checked, because how much of the first 1 MiB reached the part before the
  // cancel took effect depends on timing.
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, download.data().bytes.size());
  EXPECT_FALSE(fs::exists(download.object(download.data())));
  EXPECT_FALSE(fs::exists(download.ready()));

  // The next run continues the partial file where it stopped.
  download.installation.server().misbehave(data_path, {});
  // The context keeps a pointer to this flag, so it has to be reset before the same context can
  // download again.
  cancel = false;
  download_release(context);
  EXPECT_EQ(testing::read_file(download.object(download.data())), download.data().bytes);
  // Other objects may have been stopped too and fetched again alongside.
  const auto requests = download.installation.server().requests();
  // Searched from the end because the cancelled run requested the same path earlier. Recorded
  // paths start with a slash, while those given to misbehave do not.
  const auto last = std::find_if(requests.rbegin(), requests.rend(),
                                 [&](const testing::RecordedRequest& request) { return request.path == "/" + data_path; });
  ASSERT_NE(last, requests.rend());
  // Range offsets count from 0, so the first missing byte has the number of bytes kept: with 1000
  // kept, the request asks for bytes=1000-.
  EXPECT_EQ(last->header("Range"), "bytes=" + std::to_string(kept) + "-");
}

// Every object is in flight at once; the data object's server refuses it
// only when each of the others has sent part of its body and holds the rest
// back, for a while after the refusal. The refusal is what the download
// reports, and nothing is published from the others' partial files, which
// are stopped whether their wait is cut short or their next block arrives.
TEST(DownloadRelease, TheFirstFailureAmongParallelTransfersStopsTheOthers) {
  Download download(4096);
  // If there were more files than parallel transfers, some would not start until others ended,
  // `held` could not reach its target, and the refusal would come only after the 5 second limit.
  ASSERT_LE(download.files.size(), kParallelObjectTransfers);
  std::atomic<std::size_t> held{0};
  std::atomic<bool> refused{false};
  // Polls every 10 ms and gives up after the given time, so a missed condition ends in a failed
  // expectation instead of a hang.
  const auto wait_until = [](const std::function<bool()>& done, int milliseconds) {
    for (int i = 0; i < milliseconds / 10 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  const std::size_t others = download.files.size() - 1;
  for (const testing::ReleaseFile& file : download.files) {
    const std::string path = "repo/objects/" + sha256_hex(file.bytes);
    // Compares addresses, not contents. It works because the loop variable is a reference into the
    // same vector that data() refers to; a copy would not match.
    if (&file == &download.data()) {
      download.installation.server().misbehave(path, {.statuses = {404}, .on_request = [&] {
                                                        wait_until([&] { return held == others; }, 5000);
                                                        refused = true;
                                                      }});
    } else {
      download.installation.server().misbehave(path, {.mid_body_after = 2, .mid_body = [&] {
                                                        ++held;
                                                        wait_until([&] { return refused.load(); }, 5000);
                                                        // `refused` is set as the refusal is being answered,
                                                        // so this delay gives the 404 time to reach the
                                                        // client before the rest of these bodies can
                                                        // complete.
                                                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                                      }});
    }
  }

  InstallationContext context = download.installation.open();
  EXPECT_EQ(failure_of([&] { download_release(context); }),
            "Update server returned HTTP 404\nURL: " + download.installation.server().base_url() + "repo/objects/" +
                sha256_hex(download.data().bytes));
  EXPECT_EQ(held, others) << "every other transfer was under way";
  for (const testing::ReleaseFile& file : download.files) {
    EXPECT_FALSE(fs::exists(download.object(file))) << file.path;
  }
  EXPECT_FALSE(fs::exists(download.ready()));
}

// Runs in the child process that run_child_action starts, with the installation's root as its only
// argument. The 0 returned here is how the sweep below recognises a run that got to its end.
const testing::ChildActionRegistration kDownload("download-release", [](const std::vector<std::string>& arguments) {
  InstallationContext context = open_installation(path_from_utf8(arguments.at(0)), true);
  download_release(context);
  return 0;
});

// Every object in the cache is complete and named by its digest, wherever the
// process ended; the next run finishes the download.
TEST_P(DownloadReleaseOver, ACrashAnywhereLeavesAConsistentCache) {
  // All runs share this installation, so each one continues from whatever the crash before it left
  // in the cache and in state.
  Download download(200'000, GetParam());
  int swept = 0;
  // There is no fixed upper bound: the point moves on by one until a child finishes before
  // reaching it and exits with 0.
  for (std::uint64_t point = 1;; ++point) {
    const int exit_code =
        testing::run_child_action("download-release", point, {path_to_utf8(download.installation.root())});
    EXPECT_EQ(testing::misnamed_cache_objects(download.installation.root()), std::vector<std::string>{})
        << "crash at " << point;
    if (exit_code == 0) break;
    ASSERT_EQ(exit_code, platform::kInjectedCrashExitCode) << point;
    ++swept;
    // The record may already be there if the crash came after it was published; in that case it
    // has to be the whole manifest.
    if (fs::exists(download.ready())) {
      EXPECT_EQ(read_json_file(download.ready()), download.manifest) << "crash at " << point;
    }
  }
  // Guards against a sweep that proves nothing, for example because the child finished at once
  // without a crash being injected.
  EXPECT_GT(swept, 10);
  for (const auto& file : download.files) EXPECT_EQ(testing::read_file(download.object(file)), file.bytes);
}

// Each durable operation of the download failed, once with a sharing
// violation or with the disk full from then on, among objects that arrive
// whole in memory and one that does not: the download completes or fails,
// leaves nothing misnamed in the cache, and the next one completes.
TEST(DownloadRelease, AFailedDurableOperationFailsTheDownloadOrIsRetried) {
  Download download(200'000);
  const fs::path root = download.installation.root();
  // The copy lies beside the root in the same temporary directory. Each point starts from it,
  // since with the objects of the previous point still cached the numbered operations would not
  // come up again.
  const fs::path pristine = root.parent_path() / "pristine";
  testing::copy_tree(root, pristine);
  const auto downloaded = [&] {
    InstallationContext context = download.installation.open();
    return failure_of([&] { download_release(context); });
  };
  // A run without faults must succeed, and its number of operations sets the range from which the
  // points are taken.
  const std::uint64_t total = testing::durable_operations_of([&] { EXPECT_EQ(downloaded(), ""); }).size();
  for (const testing::SweptFault& fault : testing::kSweptFaults) {
    std::map<std::string, int> outcomes;
    for (const std::uint64_t point : testing::swept_points(total, 3)) {
      const std::string name = std::string(fault.name) + " at " + std::to_string(point);
      testing::copy_tree(pristine, root);
      platform::inject_fault(point, fault.error, fault.count);
      const std::string failure = downloaded();
      // Cleared before anything else touches the disk, as a disk-full fault would otherwise go on
      // to hit the follow-up download and the next restore.
      platform::clear_fault();
      // Groups failures by the text before the error code: "Cannot read file update-policy.json:
      // Windows error 2" counts as "Cannot read file update-policy.json". A message without that
      // part is kept whole, since find then returns npos.
      ++outcomes[failure.empty() ? "completed" : failure.substr(0, failure.find(": Windows error"))];
      EXPECT_EQ(testing::misnamed_cache_objects(root), std::vector<std::string>()) << name;
      if (!failure.empty()) {
        EXPECT_EQ(downloaded(), "") << "download after " << name;
      }
      // Holds on both paths: either the download completed despite the fault, or the one after it
      // did.
      for (const auto& file : download.files) EXPECT_EQ(testing::read_file(download.object(file)), file.bytes) << name;
    }
    std::cout << fault.name << " (error " << fault.error << "), " << testing::swept_points(total, 3).size() << " of "
              << total << " durable operations:\n";
    for (const auto& [outcome, count] : outcomes) std::cout << "  " << count << " x " << outcome << "\n";
  }
}

// A layered installation on legacy251 offered the stable release l2.
struct LayeredDownload {
  LayeredDownload() {
    origin.publish_bridge_entry(installation.component().release(testing::LayeredInstallation::kBridgeSequence,
                                                                 json::array({installation.legacy_identity()})),
                                1);
    origin.publish_catalog("legacy251", "stable", testing::catalog_document("legacy251", "stable", json::array({release})),
                           2);
    origin.put_objects(application_files("l2"));
    // The 3 is the policy revision that ready-settings.json is expected to record.
    installation.write_policy(false, 3);
  }
  // The order matters: the origin needs the server, and the installation needs the directory and
  // the origin's URL. `release` may come last because the constructor's body runs after all
  // members are initialised.
  testing::TemporaryDirectory directory;
  testing::TestHttpServer server;
  testing::LayeredOrigin origin{server};
  testing::LayeredInstallation installation{directory.path() / "root", origin.url()};
  json release = testing::layered_release("l2", 7, "stable", "legacy251");
};

TEST(DownloadRelease, LayeredRecordsThePolicyRevisionItWasPreparedUnder) {
  LayeredDownload layered;
  InstallationContext context = open_installation(layered.installation.root(), true);
  EXPECT_EQ(check_for_update(context).at("state"), "available");
  const json result = download_release(context);
  EXPECT_EQ(result.at("release_id"), "l2");
  EXPECT_EQ(result.at("track"), "legacy251");
  EXPECT_EQ(result.at("target_track"), "legacy251");
  // Holds the revision and nothing else. A classic download leaves no such file, as the first
  // cache test checks.
  EXPECT_EQ(read_json_file(layered.installation.root() / "state" / "ready-settings.json"), json({{"revision", 3}}));
  EXPECT_EQ(read_json_file(layered.installation.root() / "state" / "ready.json"), layered.release);
}

TEST(DownloadRelease, LayeredPolicyRemovedAfterTheCheckFailsAfterFetching) {
  LayeredDownload layered;
  const fs::path state = layered.installation.root() / "state";
  InstallationContext context = open_installation(layered.installation.root(), true);
  EXPECT_EQ(check_for_update(context).at("state"), "available");
  // Removed between the check and the download, so the check still sees a policy and only the
  // download finds it gone.
  fs::remove(state / "update-policy.json");
  EXPECT_EQ(failure_of([&] { download_release(context); }), "Cannot read file update-policy.json: Windows error 2");
  // The record is present although the download failed, which shows the order of the steps:
  // objects and ready.json are written before the policy is read for ready-settings.json.
  EXPECT_EQ(read_json_file(state / "ready.json"), layered.release);
  EXPECT_FALSE(fs::exists(state / "ready-settings.json"));
  for (const auto& file : application_files("l2")) {
    EXPECT_TRUE(fs::exists(layered.installation.root() / "cache" / "objects" / sha256_hex(file.bytes)));
  }
  EXPECT_TRUE(lease_is_free(context));
}

}  // namespace
}  // namespace native_update
