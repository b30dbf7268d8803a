// The strict reader of every state file and metadata document.
#include "foundation/errors.h"
#include "foundation/state_files.h"
#include "fuzz_support.h"

using namespace native_update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzing::as_text(data, size);
  nlohmann::json value;
  try {
    value = parse_json_strict(text, kJsonLimit);
  } catch (const Error&) {
    return 0;  // limit, nesting or duplicate member
  } catch (const nlohmann::json::parse_error&) {
    return 0;
  }
  // What was accepted is written back as state files write it and read again
  // unchanged.
  const std::string written = serialise_json(value);
  fuzzing::require(parse_json_strict(written, kJsonLimit) == value, "serialised document reads back equal");
  return 0;
}
