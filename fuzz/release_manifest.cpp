// The structural check of a release manifest, which bounds everything
// installing a release may do.
#include "foundation/errors.h"
#include "fuzz_support.h"
#include "signing/release_manifest.h"

using namespace native_update;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json manifest = fuzzing::parse_or_null(fuzzing::as_text(data, size));
  static const std::filesystem::path versions = fuzzing::fresh_directory("manifest") / "versions";
  for (const char* channel : {"stable", "beta"}) {
    try {
      validate_release_manifest(manifest, "windows-x64", channel, versions);
    } catch (const Error&) {
    } catch (const json::exception&) {
      // A missing member or one of the wrong kind.
    }
  }
  return 0;
}
