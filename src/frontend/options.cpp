#include "frontend/options.h"

#include "foundation/errors.h"

namespace native_update {

RepairOptions parse_repair_options(const std::vector<std::u16string>& arguments) {
  RepairOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == u"--allow-local-http") {
      options.allow_local_http = true;
    } else if (arguments[i] == u"--root" && i + 1 < arguments.size()) {
      const std::u16string& directory = arguments[++i];
      options.root = directory.empty() ? std::nullopt : std::optional(std::filesystem::path(directory));
    } else {
      throw Error("Unknown repair option");
    }
  }
  return options;
}

}  // namespace native_update
