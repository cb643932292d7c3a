// The character record read from a status answer: numbers and numeric texts, rounding half to even,
// and a bad member failing only the field that reads it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/api/api.hpp"

namespace tavix::qel::api {
namespace {

// Gives the message of the exception, or an empty text when the read succeeded. The empty text
// matches none of the expected messages, so an unexpected success fails the comparison.
std::string failureOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ParseApiInfo, IntegerMembersFromNumbersAndTexts) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> turns;  // absent: reading fails
  };
  // Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. A text may have a
  // leading space, a minus sign, parentheses or a hex prefix, but no trailing space, plus sign or
  // decimal point. The last two values do not fit a signed 64-bit integer; 18446744073709551615 is
  // 2^64 - 1.
  const std::vector<Case> cases = {
      {"1234", 1234},  {"\"1234\"", 1234}, {"2.5", 2},        {"3.5", 4},          {"-2.5", -2},
      {"0.5", 0},      {"1e3", 1000},      {"\"0x10\"", 16},  {"\" 7\"", 7},       {"\"(8)\"", 8},
      {"\"-9\"", -9},  {"\"7 \"", {}},     {"\"4.0\"", {}},   {"\"+4\"", {}},      {"\"\"", {}},
      {"null", {}},    {"true", {}},       {"[1]", {}},       {"1e300", {}},       {"18446744073709551615", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Parsing accepts the bad values too; the failure comes when the field is read.
    const ApiInfo info = parseApiInfo(Json::parse(std::string(R"({"status":{"turnsplayed":)") + c.value + "}}"));
    if (c.turns) {
      EXPECT_EQ(info.apiTurnsPlayed(), *c.turns);
    } else {
      EXPECT_EQ(failureOf([&] { info.apiTurnsPlayed(); }), "Internal error: Error parsing API number turnsplayed");
    }
  }
}

TEST(ParseApiInfo, AscensionIsTheOneInProgress) {
  EXPECT_EQ(parseApiInfo(Json::parse(R"({"status":{"ascensions":0}})")).apiAscension(), 1);
  // A count given as text is converted before one is added: "12" gives 13.
  EXPECT_EQ(parseApiInfo(Json::parse(R"({"status":{"ascensions":"12"}})")).apiAscension(), 13);
}

TEST(ParseApiInfo, BadMemberFailsOnlyItsOwnField) {
  // The name is a number where a text is required, and daysthisrun is absent. Both fail in the
  // same way, with a message naming the member, while the other fields stay readable.
  const ApiInfo info =
      parseApiInfo(Json::parse(R"({"status":{"name":7,"pwd":"abc","turnsplayed":"5","ascensions":3}})"));
  EXPECT_EQ(failureOf([&] { info.apiName(); }), "Internal error: Error parsing API text name");
  EXPECT_EQ(failureOf([&] { info.apiDaysThisRun(); }), "Internal error: Error parsing API number daysthisrun");
  EXPECT_EQ(info.apiPwd(), "abc");
  EXPECT_EQ(info.apiTurnsPlayed(), 5);
  EXPECT_EQ(info.apiAscension(), 4);
}

TEST(ParseApiInfo, AnswerWithoutStatusObjectFailsEveryField) {
  for (const char* answer : {R"({"inventory":{}})", R"({"status":"text"})", R"([1,2])", "null"}) {
    SCOPED_TRACE(answer);
    // parseApiInfo itself must not throw here, not even for an array or null.
    const ApiInfo info = parseApiInfo(Json::parse(answer));
    EXPECT_EQ(failureOf([&] { info.apiName(); }), "Internal error: Error parsing API text name");
    EXPECT_EQ(failureOf([&] { info.apiPwd(); }), "Internal error: Error parsing API text pwd");
    EXPECT_EQ(failureOf([&] { info.apiAscension(); }), "Internal error: Error parsing API number ascensions");
  }
}

TEST(ParseApiInfo, TextsKeepTheirCharacters) {
  const ApiInfo info = parseApiInfo(Json::parse(R"({"status":{"name":"H\u00e9ro \"the\" 2nd","pwd":""}})"));
  EXPECT_EQ(info.apiName(), "H\xc3\xa9ro \"the\" 2nd");
  // An empty text is a valid value and must not be taken for a missing member.
  EXPECT_EQ(info.apiPwd(), "");
}

}  // namespace
}  // namespace tavix::qel::api
