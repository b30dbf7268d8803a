// The health check's reading of the command-line probe's output: any output
// ends in a verdict, never in anything but the two documented failures.
#include <cstring>

#include "foundation/errors.h"
#include "fuzz_support.h"
#include "runtime/health_check.h"

using namespace native_update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char kNoCatalogue[] = "Application CLI health check returned no valid detector catalog";
  static const char kUnavailable[] = "Application detector health check failed [";
  try {
    check_detector_catalogue(std::string(fuzzing::as_text(data, size)));
  } catch (const Error& failure) {
    const char* message = failure.what();
    fuzzing::require(std::strcmp(message, kNoCatalogue) == 0 ||
                         std::strncmp(message, kUnavailable, std::strlen(kUnavailable)) == 0,
                     "only the two catalogue failures");
  }
  return 0;
}
