// How members are read from parsed documents, the same way everywhere:
//
//   required member   object.at(name): 403 when missing, 304 when `object` is
//                     not an object, 302 when read as the wrong kind
//   optional member   a default (empty text, false) when missing; 302 when
//                     present with the wrong kind (null counts as present)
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

std::string required_text(const json& object, const std::string& member);
std::string optional_text(const json& object, const std::string& member);
bool optional_flag(const json& object, const std::string& member);
bool has_member(const json& object, const std::string& member);
std::uint64_t read_unsigned(const json& object, const std::string& member);
// Integers above the signed 64-bit range read as its maximum.
std::int64_t optional_integer(const json& object, const std::string& member, std::int64_t fallback);

}  // namespace native_update
