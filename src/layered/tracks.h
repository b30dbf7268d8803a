// The application lines of the layered model. Everything that names or
// accepts a track uses these.
#pragma once

#include <string_view>

namespace native_update {

inline constexpr std::string_view kLegacyTrack = "legacy251";
inline constexpr std::string_view kCurrentTrack = "current";

// Compared byte for byte: "Current" or "legacy251 " are not tracks.
inline bool is_known_track(std::string_view track) { return track == kLegacyTrack || track == kCurrentTrack; }

}  // namespace native_update
