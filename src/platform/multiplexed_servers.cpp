/*
 * Remembers for each server whether its latest response came over a connection shared by several
 * exchanges. One function records and the other looks up, both under the mutex of a single
 * process-wide table, so any thread may call either.
 */
#include "platform/multiplexed_servers.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/http.h"

namespace native_update::platform {
namespace {

struct Servers {
  std::mutex mutex;
  std::map<std::pair<std::u16string, std::uint16_t>, bool, std::less<>> multiplexed;
};

// Never destroyed: a transfer may still finish while the process ends.
Servers& servers() {
  static auto* const known = new Servers();  // NOLINT(cppcoreguidelines-owning-memory)
  return *known;
}

}  // namespace

void note_http_multiplexing(std::u16string_view host, std::uint16_t port, bool multiplexed) {
  Servers& known = servers();
  const std::lock_guard lock(known.mutex);
  // Inserts or overwrites, so a server that stops multiplexing reads false from then on.
  known.multiplexed[{std::u16string(host), port}] = multiplexed;
}

bool http_multiplexes(std::u16string_view host, std::uint16_t port) {
  Servers& known = servers();
  const std::lock_guard lock(known.mutex);
  const auto found = known.multiplexed.find(std::pair{std::u16string(host), port});
  // An unknown server gives false, and find adds no entry for it.
  return found != known.multiplexed.end() && found->second;
}

}  // namespace native_update::platform
