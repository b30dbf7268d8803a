// The only way from a relative path of a document to a path below a base:
// whatever it accepts lies strictly below the base.
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "fuzz_support.h"

using namespace native_update;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path base = fuzzing::fresh_directory("join") / "root";
  fs::path joined;
  try {
    joined = join_relative(base, fuzzing::as_text(data, size));
  } catch (const Error&) {
    return 0;
  }
  fuzzing::require(joined == joined.lexically_normal(), "joined path is normal");
  const fs::path relative = joined.lexically_relative(base);
  fuzzing::require(!relative.empty() && relative != "." && *relative.begin() != "..", "joined path lies below the base");
  for (const fs::path& element : relative) {
    fuzzing::require(element != ".." && element != "." && !element.empty(), "no element leaves the base");
  }
  return 0;
}
