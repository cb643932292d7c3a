/*
 * Pins the exact text of log lines and timestamps, the value of an elapsed time and the masking of
 * form fields. The instants are built from literal dates, so no clock is read and the expected
 * strings can be written out in full. Most tests walk a table of input and expected output,
 * comparing whole strings so that padding and rounding count too.
 */
#include "logging/logging.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tavix::logging {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// sys_days is midnight UTC of the date, so an offset of 24h or more would land on a later day.
UtcTime at(year_month_day date, nanoseconds sinceMidnight) { return UtcTime(sys_days(date) + sinceMidnight); }
const nanoseconds k123456 = 12h + 34min + 56s;

TEST(ShowUtcTime, PrintsDateTimeAndTheSignificantFractionDigits) {
  struct Case {
    UtcTime time;
    std::string expected;
  };
  // Trailing zeros of the fraction are dropped, and the dot goes with them when nothing is left:
  // 123456700ns prints as .1234567, 500ms as .5. The 1969 row lies 250ms before the epoch, a
  // negative count that must round down to second 59 and leave .75.
  const Case cases[] = {
      {at(2013y / 5 / 29, k123456 + 123456700ns), "2013-05-29 12:34:56.1234567 UTC"},
      {at(2013y / 5 / 29, k123456), "2013-05-29 12:34:56 UTC"},
      {at(2013y / 5 / 29, k123456 + 500ms), "2013-05-29 12:34:56.5 UTC"},
      {at(2013y / 5 / 29, k123456 + 1ns), "2013-05-29 12:34:56.000000001 UTC"},
      {at(2024y / 2 / 29, 23h + 59min + 59s + 999999999ns), "2024-02-29 23:59:59.999999999 UTC"},
      {UtcTime{}, "1970-01-01 00:00:00 UTC"},
      {at(1969y / 12 / 31, 23h + 59min + 59s + 750ms), "1969-12-31 23:59:59.75 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(showUtcTime(c.time), c.expected);
}

TEST(ElapsedMs, IsTheExactDifferenceInMilliseconds) {
  const UtcTime t0 = at(2013y / 5 / 29, k123456);
  EXPECT_DOUBLE_EQ(elapsed_ms(t0, t0), 0.0);
  EXPECT_DOUBLE_EQ(elapsed_ms(t0, t0 + 1500us), 1.5);
  // Both times are about 1.37e12 ms after the epoch, where neighbouring doubles lie roughly 0.0002
  // ms apart, so converting before subtracting would lose this nanosecond.
  EXPECT_DOUBLE_EQ(elapsed_ms(t0, t0 + 1ns), 0.000001);
  EXPECT_DOUBLE_EQ(elapsed_ms(t0 + 2s, t0), -2000.0);
  // Far-apart times: the difference is taken on the clock's integer ticks before conversion.
  const double sinceEpoch = duration<double, std::milli>(t0.time_since_epoch()).count();
  EXPECT_DOUBLE_EQ(elapsed_ms(UtcTime{}, t0 + 1ms), sinceEpoch + 1);
}

TEST(LogLineFormats, MatchTheirFixedShapes) {
  const UtcTime start = at(2013y / 5 / 29, k123456 + 123456700ns);
  const UtcTime end = at(2013y / 5 / 29, k123456 + 234567800ns);
  const UtcTime whole = at(2013y / 5 / 29, k123456);
  const std::string longMessage(100, 'm');
  struct Case {
    std::string actual;
    std::string expected;
  };
  // Timing lines pad the timestamp to 36 columns, then print one colon per nesting level and > or
  // <. Durations have a minimum width, so 100000 widens the field instead of being cut, and 0.04
  // rounds to 0.0.
  const Case cases[] = {
      {timingStartLine(start, 0, "creating response for: /main.php"),
       "  [2013-05-29 12:34:56.1234567 UTC     >] creating response for: /main.php"},
      {timingStartLine(start, 1, "make ref for: /main.php"),
       "  [2013-05-29 12:34:56.1234567 UTC     :>] make ref for: /main.php"},
      {timingEndLine(end, 1, "make ref for: /main.php", 111.1),
       "  [2013-05-29 12:34:56.2345678 UTC     :<] make ref for: /main.php (  111.1ms)"},
      {timingStartLine(whole, 3, "deep"), "  [2013-05-29 12:34:56 UTC             :::>] deep"},
      {timingEndLine(whole, 0, "fast", 0.04), "  [2013-05-29 12:34:56 UTC             <] fast (    0.0ms)"},
      {timingEndLine(whole, 0, "slow", 99999.9), "  [2013-05-29 12:34:56 UTC             <] slow (99999.9ms)"},
      {timingEndLine(whole, 0, "slower", 100000), "  [2013-05-29 12:34:56 UTC             <] slower (100000.0ms)"},
      {timingStartLine(whole, 0, longMessage), "  [2013-05-29 12:34:56 UTC             >] " + longMessage},
      {httpLogLine(end, "s", 842.3, "text of the request layer"),
       "[2013-05-29 12:34:56.2345678 UTC    ] s [   842.3ms] text of the request layer"},
      {httpLogLine(whole, "w", 123456789.25, "x"), "[2013-05-29 12:34:56 UTC            ] w [123456789.2ms] x"},
      {luaLogLine(12.5, "text of the script host"), "[    12.5ms] text of the script host"},
      {luaLogLine(0, ""), "[     0.0ms] "},
      {luaLogLine(100000000, longMessage), "[100000000.0ms] " + longMessage},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(LogLineFormats, TextsWithNulBytesAreKeptWhole) {
  // The explicit length keeps the bytes after the NUL. Below, 16 is the 13-character prefix plus
  // these 3.
  const std::string message("a\0b", 3);
  EXPECT_EQ(luaLogLine(1, message), std::string("[     1.0ms] a\0b", 16));
}

TEST(MaskSecretFields, ReplacesOnlyPasswordAndResponseValues) {
  // The repeated and empty passwords show that each occurrence is masked, and that eight asterisks
  // replace a value of whatever length.
  const FormFields in = {
      {"loginname", "bob"}, {"password", "hunter2"}, {"response", "0123abcd"}, {"secure", "1"}, {"password", ""}};
  const FormFields expected = {{"loginname", "bob"},
                               {"password", "********"},
                               {"response", "********"},
                               {"secure", "1"},
                               {"password", "********"}};
  EXPECT_EQ(maskSecretFields(in), expected);
}

}  // namespace
}  // namespace tavix::logging
