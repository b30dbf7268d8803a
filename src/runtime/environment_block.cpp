/*
 * Builds the environment block for a child process by parsing a block into a map, applying the
 * changes and writing it out again. The map is ordered by upper-cased name, which makes lookups
 * ignore case and gives the output its order. build_environment only supplies this process's own
 * block to apply_environment_changes.
 */
#include "runtime/environment_block.h"

#include <map>

#include "foundation/errors.h"
#include "platform/process.h"
#include "platform/text.h"

namespace native_update {
namespace {

std::u16string upper(std::u16string_view text) {
  std::u16string result;
  if (!platform::upper_case(text, &result)) raise_windows_error("Environment");
  return result;
}

// The map's key is the upper-cased name (the order and the equality), its
// value the name as written and the variable's value.
using Variables = std::map<std::u16string, std::pair<std::u16string, std::u16string>>;

Variables parse_block(const std::u16string& block) {
  Variables variables;
  std::size_t begin = 0;
  // An empty entry marks the end of the block; the size check also accepts a block without that
  // final NUL.
  while (begin < block.size() && block[begin] != u'\0') {
    std::size_t end = block.find(u'\0', begin);
    if (end == std::u16string::npos) end = block.size();
    const std::u16string_view entry = std::u16string_view(block).substr(begin, end - begin);
    // Searching from index 1 splits "=C:=C:\dir" into the name "=C:" and the value "C:\dir".
    const std::size_t equals = entry.find(u'=', 1);
    if (equals != std::u16string_view::npos) {
      const std::u16string name(entry.substr(0, equals));
      variables[upper(name)] = {name, std::u16string(entry.substr(equals + 1))};
    }
    begin = end + 1;
  }
  return variables;
}

}  // namespace

std::u16string build_environment(const std::vector<EnvironmentChange>& changes) {
  std::u16string own;
  if (!platform::environment_block(&own)) raise_windows_error("Environment");
  return apply_environment_changes(own, changes);
}

std::u16string apply_environment_changes(const std::u16string& own, const std::vector<EnvironmentChange>& changes) {
  Variables variables = parse_block(own);
  for (const auto& [name, value] : changes) {
    // Only a change removes by being empty; an inherited entry "A=" is kept and written out again.
    if (value.empty()) {
      variables.erase(upper(name));
    } else {
      // The spelling of the change replaces the old one: "PATH" over an inherited "Path" leaves a
      // single entry, "PATH".
      variables[upper(name)] = {name, value};
    }
  }
  std::u16string block;
  for (const auto& [key, variable] : variables) {
    block += variable.first;
    block.push_back(u'=');
    block += variable.second;
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

}  // namespace native_update
