#include "transport/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/following_hash.h"
#include "support/failure.h"
#include "support/http_server.h"
#include "support/platform_forms.h"
#include "support/temporary_directory.h"
#include "support/transfer_limits.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using testing::failure_of;
using testing::Misbehaviour;
using testing::read_file;
using testing::TestHttpServer;
using testing::write_file;

std::string object_of(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i * 7 % 26);
  return bytes;
}

class DownloadTest : public ::testing::Test {
 protected:
  UpdateEndpoint endpoint() const { return parse_update_endpoint(server_.base_url() + "repo", true); }
  // The object at repo/objects/x, its partial file, and the server's view.
  void serve(const std::string& bytes) { server_.put("repo/objects/x", bytes); }
  void misbehave(Misbehaviour misbehaviour) { server_.misbehave("repo/objects/x", std::move(misbehaviour)); }
  std::string download(std::uint64_t length) {
    return failure_of([&] { download_object_to_file(endpoint(), "objects/x", partial_, length, nullptr); });
  }
  std::optional<std::string> last_range() const { return server_.requests().back().header("Range"); }
  // The line a refused status adds: the URL of `path` below repo/.
  std::string url_line(const std::string& path = "objects/x") const {
    return "\nURL: " + server_.base_url() + "repo/" + path;
  }

  TestHttpServer server_;
  testing::TemporaryDirectory directory_;
  fs::path partial_ = directory_.path() / "cache" / "objects" / "x.part";
};

TEST_F(DownloadTest, ResumesFromThePartialFile) {
  const std::string object = object_of(5000);
  serve(object);
  write_file(partial_, object.substr(0, 1000));
  std::vector<std::uint64_t> progress;
  download_object_to_file(endpoint(), "objects/x", partial_, 5000, [&](std::uint64_t bytes) { progress.push_back(bytes); });
  EXPECT_EQ(read_file(partial_), object);
  EXPECT_EQ(last_range(), "bytes=1000-");
  EXPECT_EQ(server_.requests().back().header("Accept-Encoding"), "identity");
  EXPECT_EQ(server_.requests().back().path, "/repo/objects/x");
  ASSERT_FALSE(progress.empty());
  EXPECT_GT(progress.front(), 1000u);
  EXPECT_EQ(progress.back(), 5000u);
}

// The digest returned is that of the file as it lies on disk, also for an
// object large enough to be read back while it arrives, and when a server
// ignores the range and the stale part is overwritten from its first byte.
TEST_F(DownloadTest, ReturnsTheDigestOfTheCompleteFile) {
  struct Case {
    const char* name;
    std::size_t size;
    bool ignore_range;
  };
  for (const Case& c : {Case{"small, resumed", 5000, false}, Case{"large, resumed", kFollowingHashFrom + 5000, false},
                        Case{"large, range ignored", kFollowingHashFrom + 5000, true}}) {
    const std::string object = object_of(c.size);
    serve(object);
    misbehave({.ignore_range = c.ignore_range});
    // A stale part when the range is ignored: its bytes must not reach the hash.
    write_file(partial_, c.ignore_range ? std::string(c.size / 2, 'z') : object.substr(0, c.size / 2));
    EXPECT_EQ(download_object_to_file(endpoint(), "objects/x", partial_, c.size, nullptr), sha256_hex(object))
        << c.name;
    EXPECT_EQ(last_range(), "bytes=" + std::to_string(c.size / 2) + "-") << c.name;
  }
}

TEST_F(DownloadTest, AnswersThatDoNotFitTheRequest) {
  const std::string object = object_of(5000);
  const struct {
    const char* name;
    std::size_t partial_bytes;
    Misbehaviour misbehaviour;
    std::string error;
    std::size_t bytes_after;  // size of the partial file afterwards
  } cases[] = {
      {"200 to a range request starts over", 1000, {.ignore_range = true}, "", 5000},
      {"complete partial file sends no range", 5000, {}, "", 5000},
      {"oversized partial file sends no range", 6000, {}, "", 5000},
      {"asterisk total", 1000, {.content_range = "bytes 1000-4999/*"}, "Invalid resume response", 1000},
      {"other total", 1000, {.content_range = "bytes 1000-4999/5001"}, "Invalid resume response", 1000},
      {"missing content range", 1000, {.content_range = ""}, "Invalid resume response", 1000},
      {"206 without a range request", 0, {.partial_without_range = true}, "Invalid resume response", 0},
      {"one byte too long", 0, {.extra_bytes = 1}, "Response exceeds signed length", 0},
      {"one byte short", 0, {.extra_bytes = -1}, "Downloaded object is truncated", 4999},
      {"gzip", 0, {.content_encoding = "gzip"}, "Unexpected compressed update response", 0},
      {"Identity is not identity", 0, {.content_encoding = "Identity"}, "Unexpected compressed update response", 0},
      {"identity", 0, {.content_encoding = "identity"}, "", 5000},
      {"redirect not followed", 0, {.statuses = {302}, .location = "/repo/objects/y"}, "Update server returned HTTP 302" + url_line(), 0},
      {"not found", 0, {.statuses = {404}}, "Update server returned HTTP 404" + url_line(), 0},
  };
  for (const auto& c : cases) {
    fs::remove_all(partial_.parent_path());
    if (c.partial_bytes > 0) write_file(partial_, object_of(c.partial_bytes));
    serve(object);
    misbehave(c.misbehaviour);
    EXPECT_EQ(download(5000), c.error) << c.name;
    EXPECT_EQ(fs::exists(partial_) ? fs::file_size(partial_) : 0, c.bytes_after) << c.name;
    if (c.partial_bytes == 0 || c.partial_bytes >= 5000) {
      EXPECT_EQ(last_range(), std::nullopt) << c.name;
    }
    if (c.error.empty()) {
      EXPECT_EQ(read_file(partial_), object) << c.name;
    }
  }
}

TEST_F(DownloadTest, PartialAnswerOnlyForAnOffsetInsideTheObject) {
  // A server that echoes any offset would otherwise push its whole body past a
  // signed length of 5.
  serve(object_of(100000));
  for (const std::uint64_t offset : {5u, 10u}) {
    misbehave({.content_range = "bytes " + std::to_string(offset) + "-4/5"});
    std::uint64_t received = 0;
    EXPECT_EQ(failure_of([&] {
                fetch_object(endpoint(), "objects/x", 5, offset, [&](const char*, std::size_t size) { received += size; });
              }),
              "Invalid resume response")
        << offset;
    EXPECT_EQ(received, 0u) << offset;
  }
}

TEST_F(DownloadTest, RetriesTransientFailuresTwiceWithPauses) {
  const std::string object = object_of(3000);
  serve(object);
  misbehave({.statuses = {503, 503}});
  const auto start = std::chrono::steady_clock::now();
  download_object_with_retry(endpoint(), "objects/x", partial_, 3000, nullptr);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(read_file(partial_), object);
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_GE(waited, std::chrono::milliseconds(1500));  // the two pauses, not a speed limit

  fs::remove(partial_);
  misbehave({.statuses = {503, 503, 503, 200}});
  EXPECT_EQ(failure_of([&] { download_object_with_retry(endpoint(), "objects/x", partial_, 3000, nullptr); }),
            "Update server returned HTTP 503" + url_line());
  EXPECT_EQ(server_.requests().size(), 6u);

  misbehave({.statuses = {404}});
  EXPECT_EQ(failure_of([&] { download_object_with_retry(endpoint(), "objects/x", partial_, 3000, nullptr); }),
            "Update server returned HTTP 404" + url_line());
  EXPECT_EQ(server_.requests().size(), 7u);
}

TEST_F(DownloadTest, ShortBodyIsResumedByTheNextAttempt) {
  const std::string object = object_of(4000);
  serve(object);
  misbehave({.extra_bytes = -1});
  EXPECT_EQ(download(4000), "Downloaded object is truncated");
  misbehave({});
  download_object_with_retry(endpoint(), "objects/x", partial_, 4000, nullptr);
  EXPECT_EQ(read_file(partial_), object);
  EXPECT_EQ(last_range(), "bytes=3999-");

  // Within one call: a truncation is transient, and the retry resumes.
  fs::remove(partial_);
  misbehave({.extra_bytes = -1, .times = 1});
  const std::size_t before = server_.requests().size();
  download_object_with_retry(endpoint(), "objects/x", partial_, 4000, nullptr);
  EXPECT_EQ(read_file(partial_), object);
  EXPECT_EQ(server_.requests().size(), before + 2);
  EXPECT_EQ(server_.requests()[before].header("Range"), std::nullopt);
  EXPECT_EQ(last_range(), "bytes=3999-");
}

TEST_F(DownloadTest, EmptyObjectLeavesAnEmptyFile) {
  serve("");
  EXPECT_EQ(download(0), "");
  EXPECT_TRUE(fs::exists(partial_));
  EXPECT_EQ(fs::file_size(partial_), 0u);
}

TEST_F(DownloadTest, BadObjectPathFailsBeforeAnyRequest) {
  EXPECT_EQ(failure_of([&] { download_object_to_file(endpoint(), "../x", partial_, 10, nullptr); }),
            "Invalid update URL path");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DownloadTest, MemoryFetchIsBoundedByTheLimit) {
  server_.put("repo/metadata/stable/timestamp.json", "{\"a\":1}");
  EXPECT_EQ(fetch_object_to_memory(endpoint(), "metadata/stable/timestamp.json", 7), "{\"a\":1}");
  EXPECT_EQ(fetch_object_to_memory(endpoint(), "metadata/stable/timestamp.json", 100), "{\"a\":1}");
  EXPECT_EQ(failure_of([&] { fetch_object_to_memory(endpoint(), "metadata/stable/timestamp.json", 6); }),
            "Response exceeds signed length");
  EXPECT_EQ(failure_of([&] { fetch_object_to_memory(endpoint(), "metadata/stable/absent.json", 6); }),
            "Update server returned HTTP 404" + url_line("metadata/stable/absent.json"));
}

// Eight transfers, each holding part of its body while the server keeps the
// rest back: one cancel ends them all without waiting for data or a timeout,
// and each partial file keeps what arrived.
TEST_F(DownloadTest, ACancelEndsEveryStalledTransferPromptly) {
  constexpr int kTransfers = 8;
  constexpr std::size_t kSent = 1000;
  const std::string object = object_of(100000);
  // Shared with the server's handlers, which may outlive this scope briefly.
  struct Hold {
    std::atomic<int> held{0};
    std::atomic<bool> released{false};
  };
  const auto hold = std::make_shared<Hold>();
  const auto path_of = [](int i) { return "objects/" + std::to_string(i); };
  for (int i = 0; i < kTransfers; ++i) {
    server_.put("repo/" + path_of(i), object);
    server_.misbehave("repo/" + path_of(i), {.mid_body_after = kSent, .mid_body = [hold] {
                                               ++hold->held;
                                               for (int wait = 0; wait < 6000 && !hold->released; ++wait) {
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                               }
                                             }});
  }
  platform::HttpCancel cancel;
  std::vector<std::string> outcomes(kTransfers);
  std::vector<std::thread> transfers;
  for (int i = 0; i < kTransfers; ++i) {
    transfers.emplace_back([&, i] {
      outcomes[i] = failure_of([&] {
        download_object_to_file(endpoint(), path_of(i), directory_.path() / std::to_string(i), object.size(), nullptr,
                                &cancel);
      });
    });
  }
  for (int wait = 0; wait < 3000 && hold->held < kTransfers; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(hold->held, kTransfers) << "every transfer was under way";
  // Time for every part sent to arrive and each transfer to wait for more.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto start = std::chrono::steady_clock::now();
  cancel.cancel();
  for (std::thread& transfer : transfers) transfer.join();
  const auto stopped = std::chrono::steady_clock::now() - start;
  hold->released = true;

  std::cout << "eight stalled transfers stopped in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count() << " ms\n";
  // Generous for a busy machine; a stop that waits for the receive timeout
  // takes 20 s.
  EXPECT_LT(stopped, std::chrono::seconds(2));
  for (int i = 0; i < kTransfers; ++i) {
    EXPECT_EQ(outcomes[i], "Operation paused or cancelled") << i;
    EXPECT_EQ(fs::file_size(directory_.path() / std::to_string(i)), kSent) << i;
  }
}

// A metadata fetch is retried as an object is: transient failures and 5xx,
// three attempts at most; a 404 (how the server ends root rotation) is final.
TEST_F(DownloadTest, MemoryFetchIsRetriedLikeAnObject) {
  const testing::ScopedTransferLimits quick;
  const std::string path = "metadata/stable/timestamp.json";
  server_.put("repo/" + path, "{\"a\":1}");
  const struct {
    const char* name;
    std::vector<int> statuses;
    std::string error;
    std::size_t requests;
  } cases[] = {
      {"503 twice, then the document", {503, 503}, "", 3},
      {"503 three times", {503, 503, 503}, "Update server returned HTTP 503" + url_line(path), 3},
      {"404", {404}, "Update server returned HTTP 404" + url_line(path), 1},
  };
  for (const auto& c : cases) {
    const std::size_t before = server_.requests().size();
    server_.misbehave("repo/" + path, {.statuses = c.statuses});
    std::string body;
    EXPECT_EQ(failure_of([&] { body = fetch_object_to_memory(endpoint(), path, 100); }), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(body, "{\"a\":1}") << c.name;
    }
    EXPECT_EQ(server_.requests().size() - before, c.requests) << c.name;
  }
}

// The stop a metadata fetch is given ends its wait for the next attempt.
TEST_F(DownloadTest, AStopEndsTheWaitBetweenAttempts) {
  const std::string path = "metadata/stable/timestamp.json";
  server_.put("repo/" + path, "{}");
  server_.misbehave("repo/" + path, {.statuses = {503, 503}});
  const TransferStop stop = [&] {
    if (!server_.requests().empty()) throw Cancelled();
  };
  EXPECT_THROW(fetch_object_to_memory(endpoint(), path, 100, stop), Cancelled);
  EXPECT_EQ(server_.requests().size(), 1u);
}

// The floor is the pace of the last window, whatever came before it; a
// metadata request is bounded in time as well, an object is not. Both fail
// as transient (so they are retried), and what arrived stays on disk.
TEST_F(DownloadTest, ABodyBelowTheFloorFailsAndKeepsWhatArrived) {
  TransferLimits limits = testing::quick_transfer_limits();  // a stall limit of 1 s
  limits.floor_window_ms = 300;
  limits.floor_bytes_per_second = 4096;
  limits.metadata_duration_ms = 600;
  const testing::ScopedTransferLimits quick(limits);
  const std::string object = object_of(64 << 10);
  serve(object);
  server_.put("repo/metadata/big.json", object);
  const struct {
    const char* name;
    bool metadata;
    Misbehaviour misbehaviour;
    bool fails;
    std::size_t kept_at_least;  // bytes of the partial file afterwards
  } cases[] = {
      {"below the floor from the start", false, {.trickle_bytes = 64, .trickle_pause_ms = 50}, true, 1},
      {"a fast start, then below the floor", false,
       {.mid_body_after = 48 << 10, .trickle_bytes = 64, .trickle_pause_ms = 50}, true, 48 << 10},
      {"an object above the floor, for longer than a metadata request may take", false,
       {.trickle_bytes = 4096, .trickle_pause_ms = 50}, false, 64 << 10},
      // Nothing arrives: only the exchange's ticks see the time pass, before
      // the stall limit would end it with 12002.
      {"silence after the head", false, {.mid_body = [] { std::this_thread::sleep_for(std::chrono::seconds(2)); }},
       true, 0},
      {"a metadata request above the floor, past its time bound", true, {.trickle_bytes = 4096, .trickle_pause_ms = 50},
       true, 0},
  };
  for (const auto& c : cases) {
    fs::remove_all(partial_.parent_path());
    misbehave(c.misbehaviour);
    server_.misbehave("repo/metadata/big.json", c.misbehaviour);
    std::exception_ptr failure;
    try {
      if (c.metadata) {
        fetch_object_to_memory(endpoint(), "metadata/big.json", object.size());
      } else {
        download_object_to_file(endpoint(), "objects/x", partial_, object.size(), nullptr);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    ASSERT_EQ(failure != nullptr, c.fails)
        << c.name << ": " << failure_of([&] { if (failure) std::rethrow_exception(failure); });
    if (c.fails) {
      try {
        std::rethrow_exception(failure);
      } catch (const RetryableTransfer& slow) {
        EXPECT_STREQ(slow.what(), kTooSlowTransfer) << c.name;
      } catch (const std::exception& other) {
        ADD_FAILURE() << c.name << ": " << other.what();
      }
    }
    if (!c.metadata) {
      EXPECT_GE(fs::exists(partial_) ? fs::file_size(partial_) : 0, c.kept_at_least) << c.name;
    }
  }
}

TEST(TransferFailures, UnreachableServerIsTransient) {
  const testing::ScopedTransferLimits quick;  // the retries' pauses
  std::uint16_t port;
  {
    TestHttpServer closed;
    port = closed.port();
  }
  std::vector<std::string> urls = {"http://127.0.0.1:" + std::to_string(port) + "/"};
  // An IPv6 literal is connected to, not refused as a malformed URL. Wine's
  // WinHTTP takes the bracketed literal for a name to resolve (12007).
  if (!testing::windows_paths()) urls.push_back("https://[::1]:" + std::to_string(port) + "/");
  for (const std::string& url : urls) {
    const UpdateEndpoint endpoint = parse_update_endpoint(url, true);
    try {
      fetch_object_to_memory(endpoint, "x", 10);
      ADD_FAILURE() << "reached a closed port: " << url;
    } catch (const RetryableTransfer& failure) {
      EXPECT_EQ(std::string(failure.what()),
                "Update request (check network and TLS certificates): Windows error 12029\nURL: " + url + "x")
          << url;
    }
  }
}

}  // namespace
}  // namespace native_update
