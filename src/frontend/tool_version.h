// The repair tool's own version, shown by --version.
#pragma once

namespace native_update {

inline constexpr char kToolVersion[] = "1.0.0";

}  // namespace native_update
