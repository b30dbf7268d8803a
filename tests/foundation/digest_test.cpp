/*
 * Checks SHA-256 over memory, over finished files and over a file that is still being written,
 * mostly by comparing one way with another. FollowingFileHash runs beside a writer: written()
 * tells it how many bytes are there so far, and finish(), called once the writer is done, gives
 * the digest of the whole file. file_matches compares a file with a size and digest entry, and can
 * take the digest from such a running hash instead of reading the file itself.
 */
#include "foundation/digest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/following_hash.h"
#include "support/failure.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
using testing::TemporaryDirectory;
using testing::write_file;

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256, KnownDigests) {
  // These two fixed values anchor the rest, since most other tests only compare the code's digests
  // with each other.
  EXPECT_EQ(sha256_hex(""), kEmptyDigest);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, FileDigestEqualsMemoryDigestAtBlockBoundaries) {
  TemporaryDirectory directory;
  // The sizes are nothing, exactly 65536 bytes, one byte more, and 200000, which is three times
  // 65536 and a rest of 3392.
  for (const std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{65537}, std::size_t{200000}}) {
    std::string bytes(size, '\0');
    // As 131 is odd, the bytes run through all 256 values before repeating, so a lost or shifted
    // byte changes the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    const auto path = directory.path() / ("f" + std::to_string(size));
    write_file(path, bytes);
    EXPECT_EQ(sha256_file_hex(path), sha256_hex(bytes)) << size;
  }
  EXPECT_EQ(sha256_file_hex(directory.path() / "f0"), kEmptyDigest);
}

TEST(Sha256, MissingFileCannotBeHashed) {
  TemporaryDirectory directory;
  EXPECT_EQ(testing::failure_of([&] { sha256_file_hex(directory.path() / "missing"); }), "Cannot hash file");
}

TEST(RandomIdentifier, ThirtyTwoLowerCaseHexDigits) {
  const std::string a = random_identifier();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, random_identifier());
}

TEST(FileMatches, ComparesSizeThenDigest) {
  TemporaryDirectory directory;
  const auto file = directory.path() / "a.bin";
  write_file(file, "abc");
  const std::string digest = sha256_hex("abc");
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // result shows that digests are compared case-sensitively.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The incomplete entries prove the order of the checks: a missing file returns false before the
  // entry is looked at, and a wrong size before sha256 is looked up.
  const struct {
    const char* name;
    std::filesystem::path path;
    nlohmann::json entry;
    bool expected;
  } cases[] = {
      {"match", file, {{"size", 3}, {"sha256", digest}}, true},
      {"missing file, entry not examined", directory.path() / "none", nlohmann::json::array(), false},
      {"directory", directory.path(), {{"size", 3}, {"sha256", digest}}, false},
      {"size mismatch, digest not needed", file, {{"size", 4}}, false},
      {"upper-case digest", file, {{"size", 3}, {"sha256", upper}}, false},
      {"other digest", file, {{"size", 3}, {"sha256", sha256_hex("abd")}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(file_matches(c.path, c.entry), c.expected) << c.name;

  try {
    // Here the size is right, so the digest is needed. Its absence is an error in the entry, not a
    // mismatch; 403 is the JSON library's number for a key not found.
    file_matches(file, {{"size", 3}});
    ADD_FAILURE() << "missing sha256 accepted";
  } catch (const nlohmann::json::out_of_range& error) {
    EXPECT_EQ(error.id, 403);
  }
}

TEST(FollowingFileHash, HashesWhatIsInTheFileOnceTheWriterIsDone) {
  TemporaryDirectory directory;
  // Three times 65536 and five more, so the last read is a short one.
  std::string bytes(3 * 65536 + 5, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  const struct {
    const char* name;
    std::size_t piece;   // bytes written between reports; 0: no report at all
    std::size_t extra;   // bytes appended after the last report
  } cases[] = {
      {"reported piece by piece", 4096, 0},
      {"reported in pieces larger than a block", 100000, 0},
      {"never reported", 0, 0},
      {"more written after the last report", 65536, 777},
  };
  for (const auto& c : cases) {
    const auto path = directory.path() / (std::string(c.name) + ".bin");
    std::string expected = bytes + std::string(c.extra, 'z');
    // Constructed before the writer creates the file, so the hash must cope with a path that does
    // not exist yet.
    FollowingFileHash hash(path);
    std::thread writer([&] {
      std::ofstream out(path, std::ios::binary);
      for (std::size_t done = 0; done < bytes.size();) {
        // For pieces of 100000 the 196613 bytes go out as 100000 and 96613; a piece of 0 writes
        // everything at once.
        const std::size_t piece = std::min(c.piece == 0 ? bytes.size() : c.piece, bytes.size() - done);
        out.write(bytes.data() + done, static_cast<std::streamsize>(piece));
        // Flushed before the report, because bytes still in the stream's buffer are not visible to
        // another reader of the file.
        out.flush();
        done += piece;
        if (c.piece != 0) hash.written(done);
      }
      // Never reported, so finish() must read on to the end of the file and not stop at the last
      // count.
      out << std::string(c.extra, 'z');
    });
    // finish() may only be called once the file is complete; leaving the block also closed the
    // stream.
    writer.join();
    EXPECT_EQ(hash.finish(), sha256_hex(expected)) << c.name;
    EXPECT_TRUE(file_matches(path, {{"size", expected.size()}, {"sha256", sha256_hex(expected)}})) << c.name;
  }
}

TEST(FollowingFileHash, FailsLikeAFileHashAndStopsWhenDropped) {
  TemporaryDirectory directory;
  {
    FollowingFileHash hash(directory.path() / "never-written");
    EXPECT_EQ(testing::failure_of([&] { hash.finish(); }), "Cannot hash file");
  }
  {
    FollowingFileHash dropped(directory.path() / "also-never-written");
    dropped.written(10);  // the reader fails to open it and waits; the destructor must still return
  }
  const auto file = directory.path() / "a.bin";
  write_file(file, "abc");
  const struct {
    const char* name;
    nlohmann::json entry;
    bool expected;
  } cases[] = {
      {"match", {{"size", 3}, {"sha256", sha256_hex("abc")}}, true},
      {"other digest", {{"size", 3}, {"sha256", sha256_hex("abd")}}, false},
      {"size mismatch, hash dropped", {{"size", 4}}, false},
  };
  for (const auto& c : cases) {
    // A new hash for each case. In the size mismatch nobody asks for its digest, so it is
    // destroyed unfinished.
    FollowingFileHash hash(file);
    hash.written(3);
    EXPECT_EQ(file_matches(file, c.entry, hash), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace native_update
