// How members are read from parsed documents, the same way everywhere:
//
//   required member   object.at(name): 403 when missing, 304 when `object` is
//                     not an object, 302 when read as the wrong kind
//   optional member   a default (empty text, false) when missing; 302 when
//                     present with the wrong kind (null counts as present)
//   (a 302 or 304 of these readers is followed by the line "Member: " + name)
//   counts, sizes,    read_unsigned: 403 when missing, "Invalid integer: "
//   sequences         + name for anything but a non-negative integer
//   signed numbers    optional_integer: the default when missing, "Invalid
//                     integer: " + name for anything but an integer
//   presence          has_member: false when `object` is not an object
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace native_update {

using nlohmann::json;

// A member missing, or of the wrong kind, in a document reading_document
// names. The document model's exception, like the errors it carries.
class MisshapenDocument : public json::exception {
 public:
  MisshapenDocument(int id, const std::string& message) : exception(id, message.c_str()) {}
};

// Raises MisshapenDocument: the text of `failure`, then "Document: " + `name`.
[[noreturn]] void raise_misshapen_document(const json::exception& failure, const std::string& name);

// Runs `read`, which takes members from the document `name` (its path for a
// local file, what it is for downloaded metadata). A member missing or of the
// wrong kind (the model's out_of_range and type_error) raises
// MisshapenDocument; a document named inside `read` keeps its own name.
template <typename Read>
decltype(auto) reading_document(const std::string& name, Read&& read) {
  try {
    return read();
  } catch (const json::out_of_range& failure) {
    raise_misshapen_document(failure, name);
  } catch (const json::type_error& failure) {
    raise_misshapen_document(failure, name);
  }
}

std::string required_text(const json& object, const std::string& member);
std::string optional_text(const json& object, const std::string& member);
bool optional_flag(const json& object, const std::string& member);
bool has_member(const json& object, const std::string& member);
std::uint64_t read_unsigned(const json& object, const std::string& member);
// Integers above the signed 64-bit range read as its maximum.
std::int64_t optional_integer(const json& object, const std::string& member, std::int64_t fallback);

}  // namespace native_update
