/*
 * Turns members of parsed JSON into text, flags and integers, with errors that name the member.
 * The text, flag and integer readers share a wrapper that adds the name to type errors and lets a
 * missing key's out_of_range pass unchanged. The integer readers fetch the value first and check
 * its stored kind themselves, so 1.5 is refused, not truncated.
 */
#include "foundation/json_fields.h"

#include <limits>

#include "foundation/errors.h"

namespace native_update {
namespace {

// The model's text without its "[json.exception.<kind>.<id>] " prefix.
std::string without_prefix(const json::exception& failure) {
  const std::string text = failure.what();
  const std::size_t end = text.find("] ");
  return end == std::string::npos ? text : text.substr(end + 2);
}

// Runs `read` of `member`: a type error goes on with the line naming it.
template <typename Read>
decltype(auto) reading_member(const std::string& member, Read&& read) {
  try {
    return read();
  } catch (const json::type_error& failure) {
    // create() puts a new prefix with the same id in front, so keeping the old one would show it
    // twice.
    throw json::type_error::create(failure.id, without_prefix(failure) + "\nMember: " + member, nullptr);
  }
}

}  // namespace

void raise_misshapen_document(const json::exception& failure, const std::string& name) {
  throw MisshapenDocument(failure.id, std::string(failure.what()) + "\nDocument: " + name);
}

std::string required_text(const json& object, const std::string& member) {
  return reading_member(member, [&] { return object.at(member).get<std::string>(); });
}

std::string optional_text(const json& object, const std::string& member) {
  return reading_member(member, [&] { return object.value(member, std::string()); });
}

bool optional_flag(const json& object, const std::string& member) {
  return reading_member(member, [&] { return object.value(member, false); });
}

bool has_member(const json& object, const std::string& member) {
  return object.is_object() && object.contains(member);
}

std::uint64_t read_unsigned(const json& object, const std::string& member) {
  const json& value = reading_member(member, [&]() -> const json& { return object.at(member); });
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The parser stores 5 as unsigned, but a value built from a signed int 5 arrives here; -1 falls
  // through to the error.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  throw Error("Invalid integer: " + member);
}

std::int64_t optional_integer(const json& object, const std::string& member, std::int64_t fallback) {
  // Anything but an object goes on to at(), which raises a type error instead of yielding the
  // fallback.
  if (object.is_object() && !object.contains(member)) return fallback;
  const json& value = reading_member(member, [&]() -> const json& { return object.at(member); });
  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Compared while still unsigned: 9223372036854775808 would turn negative in the cast, so it
    // yields 9223372036854775807.
    return number > largest ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  throw Error("Invalid integer: " + member);
}

}  // namespace native_update
