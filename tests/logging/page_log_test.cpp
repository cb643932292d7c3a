// The printed form of a local time in page-load rows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "logging/page_log.hpp"
#include "support/temp_dir.hpp"

namespace tavix::logging {
namespace {

TEST(ShowLocalTime, PrintsDateTimeFractionAndZone) {
  struct Case {
    LocalTime time;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {{2013, 5, 29, 14, 34, 56, 123456700, "CEST", 7200}, "2013-05-29 14:34:56.1234567 CEST"},
      {{2013, 5, 29, 4, 3, 2, 0, "UTC", 0}, "2013-05-29 04:03:02 UTC"},
      {{999, 1, 2, 0, 0, 0, 500000000, "UTC", 0}, "0999-01-02 00:00:00.5 UTC"},
      {{2020, 12, 31, 23, 59, 59, 1, "EST", -18000}, "2020-12-31 23:59:59.000000001 EST"},
      // Without a zone name: the offset, sign and four digits.
      {{2020, 1, 1, 12, 0, 0, 0, "", 19800}, "2020-01-01 12:00:00 +0530"},
      {{2020, 1, 1, 12, 0, 0, 0, "", -12600}, "2020-01-01 12:00:00 -0330"},
      {{2020, 1, 1, 12, 0, 0, 0, "", 0}, "2020-01-01 12:00:00 +0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(showLocalTime(c.time), c.printed);
}

TEST(LocalTimeOf, UsesTheSystemZone) {
  // 2021-07-04 16:00:00.25 UTC is noon daylight time in New York.
  const auto instant = std::chrono::sys_days{std::chrono::year{2021} / 7 / 4} + std::chrono::hours(16) +
                       std::chrono::milliseconds(250);
  LocalTime local;
  {
    test::ScopedEnv tz("TZ", "America/New_York");
    tzset();
    local = localTimeOf(instant);
  }
  tzset();
  EXPECT_EQ(showLocalTime(local), "2021-07-04 12:00:00.25 EDT");
  EXPECT_EQ(local.utcOffsetSeconds, -4 * 3600);
}

}  // namespace
}  // namespace tavix::logging
