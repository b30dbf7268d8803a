// The release download (the trusted refresh and the objects) over the
// networks users have: links and servers that fail in the middle of a
// transfer, and proxies.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/release_download.h"
#include "engine/release_fixture.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "support/failure.h"
#include "support/installation.h"
#include "support/platform_forms.h"
#include "support/resetting_relay.h"
#include "support/scoped_variable.h"
#include "support/test_proxy.h"
#include "support/transfer_limits.h"
#include "transport/transfer_limits.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::Misbehaviour;

constexpr const char* kRotationEnd = "metadata/stable/2.root.json";  // answered 404
constexpr const char* kTimestamp = "metadata/stable/timestamp.json";

// Release r2 with a data object of 64 KiB, served with its objects.
struct ServedRelease {
  ServedRelease() : files(testing::files_with_data("r2", testing::varied_bytes(64 << 10, 2))) {
    installation.serve(testing::manifest_of("r2", 2, files), files);
  }
  const testing::ReleaseFile& data() const { return files.back(); }
  std::string object_path(const testing::ReleaseFile& file) const { return "objects/" + sha256_hex(file.bytes); }
  fs::path object(const testing::ReleaseFile& file) const {
    return installation.root() / "cache" / "objects" / sha256_hex(file.bytes);
  }
  fs::path ready() const { return installation.root() / "state" / "ready.json"; }
  // Requests for exactly "/repo/" + `path`.
  std::vector<testing::RecordedRequest> requests_for(const std::string& path) {
    std::vector<testing::RecordedRequest> found;
    for (auto& request : installation.server().requests()) {
      if (request.path == "/repo/" + path) found.push_back(std::move(request));
    }
    return found;
  }
  // Makes the installation name `base_url` (with the repository's path) as its server.
  void use_server(const std::string& base_url) const {
    const fs::path install = installation.root() / "state" / "install.json";
    json document = read_json_file(install);
    document["base_url"] = base_url + "repo/";
    testing::write_file(install, serialise_json(document));
  }

  testing::ClassicInstallation installation;
  testing::ReleaseFiles files;
};

void sleep_ms(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Each fault, met by the timestamp or by the data object, ends in success on
// a retry (the object resuming from what it kept) or in a clear failure of
// the right class; no object is ever published from a partial file, and the
// 404 that ends root rotation is asked for once.
TEST(DownloadNetwork, FaultsEndInARetryOrAClearFailure) {
  const testing::ScopedTransferLimits quick;  // a stall limit of 1 s, the floor's window 1.5 s
  enum class Target { timestamp, object };
  const struct {
    const char* name;
    Target target;
    Misbehaviour misbehaviour;
    std::size_t reset_after;  // above 0: the first connection is reset after that many body bytes
    std::string error;        // "" when the download succeeds
    std::size_t requests;     // for the target
    bool range_on_retry;      // the object's last request asks for the rest of a partial file
  } cases[] = {
      {"reset mid-body, object", Target::object, {}, 16 << 10, "", 2, true},
      {"reset mid-body, metadata", Target::timestamp, {}, 100, "", 2, false},
      {"stall mid-body past the timeouts, object", Target::object,
       {.mid_body_after = 16 << 10, .mid_body = [] { sleep_ms(2000); }, .times = 1}, 0, "", 2, true},
      {"stall before the head past the timeouts, every attempt, metadata", Target::timestamp, {.stall_ms = 1500}, 0,
       "Update request (check network and TLS certificates): Windows error 12002", 3, false},
      {"trickle below the floor, object", Target::object,
       {.mid_body_after = 16 << 10, .trickle_bytes = 16, .trickle_pause_ms = 100, .times = 1}, 0, "", 2, true},
      {"trickle below the floor, metadata", Target::timestamp,
       {.trickle_bytes = 16, .trickle_pause_ms = 100, .times = 1}, 0, "", 2, false},
      {"503 then success, metadata", Target::timestamp, {.statuses = {503}}, 0, "", 2, false},
      {"503 twice then success, object", Target::object, {.statuses = {503, 503}}, 0, "", 3, false},
      {"503 on every attempt, object", Target::object, {.statuses = {503, 503, 503}}, 0,
       "Update server returned HTTP 503", 3, false},
      {"short body under a correct Content-Length, object", Target::object,
       {.mid_body_after = 16 << 10, .end_mid_body = true, .times = 1}, 0, "", 2, true},
      {"short body under a correct Content-Length, metadata", Target::timestamp,
       {.mid_body_after = 100, .end_mid_body = true, .times = 1}, 0, "", 2, false},
      // The retry's range is answered with the whole object, written from its first byte.
      {"Range answered with 200, object", Target::object, {.ignore_range = true}, 16 << 10, "", 2, true},
  };
  for (const auto& c : cases) {
    ServedRelease release;
    testing::ResettingRelay relay(release.installation.server().port());
    release.use_server(relay.base_url());
    const std::string target = c.target == Target::timestamp ? kTimestamp : release.object_path(release.data());
    release.installation.server().misbehave("repo/" + target, c.misbehaviour);
    if (c.reset_after > 0) relay.reset_after("repo/" + target, c.reset_after);

    InstallationContext context = release.installation.open();
    // A failed request, answered or not, names what it asked for.
    EXPECT_EQ(testing::failure_of([&] { download_release(context); }),
              c.error.empty() ? "" : c.error + "\nURL: " + relay.base_url() + "repo/" + target)
        << c.name;
    const std::vector<testing::RecordedRequest> requests = release.requests_for(target);
    EXPECT_EQ(requests.size(), c.requests) << c.name;
    EXPECT_EQ(release.requests_for(kRotationEnd).size(), 1u) << c.name;
    if (c.range_on_retry && !requests.empty()) {
      EXPECT_NE(requests.back().header("Range"), std::nullopt) << c.name;
    }
    EXPECT_EQ(testing::misnamed_cache_objects(release.installation.root()), std::vector<std::string>()) << c.name;
    EXPECT_EQ(fs::exists(release.ready()), c.error.empty()) << c.name;
    for (const testing::ReleaseFile& file : release.files) {
      const bool published = fs::exists(release.object(file));
      EXPECT_TRUE(published || !c.error.empty()) << c.name << ": " << file.path;
      if (published) {
        EXPECT_EQ(testing::read_file(release.object(file)), file.bytes) << c.name << ": " << file.path;
      }
    }
  }
}

// The user's proxy, from the usual variables: every request goes through it
// in a CONNECT tunnel, Basic credentials come from the variable's URL and
// are kept nowhere, a 407 says what to check and is not retried, and
// no_proxy names the servers reached directly.
TEST(DownloadNetwork, GoesThroughTheUsersProxy) {
  if (testing::windows_paths()) {
    GTEST_SKIP() << "POSIX only: the WinHTTP backend takes the user's proxy settings, not these variables";
  }
  // The first request the download makes: the next root's.
  const std::string refused =
      "Proxy authentication failed (HTTP 407); check the proxy settings, user name and password\nURL: ";
  const struct {
    const char* name;
    std::optional<std::string> required;  // the credentials the proxy asks for
    std::string in_url;                   // credentials in the variable's URL, with their "@"
    bool bypassed;                        // no_proxy names the server
    std::string error;
  } cases[] = {
      {"no credentials asked", std::nullopt, "", false, ""},
      {"Basic credentials", "updater:pa55word", "updater:pa55word@", false, ""},
      {"no credentials given", "updater:pa55word", "", false, refused},
      {"wrong credentials", "updater:pa55word", "updater:wrong@", false, refused},
      {"no_proxy names the server", "updater:pa55word", "", true, ""},
  };
  for (const auto& c : cases) {
    ServedRelease release;
    const testing::TestProxy proxy(c.required);
    const std::u16string url = to_utf16("http://" + c.in_url + "127.0.0.1:" + std::to_string(proxy.port()));
    const testing::ScopedVariable http(u"http_proxy", url), https(u"https_proxy", url), https_upper(u"HTTPS_PROXY", url);
    const testing::ScopedVariable all(u"all_proxy", std::nullopt), all_upper(u"ALL_PROXY", std::nullopt);
    const testing::ScopedVariable no(u"no_proxy", c.bypassed ? std::optional<std::u16string>(u"127.0.0.1") : std::nullopt);
    const testing::ScopedVariable no_upper(u"NO_PROXY", std::nullopt);

    InstallationContext context = release.installation.open();
    const std::string asked = release.installation.server().base_url() + "repo/" + kRotationEnd;
    EXPECT_EQ(testing::failure_of([&] { download_release(context); }), c.error.empty() ? "" : c.error + asked)
        << c.name;
    const std::vector<testing::RecordedRequest> reached = release.installation.server().requests();
    const std::vector<std::string> tunnelled = proxy.requests();
    if (c.bypassed) {
      EXPECT_EQ(tunnelled, std::vector<std::string>()) << c.name;
    } else if (!c.error.empty()) {
      EXPECT_EQ(tunnelled.size(), 1u) << c.name;
      EXPECT_EQ(reached.size(), 0u) << c.name;
    } else {
      const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(release.installation.server().port()) + " HTTP/1.1";
      EXPECT_EQ(tunnelled, std::vector<std::string>(reached.size(), connect)) << c.name;
    }
    EXPECT_EQ(fs::exists(release.ready()), c.error.empty()) << c.name;
    for (const auto& entry : fs::recursive_directory_iterator(release.installation.root())) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(testing::read_file(entry.path()).find("pa55word"), std::string::npos) << c.name << ": " << entry.path();
      }
    }
  }
}

}  // namespace
}  // namespace native_update
