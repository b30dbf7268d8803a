#include "frontend/repair_log.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "foundation/paths.h"
#include "platform/process.h"

namespace native_update {
namespace fs = std::filesystem;
namespace {

std::uint64_t unix_milliseconds_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

struct CivilTime {
  unsigned year;  // from 1970 on
  unsigned month, day, hour, minute, second, millisecond;
};

// Days since 1970-01-01 to a proleptic Gregorian date, by 400-year eras.
CivilTime civil_time(std::uint64_t unix_milliseconds) {
  const std::uint64_t seconds = unix_milliseconds / 1000;
  const long long days = static_cast<long long>(seconds / 86'400) + 719'468;
  const long long era = days / 146'097;
  const unsigned day_of_era = static_cast<unsigned>(days - era * 146'097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  CivilTime time{};
  time.day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  time.month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  time.year = static_cast<unsigned>(static_cast<long long>(year_of_era) + era * 400 + (time.month <= 2 ? 1 : 0));
  const unsigned second_of_day = static_cast<unsigned>(seconds % 86'400);
  time.hour = second_of_day / 3'600;
  time.minute = second_of_day / 60 % 60;
  time.second = second_of_day % 60;
  time.millisecond = static_cast<unsigned>(unix_milliseconds % 1000);
  return time;
}

// Without colons, which a Windows file name may not hold.
std::string file_timestamp(std::uint64_t unix_milliseconds) {
  const CivilTime t = civil_time(unix_milliseconds);
  char text[32];
  (void)std::snprintf(text, sizeof text, "%04u%02u%02uT%02u%02u%02uZ", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

}  // namespace

std::string utc_timestamp(std::uint64_t unix_milliseconds) {
  const CivilTime t = civil_time(unix_milliseconds);
  char text[40];
  (void)std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.millisecond);
  return text;
}

RepairLog::RepairLog(const fs::path& root) noexcept {
  try {
    const fs::path directory = join_relative(root, "state/logs");
    std::error_code ignored;
    fs::create_directories(directory, ignored);
    const fs::path path = directory / ("repair-" + file_timestamp(unix_milliseconds_now()) + "-" +
                                       std::to_string(platform::current_process_id()) + ".log");
    out_.open(path, std::ios::out | std::ios::app | std::ios::binary);
    if (out_.is_open()) {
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
    if (!out_) writable_ = false;
  } catch (...) {
    writable_ = false;
  }
}

void RepairLog::status(const nlohmann::json& record) noexcept {
  try {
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
