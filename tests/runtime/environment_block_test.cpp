/*
 * Checks how an environment block, a run of NAME=value entries, is changed and put in order. The
 * table feeds hand-made blocks to apply_environment_changes, so its results do not depend on the
 * machine. A second test sets a real variable and shows that build_environment starts from this
 * process's own environment.
 */
#include "runtime/environment_block.h"

#include <gtest/gtest.h>

#include "foundation/text.h"
#include "platform/environment.h"

namespace native_update {
namespace {

// Ends each entry with a NUL and the block with one more: {A=1} becomes A=1, NUL, NUL. An empty
// list gives a single NUL.
std::u16string block_of(const std::vector<std::u16string>& entries) {
  std::u16string block;
  for (const std::u16string& entry : entries) block += entry + u'\0';
  return block + u'\0';
}

struct BlockCase {
  const char* name;
  std::vector<std::u16string> own;
  std::vector<EnvironmentChange> changes;
  std::vector<std::u16string> expected;
};

TEST(BuildEnvironment, Table) {
  // An entry beginning with = is kept when another = follows, as in =C:=C:\work, where the name is
  // =C:. A lone = has no name and is dropped. Where two names differ only in case, the later
  // spelling is the one that stays.
  const std::vector<BlockCase> cases = {
      {"empty value removes whatever the case", {u"Path=C:\\bin", u"TEMP=C:\\t"}, {{u"path", u""}},
       {u"TEMP=C:\\t"}},
      {"new variable at its sorted position", {u"ALPHA=1", u"ZULU=2"}, {{u"EXAMPLE_FLAG", u"1"}},
       {u"ALPHA=1", u"EXAMPLE_FLAG=1", u"ZULU=2"}},
      {"order ignores case", {u"beta=2", u"Alpha=1", u"GAMMA=3"}, {}, {u"Alpha=1", u"beta=2", u"GAMMA=3"}},
      {"set replaces a name of another case", {u"Path=old"}, {{u"PATH", u"new"}}, {u"PATH=new"}},
      {"hidden drive entries keep their =", {u"=C:=C:\\work", u"A=1"}, {}, {u"=C:=C:\\work", u"A=1"}},
      {"entries without = are dropped", {u"NOEQUALS", u"=", u"B=2"}, {}, {u"B=2"}},
      {"a value may hold =", {u"X=a=b"}, {}, {u"X=a=b"}},
      {"later duplicate wins", {u"X=1", u"x=2"}, {}, {u"x=2"}},
      {"changes apply in order", {}, {{u"X", u"1"}, {u"X", u""}, {u"Y", u"2"}}, {u"Y=2"}},
      {"removing an absent name", {u"A=1"}, {{u"MISSING", u""}}, {u"A=1"}},
  };
  for (const BlockCase& row : cases) {
    EXPECT_EQ(to_utf8(apply_environment_changes(block_of(row.own), row.changes)), to_utf8(block_of(row.expected)))
        << row.name;
  }
}

TEST(BuildEnvironment, StartsFromThisProcess) {
  // Removed again before the first check, so a failure cannot leave it behind for other tests.
  platform::set_environment_variable(u"CORVELLIUM_BLOCK_TEST", u"值");
  const std::u16string block = build_environment({{u"CORVELLIUM_BLOCK_TEST_2", u"2"}});
  platform::set_environment_variable(u"CORVELLIUM_BLOCK_TEST", std::nullopt);
  // One search covers both entries, so it also proves that the inherited and the added variable
  // stand side by side in sorted order.
  EXPECT_NE(block.find(std::u16string(u"CORVELLIUM_BLOCK_TEST=值") + u'\0' + u"CORVELLIUM_BLOCK_TEST_2=2" + u'\0'),
            std::u16string::npos);
  // One NUL ends the last entry and the other ends the block.
  EXPECT_EQ(block.substr(block.size() - 2), std::u16string(2, u'\0'));
}

}  // namespace
}  // namespace native_update
