#include "engine/object_fetch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "launchers/publish.h"
#include "platform/files.h"
#include "platform/http.h"
#include "transport/download.h"

namespace native_update {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

constexpr auto kControlInterval = std::chrono::milliseconds(50);

// Bodies that wait for the writer, at most, besides those still arriving: on
// a fast link the writer is the slower side, and what waits is memory.
constexpr std::size_t kQueuedBytesLimit = std::size_t{2} << 20;
// Files the writer makes before it flushes them together.
constexpr std::size_t kWriterGroup = 256;

// One object to fetch, and how many file entries share it.
struct Wanted {
  const json* entry;
  std::uint64_t copies;
};

// An object that arrived whole in memory, checked, for the writer; its
// paths as native text (a path object would hold each element too).
struct Arrived {
  const Wanted* wanted;
  fs::path::string_type partial;
  fs::path::string_type object;
  std::string body;
};

// What the workers share with each other and with the calling thread.
class Batch {
 public:
  // `cancel_flag` (may be null) is the repair's cancel request, which a
  // transfer also looks at for each block it receives.
  // `partial_names`: the partial files in the cache when the batch began.
  Batch(const fs::path& root, const UpdateEndpoint& endpoint, std::vector<Wanted> wanted,
        std::unordered_set<std::string> partial_names, const std::atomic<bool>* cancel_flag, const PatchPlan* patches)
      : root_(root), endpoint_(endpoint), wanted_(std::move(wanted)), partial_names_(std::move(partial_names)),
        cancel_flag_(cancel_flag), patches_(patches) {}

  // A worker's loop: the next object until none is left or the batch stops.
  void work() {
    for (std::size_t index = next_++; index < wanted_.size() && !stopped(); index = next_++) {
      try {
        fetch(wanted_[index]);
      } catch (...) {
        fail(std::current_exception(), wanted_[index].entry);
      }
      const std::lock_guard lock(queue_mutex_);
      if (++handled_ == wanted_.size()) work_arrived_.notify_one();
    }
    finished();
  }

  // The writer's loop: the objects that arrived whole, a group at a time,
  // until every object is handled or the batch stops. Counts as a worker.
  void write() {
    for (std::vector<Arrived> group; take_group(group);) {
      const json* writing = nullptr;
      try {
        write_group(group, writing);
      } catch (...) {
        fail(std::current_exception(), writing);
      }
    }
    finished();
  }

  // Ends every transfer; the first failure stays the one reported.
  void stop() {
    stop_requested_ = true;
    cancel_.cancel();
    wake_queue();
  }

  // Waits until `workers` have finished or the interval has passed.
  bool wait_for(std::size_t workers) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kControlInterval, [&] { return finished_workers_ == workers; });
  }

  std::uint64_t bytes() const { return static_cast<std::uint64_t>(std::max<std::int64_t>(bytes_.load(), 0)); }
  std::exception_ptr failure() const { return failure_; }
  const json* failed_entry() const { return failed_entry_; }
  // Objects published (native path text: a path object would hold each
  // element too), for the calling thread once the workers are gone.
  const std::vector<std::pair<fs::path::string_type, const json*>>& published() const { return published_; }
  // Lines for the repair log, for the calling thread once the workers are gone.
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  bool stopped() const { return stop_requested_.load(); }

  void fail(std::exception_ptr failure, const json* entry) {
    {
      const std::lock_guard lock(mutex_);
      // A transfer ended by the stop reports nothing of its own.
      if (stopped()) return;
      failure_ = std::move(failure);
      failed_entry_ = entry;
      stop_requested_ = true;
    }
    cancel_.cancel();
    wake_queue();
  }

  void finished() {
    const std::lock_guard lock(mutex_);
    ++finished_workers_;
    changed_.notify_all();
  }

  // Lets the writer and the workers waiting for room see a stop.
  void wake_queue() {
    const std::lock_guard lock(queue_mutex_);
    work_arrived_.notify_all();
    room_made_.notify_all();
  }

  void fetch(const Wanted& wanted) {
    const json& entry = *wanted.entry;
    const std::string digest = entry.at("sha256").get<std::string>();
    const std::uint64_t size = read_unsigned(entry, "size");
    const fs::path object = join_relative(root_, "cache/objects/" + digest);
    const fs::path partial = join_relative(root_, "cache/objects/" + digest + ".part");
    std::int64_t counted = 0;  // this object's bytes in bytes_
    const auto count = [&](std::uint64_t on_disk) {
      bytes_ += static_cast<std::int64_t>(on_disk) - counted;
      counted = static_cast<std::int64_t>(on_disk);
    };
    const DownloadProgress progress = [&](std::uint64_t on_disk) {
      if (stopped() || (cancel_flag_ != nullptr && cancel_flag_->load())) throw Cancelled();
      count(on_disk);
    };
    fs::path made = partial;
    const bool has_partial = partial_names_.contains(path_to_utf8(partial.filename()));
    if (has_partial && file_matches(partial, entry)) {
      // Complete from an earlier run, which may have ended before its flush.
      if (!platform::flush_existing_file(partial)) raise_windows_error("Flush download");
    } else if (!made_from_patch(entry, progress, made)) {
      if (size < kBufferedObjectSize && !has_partial) {
        std::string body = download_object_to_memory(endpoint_, "objects/" + digest, size, progress, &cancel_);
        if (sha256_hex(body) != digest) throw Error("Downloaded file hash mismatch; candidate not installed");
        hand_to_writer({&wanted, partial.native(), object.native(), std::move(body)});
        return;
      }
      // The download has checked the file's length and hashed what it holds.
      if (download_object_with_retry(endpoint_, "objects/" + digest, partial, size, progress, &cancel_) != digest) {
        throw Error("Downloaded file hash mismatch; candidate not installed");
      }
    }
    publish(wanted, made, object, size * wanted.copies - static_cast<std::uint64_t>(counted));
  }

  // A rename lost in a crash leaves the complete, flushed file, which the
  // next run publishes without a request (or makes again from its patch).
  // `uncounted`: the bytes of the object's entries not yet in bytes_.
  void publish(const Wanted& wanted, const fs::path& made, const fs::path& object, std::uint64_t uncounted) {
    publish_file(made, object, /*replace_existing=*/true, DirectoryFlush::batched);
    bytes_ += static_cast<std::int64_t>(uncounted);
    const std::lock_guard lock(mutex_);
    published_.emplace_back(object.native(), wanted.entry);
  }

  // Waits while the queue is full, unless it is empty or the batch stops.
  void hand_to_writer(Arrived arrived) {
    std::unique_lock lock(queue_mutex_);
    room_made_.wait(lock, [&] {
      return stopped() || queue_.empty() || queued_bytes_ + arrived.body.size() <= kQueuedBytesLimit;
    });
    if (stopped()) return;
    queued_bytes_ += arrived.body.size();
    queue_.push_back(std::move(arrived));
    work_arrived_.notify_one();
  }

  // The next group of arrived objects; false once every object is handled
  // and written, or at a stop, which drops what still waits.
  bool take_group(std::vector<Arrived>& group) {
    group.clear();
    std::unique_lock lock(queue_mutex_);
    work_arrived_.wait(lock, [&] { return stopped() || !queue_.empty() || handled_ == wanted_.size(); });
    if (stopped() || queue_.empty()) return false;
    while (!queue_.empty() && group.size() < kWriterGroup) {
      queued_bytes_ -= queue_.front().body.size();
      group.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    room_made_.notify_all();
    return true;
  }

  // Each body into its partial file, the group flushed together, then each
  // published. A stop leaves the files written so far unpublished: complete
  // partial files, which the next run publishes without a request.
  void write_group(const std::vector<Arrived>& group, const json*& writing) {
    std::vector<platform::OpenFile> files;
    files.reserve(group.size());
    for (const Arrived& arrived : group) {
      if (stopped()) return;
      writing = arrived.wanted->entry;
      files.push_back(write_partial(arrived));
    }
    // A flush failure belongs to no one file.
    writing = nullptr;
    if (!platform::flush_open_files(files)) raise_windows_error("Flush download");
    for (std::size_t i = 0; i < group.size(); ++i) {
      files[i].file.close();
      if (stopped()) return;
      const Arrived& arrived = group[i];
      writing = arrived.wanted->entry;
      // The bytes received are counted already.
      publish(*arrived.wanted, fs::path(arrived.partial), fs::path(arrived.object),
              arrived.body.size() * (arrived.wanted->copies - 1));
    }
  }

  static platform::OpenFile write_partial(const Arrived& arrived) {
    platform::OpenFile partial{arrived.partial, {}};
    if (!platform::open_for_writing(fs::path(arrived.partial), /*append=*/false, &partial.file)) {
      throw Error("Cannot open download file; check permissions/security software");
    }
    for (std::size_t done = 0; done < arrived.body.size();) {
      std::size_t written = 0;
      if (!partial.file.write(arrived.body.data() + done, arrived.body.size() - done, &written) || written == 0) {
        throw Error("Cannot write download");
      }
      done += written;
    }
    return partial;
  }

  // The patch path of one object: true with the checked file in `made`;
  // false, noted, when anything but a stop made it fail.
  bool made_from_patch(const json& entry, const DownloadProgress& progress, fs::path& made) {
    if (patches_ == nullptr) return false;
    const auto planned = patches_->find(entry.at("sha256").get<std::string>());
    if (planned == patches_->end()) return false;
    try {
      made = make_file_from_patch(root_, endpoint_, entry, planned->second, progress, &cancel_);
      return true;
    } catch (const std::exception& failure) {
      if (stopped() || dynamic_cast<const Cancelled*>(&failure) != nullptr) throw;
      discard_patch_files(root_, entry, planned->second);
      const std::lock_guard lock(mutex_);
      notes_.push_back("patch for " + planned->second.path + " not used, the whole file is fetched instead: " +
                       failure.what());
    }
    return false;
  }

  const fs::path& root_;
  const UpdateEndpoint& endpoint_;
  const std::vector<Wanted> wanted_;
  const std::unordered_set<std::string> partial_names_;
  const std::atomic<bool>* const cancel_flag_;
  const PatchPlan* const patches_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_requested_{false};
  std::atomic<std::int64_t> bytes_{0};
  platform::HttpCancel cancel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t finished_workers_ = 0;
  // What the workers hand the writer.
  std::mutex queue_mutex_;
  std::condition_variable work_arrived_;
  std::condition_variable room_made_;
  std::deque<Arrived> queue_;    // guarded by queue_mutex_
  std::size_t queued_bytes_ = 0;  // guarded by queue_mutex_
  std::size_t handled_ = 0;       // objects the workers are done with; guarded by queue_mutex_
  std::exception_ptr failure_;
  const json* failed_entry_ = nullptr;
  std::vector<std::pair<fs::path::string_type, const json*>> published_;
  std::vector<std::string> notes_;
};

// The names of the partial files in `directory`, listed once so that an
// object without one needs no look of its own.
std::unordered_set<std::string> partial_names_in(const fs::path& directory) {
  std::unordered_set<std::string> names;
  std::error_code error;
  for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
    std::string name = path_to_utf8(entry->path().filename());
    if (name.ends_with(".part")) names.insert(std::move(name));
  }
  if (error) throw fs::filesystem_error("directory_iterator", directory, error);
  return names;
}

// One entry per object, in the order of the first entry naming it.
std::vector<Wanted> distinct_objects(const std::vector<const json*>& entries) {
  std::vector<Wanted> wanted;
  std::unordered_map<std::string_view, std::size_t> seen;  // views into the entries
  seen.reserve(entries.size());
  for (const json* entry : entries) {
    const auto [known, added] = seen.try_emplace(entry->at("sha256").get_ref<const std::string&>(), wanted.size());
    if (added) {
      wanted.push_back({entry, 1});
    } else {
      ++wanted[known->second].copies;
    }
  }
  return wanted;
}

}  // namespace

void fetch_objects(InstallationContext& context, const UpdateEndpoint& endpoint, const std::vector<const json*>& entries,
                   const std::function<void(std::uint64_t bytes)>& progress, const PatchPlan* patches,
                   const json** failed_entry) {
  std::vector<Wanted> wanted = distinct_objects(entries);
  if (wanted.empty()) return;
  const std::size_t object_count = wanted.size();
  // The cache directory is inspected once for the batch instead of along its
  // whole path for each file made in it.
  ensure_parent_directories(join_relative(context.root, "cache/objects/" + wanted.front().entry->at("sha256").get<std::string>()));
  const InspectedDirectory objects(join_relative(context.root, "cache/objects"));
  Batch batch(context.root, endpoint, std::move(wanted), partial_names_in(objects.path()), context.cancel_flag, patches);

  // The writer first, then the workers; more workers join once a response
  // shows the server multiplexing (the metadata chain's usually has already).
  std::vector<std::thread> workers;
  const auto add_workers = [&] {
    const bool streams = platform::http_multiplexes(endpoint.host, endpoint.port);
    const std::size_t wanted_workers =
        1 + std::min(streams ? kMultiplexedObjectTransfers : kParallelObjectTransfers, object_count);
    if (workers.empty()) workers.emplace_back([&batch] { batch.write(); });
    while (workers.size() < wanted_workers) workers.emplace_back([&batch] { batch.work(); });
  };
  std::exception_ptr stopped_by;
  try {
    add_workers();
    while (!batch.wait_for(workers.size())) {
      transfer_control_check(context);
      progress(batch.bytes());
      add_workers();
    }
  } catch (...) {
    // A pause, a cancel, or no thread to be had: every transfer ends first.
    stopped_by = std::current_exception();
    batch.stop();
  }
  for (std::thread& worker : workers) worker.join();
  for (const auto& [object, entry] : batch.published()) remember_verified_file(context, fs::path(object), *entry);
  for (const std::string& note : batch.notes()) log_decision(context, note);
  if (stopped_by) std::rethrow_exception(stopped_by);
  if (batch.failure()) {
    // A transfer that saw the cancel request ends the download as the
    // calling thread would have, with the status that says so.
    control_check(context);
    if (failed_entry != nullptr) *failed_entry = batch.failed_entry();
    std::rethrow_exception(batch.failure());
  }
  progress(batch.bytes());
}

}  // namespace native_update
