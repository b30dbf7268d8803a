// What the backends learn of each server's connections, for http_multiplexes.
#pragma once

#include <cstdint>
#include <string_view>

namespace native_update::platform {

// Records that the latest response from `host`:`port` came over a connection
// that carries several exchanges at once (or did not).
void note_http_multiplexing(std::u16string_view host, std::uint16_t port, bool multiplexed);

}  // namespace native_update::platform
