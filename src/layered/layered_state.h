// The layered state state/layered.json, written by the bridge transaction:
// which bridge component converted the installation, from which legacy
// release, on which track it started and where its layered update server is.
#pragma once

#include <nlohmann/json.hpp>

#include "installation/installation.h"

namespace native_update {

inline constexpr const char* kLayeredStateFile = "state/layered.json";

// The layered state plus `track`, the track the installation is on now: the
// initial track while the bridged legacy release is active, else the track of
// the active release's native-release record, which may differ from the
// initial track only under an identity pin. An empty object when the
// installation is not layered. Verifies the whole bridge component and the
// four installed launchers against its inventory on every call; writes
// nothing.
nlohmann::json load_layered_state(const InstallationContext& context);

}  // namespace native_update
