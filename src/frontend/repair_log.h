// The log of one repair run, state/logs/repair-<UTC time>-<pid>.log: the
// steps, status records, decisions, retries and the final error, each line
// stamped with the UTC time. It is what explains a failed update afterwards,
// so it may never be the reason one fails: every failure to write it is
// swallowed and later lines are dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace native_update {

class RepairLog {
 public:
  // Creates state/logs when needed; an unwritable directory leaves the log
  // closed.
  explicit RepairLog(const std::filesystem::path& root) noexcept;
  RepairLog(const RepairLog&) = delete;
  RepairLog& operator=(const RepairLog&) = delete;

  // Buffered: nothing is flushed, let alone synced, per line.
  void write(const std::string& line) noexcept;
  void status(const nlohmann::json& record) noexcept;
  void flush() noexcept;

  // Empty when the log could not be opened.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::ofstream out_;
  std::filesystem::path path_;
  bool writable_ = false;
};

// "2026-12-15T12:00:59.123Z" for a count of milliseconds since 1970.
std::string utc_timestamp(std::uint64_t unix_milliseconds);

}  // namespace native_update
