// The rule of the identifiers that name releases and data epochs in every
// document, signed or stored.
#pragma once

#include <string_view>

namespace native_update {

// 1 to 96 ASCII characters matching [A-Za-z0-9][A-Za-z0-9_-]*.
bool is_release_identifier(std::string_view text);

}  // namespace native_update
