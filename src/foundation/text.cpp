/*
 * Converts between UTF-8, UTF-16 and file-system paths. The path helpers go through the two strict
 * conversions and raise their errors; the lossy one lets a message be shown even when it quotes
 * damaged bytes.
 */
#include "foundation/text.h"

#include "foundation/errors.h"
#include "platform/text.h"

namespace native_update {

std::string to_utf8(std::u16string_view text) {
  std::string out;
  // Empty text skips the platform call and gives an empty string.
  if (!text.empty() && !platform::utf16_to_utf8(text, &out)) throw Error("Invalid UTF-16");
  return out;
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  if (!text.empty() && !platform::utf8_to_utf16(text, &out)) throw Error("Invalid UTF-8");
  return out;
}

std::u16string to_utf16_lossy(std::string_view text) {
  std::u16string out;
  if (!text.empty()) platform::utf8_to_utf16(text, &out, /*replace_invalid=*/true);
  return out;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(to_utf16(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return to_utf8(path.u16string());
}

}  // namespace native_update
