/*
 * Builds the message text for refused tracks from kTracks.
 */
#include "layered/tracks.h"

namespace native_update {

std::string known_tracks_text() {
  std::string text;
  for (const std::string_view track : kTracks) {
    if (!text.empty()) text += ", ";
    text += track;
  }
  return text;
}

std::string unknown_track_line(const nlohmann::json& given) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw here.
  return "\nTrack " + given.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " is not a known track (known: " + known_tracks_text() + ")";
}

}  // namespace native_update
