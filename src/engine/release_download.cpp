/*
 * Prepares the next release on disk: a download run selects and plans it, fetches into the cache
 * the objects that no local copy covers, and only then records the release as ready. The checks
 * that can refuse the run (sequence, consent, space) come before the first progress record. The
 * lease taken at the start is held until the function returns, because selection and planning
 * require it. The endpoint and space helpers keep no state and serve the repair code as well.
 */
#include "engine/release_download.h"

#include <limits>
#include <string>
#include <vector>

#include "engine/delta_download.h"
#include "engine/object_fetch.h"
#include "engine/release_check.h"
#include "engine/update_policy.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/json_fields.h"
#include "foundation/paths.h"
#include "foundation/state_files.h"
#include "foundation/text.h"
#include "installation/lease.h"
#include "launchers/publish.h"
#include "layered/layered_state.h"
#include "platform/files.h"
#include "transport/download.h"
#include "transport/endpoint.h"

namespace native_update {
namespace {

// The "downloading" record of one download run.
struct Progress {
  // Both references must outlive this object, which copies neither the context nor the release.
  InstallationContext& context;
  const json& release;
  std::uint64_t total;

  void publish(std::uint64_t done) {
    publish_status(context, {{"state", "downloading"},
                             {"release_id", release.at("release_id")},
                             {"version", release.at("version")},
                             {"total_bytes", total},
                             {"done_bytes", done}});
  }
};

}  // namespace

UpdateEndpoint object_endpoint(const InstallationContext& context, const json& layered) {
  const json& install = context.install_document;
  const std::string url = layered.empty() ? install.at("base_url").get<std::string>() : required_text(layered, "origin");
  return parse_update_endpoint(url, context.allow_local_http && optional_flag(install, "test_local"));
}

void ensure_staging_space(const InstallationContext& context, std::uint64_t required) {
  std::uint64_t available = 0;
  const bool known = platform::available_space(context.root, &available);
  // The subtraction is reached only when available is at least required, so it cannot wrap. With
  // 1,000,000,000 bytes available and 800,000,000 required, 200,000,000 remain, which is below the
  // margin, and the run is refused.
  if (!known || available < required || available - required < kStagingSpaceMargin) {
    std::string message = "Insufficient disk space for a complete staged update";
    if (known) {
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
      // Saturates near the 64-bit limit; a wrapped sum would make the hint name a tiny
      // requirement.
      const std::uint64_t needed = required > kMax - kStagingSpaceMargin ? kMax : required + kStagingSpaceMargin;
      message += "\n" + disk_space_hint(needed, available, path_to_utf8(context.root));
    }
    throw Error(message);
  }
}

json download_release(InstallationContext& context) {
  const InstallationLease lease = acquire_lease(context, "state/update.lock");
  write_json_file(join_relative(context.root, "state/control.json"), {{"action", ""}});

  json patches;
  const json release = select_release_with_patches(context, patches);
  const json active = read_active_pointer(context);
  // An equal sequence is refused too: with 7 active, a selected 7 or 6 ends here and 8 goes on.
  if (read_unsigned(active, "sequence") >= read_unsigned(release, "sequence")) throw Error("No newer release");
  require_cross_track_consent(context, release);

  const FilePlan plan = plan_release_files(context, release);
  const PatchPlan patch_plan = plan_patches(context, plan, patches);
  const std::uint64_t download_bytes = plan_bytes(plan, true);
  // A missing file counts twice, as a cache object and as a staged copy. A 500 MB release with 100
  // MB missing asks for 600 MB plus the patches.
  ensure_staging_space(context, plan_bytes(plan, false) + download_bytes + patch_bytes(patch_plan));

  Progress progress{context, release, download_bytes};
  progress.publish(0);
  const json layered = load_layered_state(context);
  const UpdateEndpoint endpoint = object_endpoint(context, layered);
  // These pointers lead into release, so it must stay in place until the fetch is over.
  std::vector<const json*> missing;
  for (const PlannedFile& file : plan) {
    if (file.source.empty()) missing.push_back(file.entry);
  }
  control_check(context);
  fetch_objects(context, endpoint, missing, [&](std::uint64_t done) { progress.publish(done); }, &patch_plan);
  // One directory flush for the whole batch, before the release is recorded.
  if (!missing.empty()) flush_published_directory(join_relative(context.root, "cache/objects"));

  write_json_file(join_relative(context.root, "state/ready.json"), release);
  if (!layered.empty()) {
    const json policy = read_json_file(join_relative(context.root, "state/update-policy.json"));
    const std::uint64_t revision = has_member(policy, "update_revision") ? read_unsigned(policy, "update_revision") : 0;
    write_json_file(join_relative(context.root, "state/ready-settings.json"), {{"revision", revision}});
  }

  // The byte counts cover the missing files at full size, whether or not a patch made them; a
  // release wholly on disk reports 0 of 0.
  json result = {{"state", "ready"},
                 {"release_id", release.at("release_id")},
                 {"version", release.at("version")},
                 {"total_bytes", download_bytes},
                 {"done_bytes", download_bytes}};
  if (!layered.empty()) result.update(build_release_view(context, release));
  publish_status(context, result);
  return result;
}

}  // namespace native_update
