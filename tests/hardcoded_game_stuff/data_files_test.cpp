// The update stamps' text: printing and reading the (version tag, time) pair with its fraction rule,
// and the printed age.
#include "hardcoded_game_stuff/data_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavix::hardcoded_game_stuff {
namespace {

using namespace std::chrono;
using qel::util::readMaybe;
using qel::util::showValue;

// Picoseconds in one second. The largest fraction a stamp can carry is therefore kPicos - 1, and
// kPicos / 4 prints as .25.
constexpr std::int64_t kPicos = 1'000'000'000'000;

// Keeps the whole seconds apart from the fraction: day plus timeOfDay gives a time point in
// seconds, and picoseconds counts the rest, from 0 to kPicos - 1 in the cases here.
StampTime at(sys_days day, seconds timeOfDay, std::int64_t picoseconds) {
  return StampTime{day + timeOfDay, picoseconds};
}

const sys_days kDay = sys_days{2013y / May / 30};
const seconds kClock = hours(8) + minutes(15) + seconds(2);

// The fraction is twelve digits with the trailing zeros dropped. 453073100000 gives .4530731, a
// count of 1 needs eleven leading zeros, and a count of 0 drops the dot as well.
TEST(Stamp, PrintsThePairWithTheFractionRule) {
  struct Case {
    StampTime time;
    std::string text;
  };
  // The last case has the largest value in every field of the time and the fraction, so any
  // rounding while printing would carry into the next year.
  const std::vector<Case> cases = {
      {at(kDay, kClock, 453073100000), "(\"tavix/3.9-2-devidevo\",2013-05-30 08:15:02.4530731 UTC)"},
      {at(kDay, kClock, 0), "(\"tavix/3.9-2-devidevo\",2013-05-30 08:15:02 UTC)"},
      {at(kDay, kClock, 500000000000), "(\"tavix/3.9-2-devidevo\",2013-05-30 08:15:02.5 UTC)"},
      {at(kDay, kClock, 1), "(\"tavix/3.9-2-devidevo\",2013-05-30 08:15:02.000000000001 UTC)"},
      {at(sys_days{2026y / January / 1}, seconds(0), 0), "(\"tavix/3.9-2-devidevo\",2026-01-01 00:00:00 UTC)"},
      {at(sys_days{1999y / December / 31}, hours(23) + minutes(59) + seconds(59), kPicos - 1),
       "(\"tavix/3.9-2-devidevo\",1999-12-31 23:59:59.999999999999 UTC)"},
  };
  // Checks both directions against the same fixed text, so a printer and a reader that share a
  // mistake cannot agree with each other unnoticed.
  for (const Case& c : cases) {
    Stamp stamp{"tavix/3.9-2-devidevo", c.time};
    EXPECT_EQ(showValue(stamp), c.text);
    EXPECT_EQ(readMaybe<Stamp>(c.text), stamp) << c.text;
  }
  // A time of the system clock keeps its nanoseconds.
  EXPECT_EQ(showValue(stampTimeOf(kDay + kClock + nanoseconds(453073100))), "2013-05-30 08:15:02.4530731 UTC");
  // Quotes and backslashes in the tag are escaped and read back.
  Stamp odd{"a\"b\\c", at(kDay, kClock, 0)};
  EXPECT_EQ(showValue(odd), "(\"a\\\"b\\\\c\",2013-05-30 08:15:02 UTC)");
  // Reading must undo the escaping exactly: the tag is five characters long, and its quote must
  // not end the string early.
  EXPECT_EQ(readMaybe<Stamp>(showValue(odd)), odd);
}

// A text is read as a whole or not at all. Failure is an empty optional, not an exception, so the
// refused cases simply compare with nullopt.
TEST(Stamp, ReadsOnlyOneWholeStamp) {
  const Stamp plain{"tavix/3.9-2-devidevo", at(kDay, kClock, 0)};
  // The accepted forms show the slack allowed: white space in front, blanks between the parts, one
  // extra pair of parentheses and a single line end after it. A second line end is already too
  // much. Twelve fraction digits are the limit, and twelve zeros equal no fraction. Dates must
  // exist: 2013 is not a leap year, so its 29 February is refused, as is the hour 24.
  const std::vector<std::pair<std::string, std::optional<Stamp>>> cases = {
      {"(\"tavix/3.9-2-devidevo\",2013-05-30 08:15:02 UTC)\n", plain},
      {"  \n(\"tavix/3.9-2-devidevo\",2013-05-30 08:15:02 UTC)", plain},
      {"( \"tavix/3.9-2-devidevo\" , 2013-05-30 08:15:02 UTC )", plain},
      {"((\"tavix/3.9-2-devidevo\",2013-05-30 08:15:02 UTC))", plain},
      {"(\"tavix/3.9-2-devidevo\",2013-05-30 08:15:02.000000000000 UTC)", plain},
      {"(\"tavix/3.9-2-devidevo\",2013-05-30 08:15:02 UTC)\n\n", std::nullopt},
      {"(\"tavix/3.9-2-devidevo\",2013-05-30 08:15:02 UTC) x", std::nullopt},
      {"failed", std::nullopt},
      {"", std::nullopt},
      {"(\"tavix/3.9-2-devidevo\",2013-05-30 08:15:02.1234567890123 UTC)", std::nullopt},  // 13 digits
      {"(\"tavix/3.9-2-devidevo\",2013-05-30 08:15:02. UTC)", std::nullopt},
      {"(\"tavix/3.9-2-devidevo\",2013-05-30 08:15:02)", std::nullopt},
      {"(\"tavix/3.9-2-devidevo\",2013-05-30 08:15:02 GMT)", std::nullopt},
      {"(\"tavix/3.9-2-devidevo\",2013-13-30 08:15:02 UTC)", std::nullopt},
      {"(\"tavix/3.9-2-devidevo\",2013-02-29 08:15:02 UTC)", std::nullopt},
      {"(\"tavix/3.9-2-devidevo\",2013-05-30 24:00:00 UTC)", std::nullopt},
      {"(\"tavix/3.9-2-devidevo\",2013-05-30 08:60:02 UTC)", std::nullopt},
      {"(\"tavix/3.9-2-devidevo\",2013-5-30 08:15:02 UTC)", std::nullopt},
      // A year past the calendar's last one is refused, not taken as another year (65536 + 2013 was
      // read as 2013).
      {"(\"tavix/3.9-2-devidevo\",67549-05-30 08:15:02 UTC)", std::nullopt},
      {"(\"tavix/3.9-2-devidevo\",32768-05-30 08:15:02 UTC)", std::nullopt},
      {"(\"tavix/3.9-2-devidevo\",2013-05-300 08:15:02 UTC)", std::nullopt},
      {"(\"tavix/3.9-2-devidevo\" 2013-05-30 08:15:02 UTC)", std::nullopt},
      {"(tavix/3.9-2-devidevo,2013-05-30 08:15:02 UTC)", std::nullopt},
      {"\"tavix/3.9-2-devidevo\",2013-05-30 08:15:02 UTC", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(readMaybe<Stamp>(text), expected) << text;
  // 32767 is the largest year std::chrono::year can hold, so this is the last accepted one next to
  // the refused 32768 above.
  const auto last = readMaybe<Stamp>("(\"v\",32767-12-31 23:59:59 UTC)");
  ASSERT_TRUE(last);
  // Printing the year back shows that five digits survive the round trip and do not wrap.
  EXPECT_EQ(showValue(*last), "(\"v\",32767-12-31 23:59:59 UTC)");
  auto leap = readMaybe<Stamp>("(\"v\",2012-02-29 00:00:00.25 UTC)");
  ASSERT_TRUE(leap);
  // The text .25 has two digits but means a quarter of a second, so the reader must scale it up to
  // 250000000000 picoseconds, not take it as 25.
  EXPECT_EQ(leap->second, at(sys_days{2012y / February / 29}, seconds(0), kPicos / 4));
}

// Subtracting two stamps must borrow between the seconds and the fraction, and the sign must be
// printed for the age as a whole.
TEST(Stamp, AgeIsExactAndPrintsItsSecondsWithTheFractionRule) {
  const StampTime base = at(kDay, kClock, 0);
  struct Case {
    StampTime now;
    StampTime then;
    std::string text;
  };
  // One day, one hour, one minute and one second make 86400 + 3600 + 60 + 1 = 90061 seconds. In
  // the 4.5s case the fractions force a borrow: 10.25 - 5.75. In the -0.5s case the whole seconds
  // are equal, so the minus sign can only come from the fraction.
  const std::vector<Case> cases = {
      {base, base, "0s"},
      {at(kDay + days(1), kClock + hours(1) + minutes(1) + seconds(1), kPicos / 4), base, "90061.25s"},
      {at(kDay, kClock + seconds(7200), 0), base, "7200s"},
      {at(kDay, kClock + seconds(10), kPicos / 4), at(kDay, kClock + seconds(5), 3 * kPicos / 4), "4.5s"},
      {at(kDay, kClock, 1), base, "0.000000000001s"},
      {base, at(kDay, kClock, kPicos / 2), "-0.5s"},
      {base, at(kDay, kClock + seconds(3600), 0), "-3600s"},
      {base, at(kDay + days(1), kClock, 1), "-86400.000000000001s"},
      {base, at(sys_days{1970y / January / 1}, seconds(0), 0), "1369901702s"},
  };
  // The printed age has no unit but seconds, however long it is, so a day shows as 86400 and not
  // as 1d.
  for (const Case& c : cases) EXPECT_EQ(showAge(c.now - c.then), c.text);
  // Whole seconds round down, so the day's limit falls between these two.
  EXPECT_EQ((at(kDay, kClock + seconds(86400), 0) - at(kDay, kClock, 1)).seconds, 86399);
  // With equal fractions the picosecond cancels out and the full 86400 seconds remain. One
  // picosecond less, as in the check above, gives 86399.
  EXPECT_EQ((at(kDay, kClock + seconds(86400), 1) - at(kDay, kClock, 1)).seconds, 86400);
}

}  // namespace
}  // namespace tavix::hardcoded_game_stuff
