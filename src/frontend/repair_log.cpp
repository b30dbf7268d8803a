/*
 * Keeps the log of a repair run and supplies the UTC time texts for its name and lines. The
 * constructor tries to open the file once and records the outcome in `writable_`, which write and
 * flush test first. A failed write clears that flag for good, and status records go through write
 * as well. The members catch everything because an exception leaving a noexcept function would end
 * the process.
 */
#include "frontend/repair_log.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "foundation/paths.h"
#include "platform/process.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

// C++20 fixes the epoch of system_clock at 1970-01-01 UTC, so no offset is needed.
std::uint64_t unix_milliseconds_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

struct CivilTime {
  int year;
  unsigned month, day, hour, minute, second, millisecond;
};

// Splits at the start of the UTC day: 90123004 ms is day 1 plus 3723004 ms, so 1970-01-02
// 01:02:03.004.
CivilTime civil_time(std::uint64_t unix_milliseconds) {
  using namespace std::chrono;
  const sys_time<milliseconds> time{milliseconds{unix_milliseconds}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  return {static_cast<int>(date.year()),
          static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day()),
          static_cast<unsigned>(clock.hours().count()),
          static_cast<unsigned>(clock.minutes().count()),
          static_cast<unsigned>(clock.seconds().count()),
          static_cast<unsigned>(clock.subseconds().count())};
}

// Without colons, which a Windows file name may not hold.
std::string file_timestamp(std::uint64_t unix_milliseconds) {
  const CivilTime t = civil_time(unix_milliseconds);
  char text[32];
  (void)std::snprintf(text, sizeof text, "%04d%02u%02uT%02u%02u%02uZ", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
  return text;
}

}  // namespace

std::string utc_timestamp(std::uint64_t unix_milliseconds) {
  const CivilTime t = civil_time(unix_milliseconds);
  char text[40];
  (void)std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ", t.year, t.month, t.day, t.hour,
                      t.minute, t.second, t.millisecond);
  return text;
}

RepairLog::RepairLog(const fs::path& root) noexcept {
  try {
    const fs::path directory = join_relative(root, "state/logs");
    std::error_code ignored;
    // A failure here is left to show itself when the file is opened.
    fs::create_directories(directory, ignored);
    // The time has whole seconds only; the process id keeps two runs within one second apart.
    const fs::path path = directory / ("repair-" + file_timestamp(unix_milliseconds_now()) + "-" +
                                       std::to_string(platform::current_process_id()) + ".log");
    // Binary keeps '\n' from becoming "\r\n" on Windows.
    out_.open(path, std::ios::out | std::ios::app | std::ios::binary);
    if (out_.is_open()) {
      // Set only after a successful open, since callers take an empty path as "no log".
      path_ = path;
      writable_ = true;
    }
  } catch (...) {
    writable_ = false;
  }
}

void RepairLog::write(const std::string& line) noexcept {
  if (!writable_) return;
  try {
    std::string text = utc_timestamp(unix_milliseconds_now()) + " " + line;
    // One entry per line, whatever a message holds.
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    text += '\n';
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    // The stream is buffered, so a disk error may surface only at a later line.
    if (!out_) writable_ = false;
  } catch (...) {
    writable_ = false;
  }
}

void RepairLog::status(const nlohmann::json& record) noexcept {
  try {
    // Indent -1 keeps the record on one line, and `replace` substitutes invalid UTF-8 where dump
    // would otherwise throw and lose the entry.
    write("status " + record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (...) {
  }
}

void RepairLog::flush() noexcept {
  if (!writable_) return;
  try {
    out_.flush();
  } catch (...) {
  }
}

}  // namespace native_update
