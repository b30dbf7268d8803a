// The opened installation every engine operation works on, its active pointer,
// pause/cancel requests, progress records and leases.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/clock.h"
#include "foundation/paths.h"
#include "platform/files.h"

namespace native_update {

using ProgressReceiver = std::function<void(const nlohmann::json& record)>;

// Created, used and destroyed on one thread.
struct InstallationContext {
  std::filesystem::path root;       // absolute and lexically normal
  std::filesystem::path state_dir;  // root/state
  nlohmann::json install_document;  // state/install.json
  ProgressReceiver progress_receiver;
  const std::atomic<bool>* cancel_flag = nullptr;
  bool allow_local_http = false;
  std::uint64_t last_download_publish = 0;  // monotonic ms of the last "downloading" record
  nlohmann::json current_status = nlohmann::json::object();
  nlohmann::json check_report = nlohmann::json::object();
  // The monotonic clock of the download throttle; tests step it by hand.
  std::function<std::uint64_t()> clock = monotonic_milliseconds;
  // When transfer_control_check last read state/control.json.
  std::optional<std::uint64_t> last_control_read;
  // state/control.json, joined on the first control_check.
  std::filesystem::path control_path;
  // The root and its state directory, inspected once when the installation
  // is opened: a path below them is inspected from there on down.
  std::shared_ptr<const InspectedDirectory> inspected_root;
  std::shared_ptr<const InspectedDirectory> inspected_state;
  // Takes the decisions a reader of a failed update needs explained (which
  // release, which files came from where); none unless a caller keeps a log.
  // Must not raise.
  std::function<void(const std::string& line)> log_sink;
  // Files this run found to match a release entry: the digest and the
  // identity the file had then (see verified_file_matches).
  struct VerifiedFile {
    platform::FileIdentity identity;
    std::string sha256;
  };
  // By native path text: a path object would hold each element as well.
  std::map<std::filesystem::path::string_type, VerifiedFile> verified_files;
  // Documents fetched this run that a signed description names by length
  // and digest (snapshot, targets, target documents), by URL: a later step
  // whose fresh metadata describes the very same bytes takes them from here
  // instead of another round trip (fetch_described_file).
  std::map<std::string, std::string> described_documents;
  // While set (a download sets it), load_trusted_target appends the patches
  // of every delta document the targets it verifies name.
  std::optional<nlohmann::json> delta_patches;
};

// The state document at `relative` below the root, or an empty object when no
// file is there. Every other failure (unreadable, oversized, invalid JSON, a
// file-system error other than absence) is raised.
nlohmann::json read_state_or_empty(const InstallationContext& context, std::string_view relative);

// Reads state/install.json, whose `protocol` must be 1 ("Unsupported
// installation protocol"). Takes no lease and writes nothing.
InstallationContext open_installation(const std::filesystem::path& root, bool allow_local_http,
                                      ProgressReceiver progress_receiver = nullptr,
                                      const std::atomic<bool>* cancel_flag = nullptr);

// state/active.json, validated: identifiers by the release identifier rule and
// a non-zero sequence, else "Invalid active installation pointer".
nlohmann::json read_active_pointer(const InstallationContext& context);

// Raises Cancelled when the cancel flag is set or state/control.json asks for
// "pause" or "cancel", after publishing the current status with its state
// replaced by "cancelled" or "paused".
void control_check(InstallationContext& context);

// control_check for every block of a transfer: the cancel flag each time,
// state/control.json only when 100 ms have passed since this last read it.
// Reading the document for each block would cost more than the block; a
// request still stops the transfer within a tenth of a second.
void transfer_control_check(InstallationContext& context);

// file_matches, without reading again a file that this run already found to
// match the same digest and that is unchanged since (same identity). `path`
// comes from join_relative, which has just inspected it. The
// check, the download and the install each plan the release, so a reused file
// would otherwise be hashed three times. The staged copy of every file is
// still hashed in full, so a file changed within the file system's timestamp
// granularity is caught there.
bool verified_file_matches(InstallationContext& context, const std::filesystem::path& path,
                           const nlohmann::json& entry);

// The parts of verified_file_matches, for a caller that checks many files on
// several threads. match_file: file_matches for a path the caller has
// inspected; it may run on any thread and touches no context.
struct FileMatch {
  bool matches = false;
  // The identity the file kept while it was read, when it matches.
  std::optional<platform::FileIdentity> identity;
};
FileMatch match_file(const std::filesystem::path& path, const nlohmann::json& entry);
// Whether this run found `path` to match `entry` and it is unchanged since.
bool already_verified(const InstallationContext& context, const std::filesystem::path& path,
                      const nlohmann::json& entry);
// Remembers a match_file result that vouches for the file.
void remember_match(InstallationContext& context, const std::filesystem::path& path, const nlohmann::json& entry,
                    const FileMatch& match);

// Records that `path`, which the caller verified against `entry` and has since
// only renamed into place, matches it as it is now.
void remember_verified_file(InstallationContext& context, const std::filesystem::path& path,
                            const nlohmann::json& entry);

// Stamps `at` and `engine`, keeps the record as current_status, writes it to
// state/update-status.json and hands it to the receiver. "downloading" and
// "repairing" records closer than 250 ms to the last such one are dropped
// unless done_bytes has reached total_bytes.
void publish_status(InstallationContext& context, nlohmann::json record);

// Hands `line` to the context's log sink, if any.
void log_decision(const InstallationContext& context, const std::string& line);

}  // namespace native_update
