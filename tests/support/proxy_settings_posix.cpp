/*
 * Does nothing, as supported() tells callers beforehand; the empty Saved merely completes the type
 * that the header's unique_ptr needs.
 */
#include "support/proxy_settings.h"

namespace native_update::testing {

struct ProxySettings::Saved {};

ProxySettings::ProxySettings(ProxyScope, const std::string&, const std::string&) {}
ProxySettings::~ProxySettings() = default;

bool ProxySettings::supported() { return false; }
bool ProxySettings::system_applies_user_settings() { return false; }

}  // namespace native_update::testing
