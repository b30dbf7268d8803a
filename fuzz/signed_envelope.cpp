// The envelope and signature threshold checks of every signed document,
// against the test publisher's root and against the document itself as a
// root, and the length and digest check of a described file.
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "fuzz_support.h"
#include "signing/envelope.h"

using namespace native_update;
using nlohmann::json;

namespace {

constexpr const char* kRoles[] = {"root", "timestamp", "snapshot", "targets"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzing::as_text(data, size);
  const json document = fuzzing::parse_or_null(text);
  for (const char* role : kRoles) {
    fuzzing::documented_failures_only([&] {
      const std::size_t signatures = check_signed_envelope(document, role, role == std::string("timestamp"));
      fuzzing::require(signatures <= kMaxSignatures, "envelope bounds the signatures");
      verify_role_signatures(document, fuzzing::test_root(), role);
    });
  }
  // A root checking its own signatures: the key table is the input's too.
  fuzzing::documented_failures_only([&] {
    check_signed_envelope(document, "root", false);
    verify_role_signatures(document, document, "root");
  });
  // The input as a fetched file, against the description it carries.
  if (document.is_object() && document.contains("description")) {
    fuzzing::documented_failures_only([&] { check_metadata_file(text, document["description"]); });
  }
  return 0;
}
