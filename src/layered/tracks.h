// The application lines of the layered model. Everything that names or
// accepts a track uses these.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace native_update {

inline constexpr std::string_view kLegacyTrack = "legacy251";
inline constexpr std::string_view kCurrentTrack = "current";
inline constexpr std::array<std::string_view, 2> kTracks = {kLegacyTrack, kCurrentTrack};

// Compared byte for byte: "Current" or "legacy251 " are not tracks.
inline bool is_known_track(std::string_view track) {
  for (const std::string_view known : kTracks) {
    if (track == known) return true;
  }
  return false;
}

// The tracks for a message: "legacy251, current".
std::string known_tracks_text();

// The line a refusal of the track `given` adds after its text, `given` as
// JSON (a track that is no text is refused too): "\nTrack \"stable\" is not a
// known track (known: legacy251, current)".
std::string unknown_track_line(const nlohmann::json& given);

}  // namespace native_update
