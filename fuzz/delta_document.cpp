// The layout check of a delta document: what passes it must be safe for the
// download's plan to read without further checks.
#include <regex>

#include "fuzz_support.h"
#include "signing/delta_document.h"

using namespace native_update;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json document = fuzzing::parse_or_null(fuzzing::as_text(data, size));
  try {
    check_delta_document(document);
  } catch (const Error&) {
    return 0;
  }
  static const std::regex digest("[0-9a-f]{64}");
  for (const json& patch : document.at("patches")) {
    fuzzing::require(patch.at("path").is_string(), "a patch without a text path passed");
    for (const char* member : {"source", "target", "patch"}) {
      const json& description = patch.at(member);
      fuzzing::require(description.at("size").is_number_unsigned(), "a size that is no unsigned integer passed");
      fuzzing::require(std::regex_match(description.at("sha256").get<std::string>(), digest),
                       "a digest that names no object passed");
    }
  }
  return 0;
}
