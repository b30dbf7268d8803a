#include "options.h"

#include "foundation/errors.h"

namespace corvellium_publish {
using native_update::Error;

namespace {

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
    if (argument.rfind("--", 0) != 0) {
      positional_.push_back(argument);
    } else if (flags.count(argument) != 0) {
      flags_.insert(argument);
    } else if (valued.count(argument) != 0) {
      if (i + 1 == arguments.size()) throw Error("Missing value for " + argument);
      values_[argument].push_back(arguments[++i]);
    } else {
      throw Error("Unknown option " + argument);
    }
  }
}

std::string Options::positional(std::size_t index, const char* what) const {
  if (index >= positional_.size()) throw Error(std::string("Missing ") + what);
  return positional_[index];
}

std::string Options::required(const std::string& name) const {
  const auto found = values_.find(name);
  if (found == values_.end()) throw Error("Missing option " + name);
  if (found->second.size() != 1) throw Error("Option given more than once: " + name);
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

std::int64_t parse_duration(const std::string& text) {
  static const std::map<char, std::int64_t> kUnits = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
  const auto unit = text.empty() ? kUnits.end() : kUnits.find(text.back());
  if (unit == kUnits.end()) throw Error("Invalid duration (use 30d, 12h, 45m or 90s): " + text);
  return static_cast<std::int64_t>(parse_unsigned(text.substr(0, text.size() - 1), "duration")) * unit->second;
}

std::map<std::string, std::uint64_t> parse_role_numbers(const std::vector<std::string>& texts) {
  std::map<std::string, std::uint64_t> numbers;
  for (const std::string& text : texts) {
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find(',', start), text.size());
      const std::string item = text.substr(start, end - start);
      const std::size_t equals = item.find('=');
      if (equals == std::string::npos) throw Error("Expected ROLE=N: " + item);
      numbers[item.substr(0, equals)] = parse_unsigned(item.substr(equals + 1), item.substr(0, equals));
      start = end + 1;
    }
  }
  return numbers;
}

}  // namespace corvellium_publish
