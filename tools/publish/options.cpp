/*
 * Sorts a command's arguments into positional ones, flags and option values, and parses the
 * numbers, durations and role lists those values carry. The Options constructor does the sorting
 * in one pass, and the getters read what it stored. A missing, unknown or wrongly repeated option
 * raises UsageError, while a value that does not parse raises a plain Error; main() gives the two
 * different exit codes. Durations and role numbers share parse_unsigned() for their digits.
 */
#include "options.h"

#include <algorithm>
#include <limits>

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "signing/metadata_fields.h"

namespace corvellium_publish {
using native_update::Error;

namespace {

// At most 18 digits, so the largest value, 999999999999999999, fits both signed and unsigned
// 64-bit integers and stoull() cannot overflow. Signs and spaces, which stoull() would accept, are
// refused first.
std::uint64_t parse_unsigned(const std::string& text, const std::string& what) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw Error("Expected a non-negative number for " + what + ": " + text);
  }
  return std::stoull(text);
}

}  // namespace

Options::Options(const std::vector<std::string>& arguments, const std::set<std::string>& valued,
                 const std::set<std::string>& flags) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Only a "--" prefix makes an option; "-x" counts as positional.
    if (argument.rfind("--", 0) != 0) {
      positional_.push_back(argument);
    } else if (flags.count(argument) != 0) {
      flags_.insert(argument);
    } else if (valued.count(argument) != 0) {
      if (i + 1 == arguments.size()) throw UsageError("Missing value for " + argument);
      // Takes the next argument whatever it looks like, even one that starts with "--", and steps
      // past it.
      values_[argument].push_back(arguments[++i]);
    } else {
      throw UsageError("Unknown option " + argument);
    }
  }
}

std::string Options::positional(std::size_t index, const char* what) const {
  if (index >= positional_.size()) throw UsageError(std::string("Missing ") + what);
  return positional_[index];
}

std::string Options::required(const std::string& name) const {
  const auto found = values_.find(name);
  if (found == values_.end()) throw UsageError("Missing option " + name);
  // Options that may repeat have to be read with all(); value_or() and unsigned_value() pass
  // through here and refuse a repeat too.
  if (found->second.size() != 1) throw UsageError("Option given more than once: " + name);
  return found->second.front();
}

std::string Options::value_or(const std::string& name, const std::string& fallback) const {
  return has(name) ? required(name) : fallback;
}

std::vector<std::string> Options::all(const std::string& name) const {
  const auto found = values_.find(name);
  return found == values_.end() ? std::vector<std::string>{} : found->second;
}

std::uint64_t Options::unsigned_value(const std::string& name) const { return parse_unsigned(required(name), name); }

std::string count_of(std::size_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The last character selects the unit and the rest is the count: "12h" gives 12 * 3600 = 43200. A
// bare "h" fails in parse_unsigned() because no digits are left.
std::int64_t parse_duration(const std::string& text) {
  static const std::map<char, std::int64_t> kUnits = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
  const auto unit = text.empty() ? kUnits.end() : kUnits.find(text.back());
  if (unit == kUnits.end()) throw Error("Invalid duration (use 30d, 12h, 45m or 90s): " + text);
  const std::uint64_t count = parse_unsigned(text.substr(0, text.size() - 1), "duration");
  // Dividing the limit avoids the overflow that multiplying first could cause.
  if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / unit->second)) {
    throw Error("Duration too long: " + text);
  }
  return static_cast<std::int64_t>(count) * unit->second;
}

std::int64_t parse_lifetime(const std::string& text, const std::string& latest_end) {
  const std::int64_t seconds = parse_duration(text);
  if (seconds == 0) throw Error("Lifetime must be above zero: " + text);
  // Past the year 3000 no expiry text can say it.
  if (seconds > 300LL * 365 * 86400) throw Error("Lifetime too long: " + text);
  // Tests the last second within the lifetime, not its end, so that something may expire together
  // with the root.
  if (!latest_end.empty() && native_update::metadata_expired(latest_end, native_update::unix_time_now() + seconds - 1)) {
    throw Error("Lifetime " + text + " ends after the root expires at " + latest_end +
                "\nSign for less, or renew the root first with rotate-root");
  }
  return seconds;
}

// The result refers to `value` itself, so the caller's string must outlive it.
const std::string& one_of(const std::string& name, const std::string& value, const std::vector<std::string>& known) {
  if (std::find(known.begin(), known.end(), value) != known.end()) return value;
  std::string list;
  for (const std::string& item : known) list += (list.empty() ? "" : ", ") + item;
  throw Error("Unknown " + name + ": " + (value.empty() ? "\"\"" : value) + "\nKnown: " + list);
}

std::map<std::string, std::uint64_t> parse_role_numbers(const std::vector<std::string>& texts) {
  std::map<std::string, std::uint64_t> numbers;
  for (const std::string& text : texts) {
    std::size_t start = 0;
    // For "root=2,targets=1" (16 characters) the items start at 0 and 7, and the next start, 17,
    // ends the loop. With `<=` a trailing comma or an empty text still yields an empty item, which
    // is refused.
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find(',', start), text.size());
      const std::string item = text.substr(start, end - start);
      const std::size_t equals = item.find('=');
      if (equals == std::string::npos) throw Error("Expected ROLE=N: " + item);
      // A role given twice keeps its last number.
      numbers[item.substr(0, equals)] = parse_unsigned(item.substr(equals + 1), item.substr(0, equals));
      start = end + 1;
    }
  }
  return numbers;
}

}  // namespace corvellium_publish
