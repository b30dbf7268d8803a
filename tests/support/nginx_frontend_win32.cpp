/*
 * Stands in for the nginx front end on Windows: available() is false, and the constructor throws,
 * so the remaining members exist only to satisfy the linker.
 */
#include <stdexcept>

#include "support/nginx_frontend.h"

namespace native_update::testing {

// The Windows build runs its tests without nginx.
struct NginxFrontend::State {};

NginxFrontend::NginxFrontend(const TestHttpServer&, bool) { throw std::runtime_error("no nginx on Windows"); }
NginxFrontend::~NginxFrontend() = default;
bool NginxFrontend::available() { return false; }
std::string NginxFrontend::base_url() const { return {}; }
std::vector<LoggedRequest> NginxFrontend::requests() const { return {}; }
void NginxFrontend::drop_connections() const {}

}  // namespace native_update::testing
