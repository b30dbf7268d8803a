// The publisher's command line: a subcommand, positional arguments and
// "--name value" options (an option may repeat; flags take no value).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/errors.h"

namespace corvellium_publish {

// A command line the command cannot read (exit code 2, with its usage), as
// against input it refuses (exit code 1).
class UsageError : public native_update::Error {
 public:
  using Error::Error;
};

class Options {
 public:
  // `flags` are the options that take no value; any other option takes the
  // next argument. Raises UsageError on an option not in `flags` or `valued`
  // and on one without its value.
  Options(const std::vector<std::string>& arguments, const std::set<std::string>& valued,
          const std::set<std::string>& flags);

  const std::vector<std::string>& positional() const { return positional_; }
  std::string positional(std::size_t index, const char* what) const;
  bool flag(const std::string& name) const { return flags_.count(name) != 0; }
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  std::string required(const std::string& name) const;
  std::string value_or(const std::string& name, const std::string& fallback) const;
  std::vector<std::string> all(const std::string& name) const;
  std::uint64_t unsigned_value(const std::string& name) const;

 private:
  std::vector<std::string> positional_;
  std::set<std::string> flags_;
  std::map<std::string, std::vector<std::string>> values_;
};

// "1 file", "2 files": `noun` is the singular, its plural adds "s".
std::string count_of(std::size_t count, const std::string& noun);

// "30d", "12h", "45m" or "90s" as seconds.
std::int64_t parse_duration(const std::string& text);

// A duration that something signed lives for: above zero and, when
// `latest_end` (an expiry text) is given, ending no later than it, as nothing
// outlives the root that vouches for its keys.
std::int64_t parse_lifetime(const std::string& text, const std::string& latest_end = "");

// `value` of option `name` when it is one of `known`; raises naming the value
// and, on the next line, the known ones.
const std::string& one_of(const std::string& name, const std::string& value, const std::vector<std::string>& known);

// "role=N,role=N" (or repeated options) as a map.
std::map<std::string, std::uint64_t> parse_role_numbers(const std::vector<std::string>& texts);

}  // namespace corvellium_publish
