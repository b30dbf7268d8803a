// The layered selection's reading of a verified catalog: its shape, every
// candidate as a release manifest with a compatibility policy, eligibility
// and the identity pins. Input: {channel, track, allow_beta, database_schema,
// active, catalog}; what the installation side leaves out takes the values of
// a legacy installation on stable.
#include "engine/layered_selection.h"
#include "foundation/errors.h"
#include "fuzz_support.h"

using namespace native_update;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const json kActive = {{"release_id", "legacy1"}, {"version", "2.5.1"}, {"sequence", 5}, {"data_epoch", "e1"}};

template <typename T>
T member_or(const json& input, const char* name, T fallback) {
  const auto member = input.find(name);
  if (member == input.end()) return fallback;
  try {
    return member->get<T>();
  } catch (const json::exception&) {
    return fallback;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = fuzzing::fresh_directory("layered");
  const json input = fuzzing::parse_or_null(fuzzing::as_text(data, size));
  if (!input.is_object() || !input.contains("catalog")) return 0;

  // Pins of earlier inputs must not decide this one.
  fs::remove_all(root / "state");
  InstallationContext context;
  context.root = root;
  context.state_dir = root / "state";
  const json active = input.contains("active") ? input["active"] : kActive;
  const std::uint64_t active_sequence = member_or<std::uint64_t>(active, "sequence", 1);
  LayeredSelection selection{.context = context,
                             .platform = "windows-x64",
                             .track = member_or<std::string>(input, "track", "legacy251"),
                             .allow_beta = member_or<bool>(input, "allow_beta", false),
                             .active = active,
                             .active_sequence = active_sequence,
                             .database_schema = member_or<std::int64_t>(input, "database_schema", 17),
                             .best = active,
                             .best_sequence = active_sequence};
  const std::string channel = member_or<std::string>(input, "channel", "stable");
  try {
    check_layered_catalog(input["catalog"], selection.track, selection.platform, channel);
    consider_layered_catalog(selection, input["catalog"], channel);
  } catch (const Error&) {
    return 0;
  } catch (const json::exception&) {
    return 0;  // a missing member or one of the wrong kind
  }
  fuzzing::require(selection.best_sequence >= active_sequence, "never an older release");
  if (selection.best_sequence != active_sequence) {
    fuzzing::require(selection.best.at("sequence") == selection.best_sequence, "the best is the candidate chosen");
    fuzzing::require(!member_or<bool>(selection.best, "withdrawn", false), "a withdrawn candidate is never chosen");
  }
  return 0;
}
