// The platform's file operations as the foundation relies on them, on either
// backend: what a copy becomes, what is refused as not a regular file, what a
// final link reads as, and which directory entries are made durable.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "platform/errors.h"
#include "platform/fault_injection.h"
#include "platform/files.h"
#include "support/failure.h"
#include "support/platform_forms.h"
#include "support/temporary_directory.h"

// POSIX only (MinGW has no <sys/wait.h>, nor FIFOs).
#if __has_include(<sys/wait.h>)
#include <sys/stat.h>
// Guards the FIFO cases in SpecialFiles below. They need mkfifo from <sys/stat.h>, so the include
// and the macro stand under the same condition.
#define CORVELLIUM_TEST_HAS_FIFO 1
#endif

namespace native_update {
namespace {
namespace fs = std::filesystem;
using testing::failure_of;
using testing::read_file;
using testing::TemporaryDirectory;
using testing::write_file;

// The tests compare the masked permissions with this whole set, so a file that lacks even one of
// the three execute bits fails.
constexpr fs::perms kExecutable = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

// The file calls take a path however the core spells it. The Windows backend
// hands them the long form, in which the system itself would take "/", "."
// and ".." literally (Wine refuses them with 123 there, as Windows does).
TEST(FileCalls, TakeSlashesAndDotElements) {
  // The directory d has to exist before the odd spelling is used, because a POSIX system looks up
  // each element, and d/.. resolves only through a real d.
  TemporaryDirectory directory;
  fs::create_directories(directory.path() / "d");
  // Leads back to d: into d, stay, up to the parent, into d again, with a trailing slash. Every
  // call below gets its path through this detour.
  const std::string odd = "d/./../d/";
  const fs::path created = directory.path() / (odd + "created.json");
  // One handle serves both the creation and the later open, so it is closed before each next use.
  platform::File file;
  ASSERT_TRUE(platform::create_new_file(created, &file)) << platform::last_error();
  file.close();
  platform::PathAttributes attributes;
  EXPECT_TRUE(platform::path_attributes(created, &attributes)) << platform::last_error();
  EXPECT_TRUE(platform::open_for_reading(created, &file)) << platform::last_error();
  file.close();
  platform::FileIdentity identity;
  EXPECT_TRUE(platform::file_identity(created, &identity)) << platform::last_error();
  const fs::path copied = directory.path() / (odd + "copied.json");
  // The source is closed by now, and the copy is then renamed and deleted, so each call also
  // proves that the one before it put its file where the next one looks.
  EXPECT_TRUE(platform::copy_file_no_replace(created, copied)) << platform::last_error();
  const fs::path renamed = directory.path() / (odd + "renamed.json");
  EXPECT_TRUE(platform::move_file_write_through(copied, renamed, false)) << platform::last_error();
  EXPECT_TRUE(platform::delete_file(renamed)) << platform::last_error();
  std::uint64_t space = 0;
  EXPECT_TRUE(platform::available_space(directory.path() / odd, &space)) << platform::last_error();
  // Only created.json is left, since copied.json became renamed.json and that was deleted. A
  // second entry would mean that a step left its file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory.path() / "d"), fs::directory_iterator()), 1);
}

TEST(CopyFileNoReplace, MakesAWritableStartableCopyOfAReadOnlySource) {
  TemporaryDirectory directory;
  const fs::path source = directory.path() / "Corvellium.exe";
  const fs::path copy = directory.path() / "copy.exe";
  write_file(source, "launcher");
  // The source loses its write permission and has no execute bits, so whatever the copy has of
  // either was given by the copy call and not inherited.
  fs::permissions(source, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  ASSERT_TRUE(platform::copy_file_no_replace(source, copy)) << platform::last_error();
  EXPECT_EQ(read_file(copy), "launcher");
  const fs::perms perms = fs::status(copy).permissions();
  EXPECT_NE(perms & fs::perms::owner_write, fs::perms::none) << "the copy kept the source's read-only attribute";
  // Execute bits mean something only with POSIX permissions, so the check is left out where paths
  // take the Windows form.
  if (!testing::windows_paths()) {
    EXPECT_EQ(perms & kExecutable, kExecutable) << "release files must start";
  }
  // Deleting works as a second check of the attribute, since Windows refuses to delete a read-only
  // file.
  EXPECT_TRUE(platform::delete_file(copy)) << platform::last_error();
  // The source gets its write permission back before the test ends, for the same reason: on
  // Windows a read-only file would resist the removal of the directory.
  fs::permissions(source, fs::perms::owner_write, fs::perm_options::add);
}

TEST(CopyFileStarted, CopiesAcrossSeveralWindowsAndNeverReplaces) {
  TemporaryDirectory directory;
  const fs::path source = directory.path() / "big.bin";
  const fs::path copy = directory.path() / "copy.bin";
  // At 8 MiB a time this takes three rounds: two full ones and a last one of 4 MiB and 3 bytes.
  // The odd 3 bytes show a tail that is dropped or rounded.
  std::string bytes(20 * 1024 * 1024 + 3, '\0');  // the kernel copies 8 MiB at a time
  // The value steps up about every 585 bytes. A byte 8 MiB further on differs by 10 or 11 (modulo
  // 256), so a round copied from or to the wrong offset does not compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 / 4093);
  write_file(source, bytes);

  platform::File opened;
  // The call hands the copy back still open and leaves the flush to the caller. The content must
  // already be readable through a second open, which the next lines check before flushing.
  ASSERT_TRUE(platform::copy_file_started(source, copy, &opened)) << platform::last_error();
  EXPECT_TRUE(opened.is_open());
  EXPECT_EQ(read_file(copy), bytes) << "readable before the flush";
  EXPECT_TRUE(opened.flush()) << platform::last_error();
  opened.close();

  // The source now differs from the copy, so a call that replaced the copy in spite of its refusal
  // would show in the last comparison.
  write_file(source, "other");
  platform::File refused;
  EXPECT_FALSE(platform::copy_file_started(source, copy, &refused));
  // Both backends report an existing target under this one number, and the handle passed in stays
  // closed.
  EXPECT_EQ(platform::last_error(), 80u);
  EXPECT_FALSE(refused.is_open());
  EXPECT_EQ(read_file(copy), bytes);
}

TEST(OpenForWriting, CreatesStartableReleaseFiles) {
  if (testing::windows_paths()) GTEST_SKIP() << "POSIX only: Windows starts any file";
  TemporaryDirectory directory;
  platform::File file;
  // The file does not exist yet, so the open creates it. The second argument is the append flag.
  ASSERT_TRUE(platform::open_for_writing(directory.path() / "object.part", false, &file));
  file.close();
  EXPECT_EQ(fs::status(directory.path() / "object.part").permissions() & kExecutable, kExecutable);
}

TEST(SpecialFiles, AreRefusedLikeADirectoryOnWindows) {
  TemporaryDirectory directory;
  const fs::path state = directory.path() / "state";
  // A directory under the name of a document: the path exists, but it is not a regular file.
  fs::create_directories(state / "control.json");
  // The message holds the file name without its directory, the error number, and the system's hint
  // on a line of its own. The hint is looked up and not spelled out here, so the two cannot drift
  // apart.
  EXPECT_EQ(failure_of([&] { read_json_file(state / "control.json"); }), "Cannot read file control.json: Windows error 5\n" + *system_hint(5));
  // Hashing reports one fixed text, with neither name nor number, whatever kind of entry it was
  // given.
  EXPECT_EQ(failure_of([&] { sha256_file_hex(state / "control.json"); }), "Cannot hash file");
#ifdef CORVELLIUM_TEST_HAS_FIFO
  // A FIFO nobody writes to would block a reader forever.
  ASSERT_EQ(::mkfifo((state / "fifo.json").c_str(), 0644), 0);
  // The same number as for the directory, so callers need only one case for anything that is not a
  // regular file.
  EXPECT_EQ(failure_of([&] { read_json_file(state / "fifo.json"); }), "Cannot read file fifo.json: Windows error 5\n" + *system_hint(5));
  EXPECT_EQ(failure_of([&] { sha256_file_hex(state / "fifo.json"); }), "Cannot hash file");
  // The status does not say fifo but unknown, so code that asks for a regular file or a directory
  // gets no match.
  EXPECT_EQ(path_status(state / "fifo.json").type(), fs::file_type::unknown);
#endif
}

TEST(PathStatus, DoesNotFollowAFinalLink) {
  TemporaryDirectory directory;
  // The helper makes the missing parent directory real as well.
  write_file(directory.path() / "real" / "app.db", "db");
  EXPECT_EQ(path_status(directory.path() / "real" / "app.db").type(), fs::file_type::regular);
  EXPECT_EQ(path_status(directory.path() / "real").type(), fs::file_type::directory);
  // A missing parent counts as not found and not as an error, so callers need not check each level
  // first.
  EXPECT_EQ(path_status(directory.path() / "absent" / "x").type(), fs::file_type::not_found);
  EXPECT_FALSE(path_exists(directory.path() / "absent"));
  // The plain cases above come first, so they are still checked where links cannot be made and the
  // rest is skipped.
  if (!testing::make_directory_link(directory.path() / "real", directory.path() / "linked")) {
    GTEST_SKIP() << testing::kNoDirectoryLinks;
  }
  std::error_code error;
  fs::create_symlink(directory.path() / "real" / "app.db", directory.path() / "app-link.db", error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(path_status(directory.path() / "linked").type(), fs::file_type::symlink);
  EXPECT_EQ(path_status(directory.path() / "app-link.db").type(), fs::file_type::symlink);
  // It is the link itself that exists here; path_exists agrees with path_status in not looking
  // through it.
  EXPECT_TRUE(path_exists(directory.path() / "app-link.db"));
}

TEST(EnsureParentDirectories, FlushesTheParentOfEachNewDirectory) {
  TemporaryDirectory directory;
  fs::create_directories(directory.path() / "state");
  const fs::path file = directory.path() / "state" / "launcher-transactions" / "id" / "old" / "gui.exe";
  // The counter keeps running across calls, so only the difference between two readings says
  // anything.
  const std::uint64_t before = platform::durable_operation_count();
  ensure_parent_directories(file);
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
  // The directory state is there already; launcher-transactions, id and old are new, which makes
  // three.
  EXPECT_EQ(platform::durable_operation_count() - before, 3u) << "one flush per new directory";

  const fs::path other = directory.path() / "state" / "a" / "b" / "c.json";
  // Two directories are new here, a and b, so the second durable operation is the flush that
  // belongs to b. The error names the flush, not the creation.
  platform::inject_fault(2, 1117);
  EXPECT_EQ(failure_of([&] { ensure_parent_directories(other); }), "Flush directory: Windows error 1117");
  // The fault outlives the call that met it, so it is cleared before anything else runs.
  platform::clear_fault();
}

// By name (each opened again) and through the handles the caller holds.
TEST(FlushExistingFiles, FlushesEachFileOnceByNameAndReportsAFailure) {
  TemporaryDirectory directory;
  std::vector<fs::path::string_type> files;
  for (int index = 0; index < 40; ++index) {
    files.push_back((directory.path() / ("f" + std::to_string(index))).native());
    write_file(files.back(), std::to_string(index));
  }
  // Opens each file in append mode, which keeps its content, and stores the handle beside its
  // name. The entry is added first and the file opened in place within it.
  const auto open_files = [&] {
    std::vector<platform::OpenFile> opened;
    for (const fs::path::string_type& file : files) {
      opened.push_back({file, {}});
      EXPECT_TRUE(platform::open_for_writing(file, /*append=*/true, &opened.back().file));
    }
    return opened;
  };
  for (const bool by_name : {true, false}) {
    SCOPED_TRACE(by_name ? "by name" : "open");
    // Held open only for their own flush: Windows shares a file open for
    // writing with readers only.
    std::vector<platform::OpenFile> opened = by_name ? std::vector<platform::OpenFile>() : open_files();
    // Recording starts after the handles are open, so the list holds only what the flush call
    // itself does.
    platform::record_durable_operations(true);
    EXPECT_TRUE(by_name ? platform::flush_existing_files(files) : platform::flush_open_files(opened));
    // The order of the flushes is left free, but the count is not: a multiset shows a file flushed
    // twice, or one left out, as a difference.
    std::multiset<fs::path> flushed;
    for (const platform::DurableOperation& operation : platform::recorded_durable_operations()) {
      EXPECT_EQ(operation.kind, platform::DurableKind::flush);
      flushed.insert(operation.path);
    }
    EXPECT_EQ(flushed, std::multiset<fs::path>(files.begin(), files.end()));
    platform::record_durable_operations(false);
  }
  // An empty list has nothing to flush and succeeds in both forms.
  EXPECT_TRUE(platform::flush_existing_files({}));
  std::vector<platform::OpenFile> none;
  EXPECT_TRUE(platform::flush_open_files(none));

  // The fault starts at operation `first` and lasts for `count` operations. With 23 and 1, the
  // other 39 flushes succeed, and the one failure must still decide the result and the error
  // number.
  struct Case {
    const char* name;
    std::uint64_t first;
    std::uint64_t count;
  };
  for (const Case& row : {Case{"the first", 1, 1}, Case{"one in the middle", 23, 1}, Case{"all", 1, 40}}) {
    SCOPED_TRACE(row.name);
    platform::inject_fault(row.first, 112, row.count);
    EXPECT_FALSE(platform::flush_existing_files(files));
    EXPECT_EQ(platform::last_error(), 112u);
    platform::clear_fault();
    // The handles are opened before the fault is set, so the operations it counts are the flushes
    // and not the opening.
    std::vector<platform::OpenFile> opened = open_files();
    platform::inject_fault(row.first, 112, row.count);
    EXPECT_FALSE(platform::flush_open_files(opened));
    EXPECT_EQ(platform::last_error(), 112u);
    platform::clear_fault();
  }
  // Flushing by name must not create a missing file. The one absent name fails the whole call,
  // although the other forty files exist.
  files.push_back((directory.path() / "absent").native());
  EXPECT_FALSE(platform::flush_existing_files(files));
  EXPECT_EQ(platform::last_error(), platform::kFileNotFound);
}

}  // namespace
}  // namespace native_update
