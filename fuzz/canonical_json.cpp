// The canonical form that signatures cover and content digests are taken of.
#include "foundation/errors.h"
#include "foundation/state_files.h"
#include "fuzz_support.h"
#include "signing/canonical_json.h"

using namespace native_update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json value = fuzzing::parse_or_null(fuzzing::as_text(data, size));
  std::string canonical;
  try {
    canonical = canonical_json(value);
  } catch (const Error&) {
    return 0;  // floating-point values
  }
  // Only '"' and '\' are escaped, so a form without control characters is
  // also plain JSON, and must say exactly what the value says.
  for (const char c : canonical) {
    if (static_cast<unsigned char>(c) < 0x20) return 0;
  }
  fuzzing::require(parse_json_strict(canonical, kJsonLimit + canonical.size()) == value,
                   "canonical form reads back equal");
  fuzzing::require(canonical_json(parse_json_strict(canonical, kJsonLimit + canonical.size())) == canonical,
                   "canonical form is a fixed point");
  return 0;
}
