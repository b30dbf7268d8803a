#include "frontend/repair_log.h"

#include <gtest/gtest.h>

namespace native_update {
namespace {

TEST(RepairLog, StampsAreUtcCalendarTimes) {
  const struct {
    std::uint64_t unix_milliseconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951'782'400'007, "2000-02-29T00:00:00.007Z"},    // a leap day of a 400-year leap year
      {4'107'542'399'999, "2100-02-28T23:59:59.999Z"},  // 2100 is no leap year
      {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_timestamp(c.unix_milliseconds), c.text) << c.unix_milliseconds;
}

}  // namespace
}  // namespace native_update
