// The two-line upgrade as a user meets it: a legacy installation that runs
// the fake application ("legacy1", sequence 5, track "legacy251", database
// schema 17), whose update server offers the bridge component "bridge1" on
// its beta channel; the component asks for the maintenance application, and
// the layered stable catalog of legacy251 offers it as "l2" (sequence 7).
// Every program in it is the fake application, so the whole upgrade runs
// with real processes.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/http_server.h"
#include "support/repository.h"

namespace native_update::testing {

class LegacyUpgrade {
 public:
  static constexpr const char* kLegacyId = "legacy1";
  static constexpr const char* kBridgeId = "bridge1";
  static constexpr const char* kLayeredId = "l2";

  // `layered_behaviour` is l2's fake-app.json (for instance a failing
  // health check).
  LegacyUpgrade(const std::filesystem::path& root, TestHttpServer& server,
                const nlohmann::json& layered_behaviour = nlohmann::json::object());

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path version(const char* release_id) const { return root_ / "versions" / release_id; }

 private:
  std::filesystem::path root_;
  LayeredOrigin origin_;
};

}  // namespace native_update::testing
