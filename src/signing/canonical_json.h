// The canonical byte form of a JSON value: the message Ed25519 signatures
// cover and the input of content digests. Members sorted by unsigned byte
// order of their names, no white space, only '"' and '\' escaped, integers in
// plain decimal. Floating-point values (anything written with a fraction or an
// exponent) raise "Floating point values are not supported by TUF canonical
// JSON".
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace native_update {

std::string canonical_json(const nlohmann::json& value);

}  // namespace native_update
