/*
 * Checks length and first character, then each character, against plain ASCII ranges, so the
 * locale has no say and an empty text never reaches front().
 */
#include "foundation/identifiers.h"

namespace native_update {

bool is_release_identifier(std::string_view text) {
  const auto alphanumeric = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (text.empty() || text.size() > 96 || !alphanumeric(text.front())) return false;
  for (const char c : text) {
    if (!alphanumeric(c) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace native_update
