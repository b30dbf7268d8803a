/*
 * Turns a JSON value into one fixed sequence of bytes by walking it recursively and appending to a
 * single string. For example, {"b": [1, true], "a": null} becomes {"a":null,"b":[1,true]}.
 * Signatures are checked against these bytes, so any change to the order, spacing or escaping
 * makes existing signatures fail.
 */
#include "signing/canonical_json.h"

#include <nlohmann/json.hpp>

#include "foundation/errors.h"

namespace native_update {
namespace {

// Control characters and bytes above 127 go out unchanged; a newline in the text stays a raw
// newline, which ordinary JSON writers would escape.
void append_string(const std::string& text, std::string* out) {
  out->push_back('"');
  for (const char c : text) {
    if (c == '"' || c == '\\') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

// Appends in place, so a large document is written in one pass.
void append_value(const nlohmann::json& value, std::string* out) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object: {
      // The document model keeps members in std::string order, which is
      // unsigned byte order with a prefix first.
      out->push_back('{');
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out->push_back(',');
        first = false;
        append_string(name, out);
        out->push_back(':');
        append_value(member, out);
      }
      out->push_back('}');
      return;
    }
    case Type::array: {
      out->push_back('[');
      bool first = true;
      for (const nlohmann::json& element : value) {
        if (!first) out->push_back(',');
        first = false;
        append_value(element, out);
      }
      out->push_back(']');
      return;
    }
    case Type::string:
      append_string(value.get_ref<const std::string&>(), out);
      return;
    case Type::null:
      out->append("null");
      return;
    case Type::boolean:
      out->append(value.get<bool>() ? "true" : "false");
      return;
    case Type::number_integer:
      out->append(std::to_string(value.get<std::int64_t>()));
      return;
    // Kept apart from the signed case because values above 9223372036854775807 do not fit a signed
    // 64-bit integer and would come out negative.
    case Type::number_unsigned:
      out->append(std::to_string(value.get<std::uint64_t>()));
      return;
    case Type::number_float:
    case Type::binary:
    case Type::discarded:
      break;
  }
  // Reached by binary and discarded values as well as floating-point ones. The exception leaves
  // canonical_json before its partly filled string is returned.
  throw Error("Floating point values are not supported by TUF canonical JSON");
}

}  // namespace

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  append_value(value, &out);
  return out;
}

}  // namespace native_update
