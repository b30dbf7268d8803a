// What every client refuses as a whole, judged by the client's own checks:
// the publisher runs these on what it is about to sign, before its first
// write, and verify runs them on what is served.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace corvellium_publish {

// A temporary installation whose trust/root.json is `anchor`, for the bridge
// checks, which read the trust root below an installation. Removed with the
// object.
class AnchorInstallation {
 public:
  explicit AnchorInstallation(const nlohmann::json& anchor);
  ~AnchorInstallation();
  AnchorInstallation(const AnchorInstallation&) = delete;
  AnchorInstallation& operator=(const AnchorInstallation&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// The served bytes of `document`, named `name` in the text, within the size
// every client reads at most: raises "NAME is N bytes, over the 8388608 bytes
// (8 MiB) installations accept" otherwise.
void check_document_size(const nlohmann::json& document, const std::string& name);

// `catalog`, served for `track` and `channel`, as every installation on the
// track checks it before choosing from it. A failure at one candidate is
// raised as its text, ": " and the candidate's release id.
void check_catalog(const nlohmann::json& catalog, const std::string& track, const std::string& channel);

// The classic beta release document of an origin with catalogs, as its
// layered installations read it as their bridge entry, with a
// `source_releases` array of release identities ("Invalid component source
// policy" otherwise).
void check_bridge_entry(const nlohmann::json& entry, const std::string& platform);

// Each source entry of `bridge` (unsigned or verified) as an installation
// bridging that release selects it: raises "Bridge source N (ID) cannot be
// selected: " and the reason when the client's selection fails for its
// identity or picks an earlier entry.
void check_bridge_sources(const std::filesystem::path& installation, const std::filesystem::path& component,
                          const nlohmann::json& bridge);

// The component directory against its signed bridge-policy.json as an
// installation verifies it, and every identity of `source_releases` selected
// from the policy as the bridge selects the installation's release. Returns
// the verified bridge object.
nlohmann::json check_bridge_component(const std::filesystem::path& installation, const std::filesystem::path& component,
                                      const nlohmann::json& source_releases);

}  // namespace corvellium_publish
