// verify: the client's own trusted chain, run over the repository served on
// the loopback interface, every root file of every channel checked as a
// rotation from the anchor, every catalog and the bridge entry checked as
// installations check them, every patch of a delta document applied to its
// source, then the objects of every release the publisher keeps a record of
// checked against their entries.
#include <httplib.h>

#include <iostream>
#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "client_checks.h"
#include "delta_patches.h"
#include "commands.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "installation/installation.h"
#include "options.h"
#include "publishing/repository_documents.h"
#include "release_directory.h"
#include "repository.h"
#include "signing/metadata_fields.h"
#include "signing/trusted_chain.h"

namespace corvellium_publish {
namespace fs = std::filesystem;
using native_update::Error;
using nlohmann::json;

namespace {

// The repository tree on 127.0.0.1 for the life of the object.
class LoopbackServer {
 public:
  // Binding comes before the thread starts, so the port is known and url() works once the
  // constructor returns. The wait at the end holds the caller back until the server runs; it also
  // keeps the destructor's stop() from coming before there is a running server to stop.
  explicit LoopbackServer(const fs::path& directory) {
    if (!server_.set_mount_point("/", directory.string())) throw Error("Cannot serve " + directory.string());
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw Error("Cannot listen on 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, which lets join finish. Without the join, destroying a
  // thread that is still joinable would terminate the process.
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Prints findings as they come and counts the problems. Warnings are printed but not counted, so
// they change neither the summary nor the exit code.
class Report {
 public:
  void problem(const std::string& where, const std::string& text) {
    std::cout << "problem: " << where << ": " << text << "\n";
    ++problems_;
  }
  void warning(const std::string& where, const std::string& text) {
    std::cout << "warning: " << where << ": " << text << "\n";
  }
  int problems() const { return problems_; }
  std::string summary() const {
    return problems_ == 0 ? "verified" : count_of(static_cast<std::size_t>(problems_), "problem");
  }

 private:
  int problems_ = 0;
};

// Each object once: present, of the entry's size and digest.
class ObjectCheck {
 public:
  ObjectCheck(const fs::path& repository, Report& report) : objects_(repository / "objects"), report_(report) {}

  // Verdicts are kept by digest, and an empty one means the object passed. A later entry with the
  // same digest takes the stored verdict without hashing the file again, and a bad object is still
  // reported under each release that lists it. The tests run from cheap to costly: presence, size,
  // then the hash of the whole file.
  void check(const std::string& where, const json& release) {
    for (const json& entry : release.at("files")) {
      const std::string digest = entry.at("sha256");
      const std::string what = where + " " + native_update::required_text(entry, "path");
      const fs::path object = objects_ / digest;
      const auto known = seen_.find(digest);
      std::string verdict;
      if (known != seen_.end()) {
        verdict = known->second;
      } else if (!fs::is_regular_file(object)) {
        verdict = "missing object objects/" + digest;
      } else if (fs::file_size(object) != native_update::read_unsigned(entry, "size")) {
        verdict = "length mismatch of objects/" + digest;
      } else if (native_update::sha256_file_hex(object) != digest) {
        verdict = "digest mismatch of objects/" + digest;
      }
      seen_[digest] = verdict;
      if (!verdict.empty()) report_.problem(what, verdict);
    }
  }

 private:
  fs::path objects_;
  Report& report_;
  std::map<std::string, std::string> seen_;
};

void warn_expiry(Report& report, const std::string& where, const json& document, std::int64_t within) {
  if (document.is_null()) return;
  const std::string expires = document["signed"].value("expires", "");
  try {
    // Moving the clock forward by `within` asks whether the document will have expired by then.
    // With two days, one that expires tomorrow gives a warning and one that expires in three days
    // does not.
    if (native_update::metadata_expired(expires, native_update::unix_time_now() + within)) {
      report.warning(where, "expires soon, at " + expires);
    }
  } catch (const Error&) {
  }
}

// Every N.root.json the channel serves: the anchor's version as the anchor,
// each later one a rotation from the one before, up to the publisher's
// newest. Checked whatever roots a kept state trusts already, as a new
// installation follows them all.
void check_served_roots(Report& report, const std::string& where, const fs::path& metadata, const json& anchor,
                        std::uint64_t newest) {
  const auto served = [&](std::uint64_t version) { return metadata / (std::to_string(version) + ".root.json"); };
  const std::uint64_t first = native_update::read_unsigned(anchor.at("signed"), "version");
  // Moves forward one version at a time, so each root is checked against its direct predecessor.
  json trusted = anchor;
  // Declared outside the try so that the handler can name the version at which the chain broke.
  std::uint64_t version = first;
  try {
    // Compared as parsed JSON, so a difference in whitespace or key order alone does not count.
    if (native_update::parse_json_strict(native_update::read_file_bounded(served(first), native_update::kJsonLimit),
                                         native_update::kJsonLimit) != anchor) {
      throw Error("Served root differs from the anchor");
    }
    // Ends at the first version without a file. With the anchor at 1, newest 4 and files 1, 2 and
    // 4, it stops at 3, and 3 <= 4 reports 3.root.json as not served. With all four files it stops
    // at 5 and passes.
    for (version = first + 1; fs::exists(served(version)); ++version) {
      trusted = native_update::check_next_root(
          trusted, native_update::read_file_bounded(served(version), native_update::kJsonLimit), version);
    }
    if (version <= newest) throw Error("Root version " + std::to_string(version) + " is not served");
  } catch (const std::exception& failure) {
    report.problem(where + " " + std::to_string(version) + ".root.json", failure.what());
  }
}

// The catalog pins of a kept state, by repository path: the client keys them
// by server URL, and the loopback server's port changes from run to run.
class CatalogPins {
 public:
  // Moves the kept pins to the directory the client uses for this run's URL; the destructor moves
  // them back. The object therefore has to exist before the catalog is loaded and last until the
  // load is over.
  CatalogPins(const fs::path& installation, const std::string& url, const std::string& relative,
              const std::string& channel)
      : kept_(installation / "verify-catalog-pins" / native_update::path_from_utf8(relative) / channel),
        used_(native_update::join_relative(
            installation,
            native_update::trusted_metadata_directory(url, channel, native_update::TargetMode::catalog))) {
    // On a first run there is nothing to move; the destructor then keeps whatever the client has
    // created.
    if (!fs::exists(kept_)) return;
    fs::remove_all(used_);  // left by a run that was killed
    // rename does not create directories, so the parent has to be there.
    fs::create_directories(used_.parent_path());
    fs::rename(kept_, used_);
  }
  ~CatalogPins() {
    // The error_code overloads are used because this also runs while an exception from a failed
    // check unwinds, when a second throw would terminate the process.
    std::error_code ignored;
    if (!fs::exists(used_, ignored)) return;
    fs::create_directories(kept_.parent_path(), ignored);
    fs::rename(used_, kept_, ignored);
  }
  CatalogPins(const CatalogPins&) = delete;
  CatalogPins& operator=(const CatalogPins&) = delete;

 private:
  fs::path kept_, used_;
};

// The release records of the publisher, each release once, by release id.
void check_release_records(Report& report, ObjectCheck& objects, const fs::path& repository) {
  const fs::path records = repository / "publisher" / "releases";
  if (!fs::is_directory(records)) return;
  std::vector<fs::path> paths;
  for (const fs::directory_entry& entry : fs::directory_iterator(records)) {
    if (entry.path().extension() == ".json") paths.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting keeps the output the same from run to run.
  std::sort(paths.begin(), paths.end());
  // The report already holds the problems of the channels, so the ok line depends on whether the
  // count grows here, not on whether it is zero.
  const int before = report.problems();
  for (const fs::path& path : paths) {
    const std::string where = "release record " + path.stem().string();
    // Inside the loop, so an unreadable record is reported and the others are still checked.
    try {
      objects.check(where, native_update::read_json_file(path));
    } catch (const std::exception& failure) {
      report.problem(where, failure.what());
    }
  }
  if (report.problems() == before) {
    std::cout << "ok: the objects of " << count_of(paths.size(), "release record")
              << " (every release published here, served now or not)\n";
  }
}

}  // namespace

// Poses as an installation of each channel in turn: install.json is rewritten with the channel and
// its loopback URL, then the client's loader fetches the release or catalog through the server. A
// failure within a channel becomes a problem and the loop goes on, so one run reports on all
// channels. Returns 0 without problems and 1 with any.
int verify_command(const Arguments& arguments) {
  const Options options(arguments, {"--anchor", "--state", "--warn-within"}, {});
  const Repository repository(options.positional(0, "repository directory"));
  const fs::path anchor = options.value_or("--anchor", (repository.path() / "publisher" / "roots" / "1.root.json").string());
  const std::int64_t warn_within = parse_duration(options.value_or("--warn-within", "2d"));
  // Without --state the installation is new and is removed at the end. With it the directory
  // stays, so what the client stored there is met again by the next run.
  const bool temporary = !options.has("--state");
  const fs::path installation = temporary ? fs::temp_directory_path() /
                                                ("corvellium-verify-" + native_update::random_identifier())
                                          : fs::path(options.required("--state"));
  Report report;
  // Shared by the channels and the release records, so an object that several of them list is
  // hashed once.
  ObjectCheck objects(repository.path(), report);
  warn_expiry(report, "root", repository.root(), warn_within);
  // Layered installations of this origin read classic beta as their bridge entry.
  const bool layered_origin = repository.serves_catalogs();
  bool bridge_entry = false;
  {
    // The server lives only for this block; the checks after it read the disk directly.
    const LoopbackServer server(repository.path());
    // Written on every run, also into a kept --state directory, so the client starts from the
    // anchor chosen here.
    native_update::write_state_file(installation / "trust" / "root.json",
                                    native_update::read_file_bounded(anchor, native_update::kJsonLimit));
    const json anchor_root = native_update::read_json_file(anchor);
    for (const auto& [base, channel] : repository.channels()) {
      // A channel directly below the repository gives ".", and its name alone is the label. A base
      // "x" with channel "beta" gives the label "x/beta" and a URL that ends in "x/".
      const std::string relative = base.lexically_relative(repository.path()).generic_string();
      // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once per channel
      const std::string where = relative == "." ? channel : relative + "/" + channel;
      const std::string url = server.url() + (relative == "." ? "" : relative + "/");
      const int problems_before = report.problems();
      check_served_roots(report, where, base / "metadata" / channel, anchor_root, repository.root_version());
      try {
        const ChannelState state = repository.read_channel(base, channel);
        warn_expiry(report, where + " targets", state.targets, warn_within);
        warn_expiry(report, where + " snapshot", state.snapshot, warn_within);
        warn_expiry(report, where + " timestamp", state.timestamp, warn_within);
        const json targets = state.target_map();
        const bool release = targets.contains(native_update::target_name(channel, "release.json"));
        const bool classic_beta = relative == "." && channel == "beta";
        // Records only that classic beta serves a release; whether it is a fit bridge entry is
        // judged after the load. The `or` keeps the finding while the loop moves on to other
        // channels.
        bridge_entry = bridge_entry || (classic_beta && release);
        // A channel with neither document has nothing to load. Its roots and expiry dates have
        // been checked by now, but it gets no ok line.
        if (!release && !targets.contains(native_update::target_name(channel, "catalog.json"))) continue;

        native_update::write_json_file(installation / "state" / "install.json",
                                       {{"protocol", 1}, {"platform", "windows-x64"}, {"base_url", url},
                                        {"channel", channel}, {"test_local", true}});
        // Only catalogs have pins to move. The optional is built in place, as CatalogPins cannot
        // be copied, and it lasts to the end of the try block, so the pins go back even when a
        // check throws.
        const std::optional<CatalogPins> pins =
            release ? std::nullopt : std::make_optional<CatalogPins>(installation, url, relative, channel);
        native_update::InstallationContext context = native_update::open_installation(installation, true);
        // Set before the load and read after it: the loop below takes the patches to try from
        // here.
        context.delta_patches = json::array();
        std::vector<std::string> delta_problems;
        // Must be in place before the load, as each line the client logs through it is reported as
        // a problem of this channel.
        context.log_sink = [&](const std::string& line) { delta_problems.push_back(line); };
        const json target = native_update::load_trusted_target(
            context, url, channel, release ? native_update::TargetMode::release : native_update::TargetMode::catalog);
        // An installation passes over a delta document it cannot use; the publisher must hear of it.
        for (const std::string& problem : delta_problems) report.problem(where, problem);
        for (const json& patch : *context.delta_patches) {
          const std::string problem = check_patch(repository.path(), patch);
          if (!problem.empty()) report.problem(where + " " + native_update::required_text(patch, "path"), problem);
        }
        if (release) {
          validate_release(target, target.value("platform", ""), channel);
          // The extra bridge check applies only when the origin serves catalogs; otherwise classic
          // beta is checked like any other release channel.
          if (classic_beta && layered_origin) check_bridge_entry(target, target.value("platform", ""));
          objects.check(where + " " + target.value("release_id", ""), target);
        } else {
          // The last directory of the base is the track name that the catalog is checked against.
          check_catalog(target, base.filename().string(), channel);
          for (const json& candidate : target.at("candidates")) {
            objects.check(where + " " + candidate.value("release_id", ""), candidate);
          }
        }
        if (report.problems() == problems_before) std::cout << "ok: " << where << "\n";
      } catch (const std::exception& failure) {
        report.problem(where, failure.what());
      }
    }
  }
  for (const fs::path& leftover : IncomingObjects::leftovers(repository.path())) {
    report.problem("objects/" + leftover.filename().string(),
                   "left by a stopped command (or one still running); the next writing command removes it");
  }
  // Covers a classic beta that is absent, serves no release or could not be read. It is asked
  // after the loop because the channel may come at any place in it.
  if (layered_origin && !bridge_entry) report.problem("beta", "Layered origin without a bridge entry on classic beta");
  check_release_records(report, objects, repository.path());
  if (temporary) fs::remove_all(installation);
  std::cout << report.summary() << "\n";
  return report.problems() == 0 ? 0 : 1;
}

}  // namespace corvellium_publish
