// The release download against nginx, which speaks HTTP/2 as update servers
// do: the objects of a batch as streams of one connection, a broken stream or
// connection retried and resumed, and a server without HTTP/2 served on
// today's connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "engine/object_fetch.h"
#include "engine/release_download.h"
#include "engine/release_fixture.h"
#include "foundation/digest.h"
#include "support/nginx_frontend.h"
#include "support/temporary_directory.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::LoggedRequest;
using testing::NginxFrontend;
using testing::ReleaseFile;

void wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Release r2 with more objects than connections a server without HTTP/2
// gets, the last one large, served through nginx.
struct Batch {
  explicit Batch(bool http2 = true) : files(testing::application_files("r2")) {
    for (std::uint32_t i = 0; i < 2 * kParallelObjectTransfers; ++i) {
      files.push_back({"data/small" + std::to_string(i), testing::varied_bytes(4096, i)});
    }
    files.push_back({"data/large.bin", testing::varied_bytes(512 * 1024, 99)});
    installation.serve(testing::manifest_of("r2", 2, files), files);
    frontend.emplace(installation.server(), http2);
    installation.use_server(frontend->base_url());
  }
  const ReleaseFile& large() const { return files.back(); }
  static std::string path_of(const ReleaseFile& file) { return "repo/objects/" + sha256_hex(file.bytes); }
  fs::path object(const ReleaseFile& file) const {
    return installation.root() / "cache" / "objects" / sha256_hex(file.bytes);
  }
  fs::path part(const ReleaseFile& file) const { return object(file).string() + ".part"; }
  std::uint64_t part_size() const { return fs::exists(part(large())) ? fs::file_size(part(large())) : 0; }

  // Holds each object's body after its first byte until `count` are held at
  // once (or five seconds have passed); true once they were.
  std::function<bool()> hold_until_in_flight(std::size_t count) {
    auto held = std::make_shared<std::atomic<std::size_t>>(0);
    for (const ReleaseFile& file : files) {
      installation.server().misbehave(path_of(file), {.mid_body_after = 1, .mid_body = [held, count] {
                                                       ++*held;
                                                       wait_until([&] { return *held >= count; });
                                                     }});
    }
    return [held, count] { return *held >= count; };
  }

  // The last request for the large object, as the server behind nginx saw it.
  std::optional<std::string> last_range() {
    std::optional<std::string> range;
    for (const auto& request : installation.server().requests()) {
      if (request.path == "/" + path_of(large())) range = request.header("Range");
    }
    return range;
  }

  std::set<std::string> object_connections() const {
    std::set<std::string> connections;
    for (const LoggedRequest& request : frontend->requests()) {
      if (request.path.find("/objects/") != std::string::npos) connections.insert(request.connection);
    }
    return connections;
  }

  void expect_every_object() const {
    for (const ReleaseFile& file : files) EXPECT_EQ(testing::read_file(object(file)), file.bytes) << file.path;
  }

  testing::ClassicInstallation installation;
  testing::ReleaseFiles files;
  std::optional<NginxFrontend> frontend;
};

class Http2Download : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxFrontend::available()) GTEST_SKIP() << "needs nginx";
  }
};

TEST_F(Http2Download, TheBatchIsStreamsOfOneConnectionAndAPartialObjectResumes) {
  Batch batch;
  const std::string& large = batch.large().bytes;
  testing::write_file(batch.part(batch.large()), large.substr(0, large.size() / 2));
  const auto all_in_flight = batch.hold_until_in_flight(kParallelObjectTransfers + 1);

  InstallationContext context = batch.installation.open();
  download_release(context);
  EXPECT_TRUE(all_in_flight()) << "more objects in flight than connections would carry";
  batch.expect_every_object();
  EXPECT_EQ(batch.last_range(), "bytes=" + std::to_string(large.size() / 2) + "-");
  EXPECT_EQ(batch.object_connections().size(), 1u);
  for (const LoggedRequest& request : batch.frontend->requests()) EXPECT_EQ(request.protocol, "HTTP/2.0") << request.path;
}

// The large object's body breaks off once part of it is on disk; the next
// attempt asks for the rest. A reset stream leaves the connection to the
// others; a connection that goes away takes every stream with it.
TEST_F(Http2Download, ABrokenStreamOrConnectionIsRetriedAndResumed) {
  struct Case {
    const char* name;
    bool drop_connection;  // else the server behind breaks the body off: nginx resets the stream
    std::size_t connections;
  };
  for (const Case& row : {Case{"stream reset", false, 1}, Case{"connection gone", true, 2}}) {
    SCOPED_TRACE(row.name);
    Batch batch;
    batch.installation.server().misbehave(Batch::path_of(batch.large()),
                                          {.mid_body_after = 128 * 1024,
                                           .mid_body =
                                               [&] {
                                                 wait_until([&] { return batch.part_size() > 0; });
                                                 if (row.drop_connection) batch.frontend->drop_connections();
                                               },
                                           .end_mid_body = !row.drop_connection,
                                           .times = 1});

    InstallationContext context = batch.installation.open();
    download_release(context);
    batch.expect_every_object();
    const std::optional<std::string> range = batch.last_range();
    ASSERT_TRUE(range.has_value());
    EXPECT_NE(*range, "bytes=0-");
    EXPECT_EQ(batch.object_connections().size(), row.connections);
  }
}

// Without HTTP/2 the objects go over as many connections as before, each
// after the first resuming its TLS session.
TEST_F(Http2Download, AServerWithoutHttp2GetsConnectionsThatResumeOneSession) {
  Batch batch(/*http2=*/false);
  const auto all_in_flight = batch.hold_until_in_flight(kParallelObjectTransfers);

  InstallationContext context = batch.installation.open();
  download_release(context);
  EXPECT_TRUE(all_in_flight());
  batch.expect_every_object();
  std::set<std::string> connections, resumed;
  for (const LoggedRequest& request : batch.frontend->requests()) {
    EXPECT_EQ(request.protocol, "HTTP/1.1") << request.path;
    connections.insert(request.connection);
    if (request.session_reused) resumed.insert(request.connection);
  }
  EXPECT_LE(connections.size(), kParallelObjectTransfers);
  EXPECT_EQ(resumed.size(), connections.size() - 1);
}

}  // namespace
}  // namespace native_update
