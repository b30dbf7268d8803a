/*
 * Turns two kinds of text field into checked values: an expiry timestamp into seconds since the
 * epoch, which is then compared with a clock, and hexadecimal text into raw bytes. A timestamp
 * goes from calendar fields to a day count and seconds, then back to text, and is accepted only
 * when the round trip reproduces it. Bad input always throws, so callers never see a partial
 * result.
 */
#include "signing/metadata_fields.h"

#include <chrono>
#include <cstdio>
#include <regex>

#include "foundation/errors.h"

namespace native_update {
namespace {

constexpr std::int64_t kLatestExpiry = 32535215999;  // 3000-12-31T23:59:59Z

// Days since 1970-01-01 of a proleptic Gregorian date; month 1..12.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // lets the month formula below ignore it.
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: April gives 155
  // / 5 = 31. For 1970-01-01 the day of the year is 306 and the final result 0.
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

struct Civil {
  std::int64_t year, month, day;
};

Civil civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  // The corrections take out leap days before the division, so the last day of an era, 146096,
  // gives (146096 - 100 + 4 - 1) / 365 = 399 and not 400.
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  return {year_of_era + era * 400 + (month <= 2), month, day};
}

std::int64_t digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

[[noreturn]] void invalid_expiry() { throw Error("Invalid metadata expiry"); }

// The calendar fields as seconds since the epoch, normalising out-of-range
// fields the way timegm does (month 13 is January of the next year, day 30 of
// February a day of March, hour 24 the next day).
std::int64_t parse_expiry(std::string_view text) {
  static const std::regex pattern("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
  if (!std::regex_match(text.begin(), text.end(), pattern)) invalid_expiry();
  std::int64_t year = digits(text, 0, 4);
  std::int64_t month = digits(text, 5, 2) - 1;  // 0-based for normalising
  // Month 00 arrives as -1 and becomes December of the year before, (-1 - 11) / 12 = -1; a plain
  // -1 / 12 would give 0.
  year += month >= 0 ? month / 12 : (month - 11) / 12;
  month = ((month % 12) + 12) % 12;
  const std::int64_t days = days_from_civil(year, month + 1, 1) + digits(text, 8, 2) - 1;
  const std::int64_t seconds = days * 86400 + digits(text, 11, 2) * 3600 + digits(text, 14, 2) * 60 +
                               digits(text, 17, 2);
  // The lower bound also keeps the divisions and remainders below free of negative values.
  if (seconds < 0 || seconds > kLatestExpiry) invalid_expiry();

  const Civil date = civil_from_days(seconds / 86400);
  const std::int64_t in_day = seconds % 86400;
  char formatted[32];
  (void)std::snprintf(formatted, sizeof formatted, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(date.year), static_cast<long long>(date.month),
                static_cast<long long>(date.day), static_cast<long long>(in_day / 3600),
                static_cast<long long>(in_day / 60 % 60), static_cast<long long>(in_day % 60));
  // Normalised fields betray themselves here: 2025-02-30T00:00:00Z comes back as
  // 2025-03-02T00:00:00Z and is refused.
  if (text != formatted) invalid_expiry();
  return seconds;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool metadata_expired(std::string_view text, std::int64_t now) { return now >= parse_expiry(text); }

bool metadata_expired(std::string_view text) { return metadata_expired(text, unix_time_now()); }

std::string decode_hex_exact(std::string_view text, std::size_t bytes) {
  // Must come before the loop, which indexes `text` up to 2 * bytes - 1 without a further check.
  if (text.size() != 2 * bytes) throw Error("Invalid signature/key/hash length");
  std::string decoded(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) throw Error("Invalid hexadecimal value");
    decoded[i] = static_cast<char>(high << 4 | low);
  }
  return decoded;
}


}  // namespace native_update
