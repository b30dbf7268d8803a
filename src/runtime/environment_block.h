// The environment block handed to a child process: this process's own
// environment with a list of changes applied.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace native_update {

// A pair of name and value; an empty value removes the variable.
using EnvironmentChange = std::pair<std::u16string, std::u16string>;

// Names compare ordinally ignoring case (upper-cased code unit by code unit,
// as CompareStringOrdinal does), on every platform. A name ends at the first
// "=" after the entry's first character, so the hidden per-drive entries
// ("=C:=C:\dir") keep their leading "="; entries without such "=" are dropped;
// a later entry with an equal name replaces an earlier one. The changes apply
// in order. The block lists "name=value" entries in name order, each ended by
// a NUL, then one more NUL. Raises "Environment: Windows error N" when this
// process's environment cannot be read.
std::u16string build_environment(const std::vector<EnvironmentChange>& changes);

// The same rules over a given block instead of this process's environment.
std::u16string apply_environment_changes(const std::u16string& block, const std::vector<EnvironmentChange>& changes);

}  // namespace native_update
