// JSON reading and writing: compact output, member order, and bytes that are not valid UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "qel/util/json.hpp"

namespace tavix::qel::util {
namespace {

TEST(Json, ReadsAnyTopLevelValueAndWritesTheCompactForm) {
  EXPECT_EQ(dumpJson(parseJson(" {\"b\": [1, 2.5, null], \"a\": {\"x\": true}} ")),
            "{\"b\":[1,2.5,null],\"a\":{\"x\":true}}");
  EXPECT_EQ(dumpJson(parseJson("3")), "3");
  EXPECT_EQ(dumpJson(parseJson("\"t\"")), "\"t\"");
  EXPECT_THROW(parseJson("{\"a\":"), Json::parse_error);
  EXPECT_THROW(parseJson(""), Json::parse_error);
}

TEST(Json, BytesThatAreNotUtf8NeverMakeAReadOrWriteFail) {
  struct Case {
    std::string bytes;
    std::string valid;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                 // valid UTF-8 passes unchanged
      {"caf\xe9", "caf\xc3\xa9"},                     // a Latin-1 byte becomes its character
      {"\xff\xfe", "\xc3\xbf\xc3\xbe"},
      {"\xc3", "\xc3\x83"},                           // a sequence cut short
      {"\xc0\xaf", "\xc3\x80\xc2\xaf"},               // an overlong form
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},   // a surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},       // a four-byte character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validUtf8(c.bytes), c.valid) << c.bytes;
    Json written = Json::array({c.bytes});
    EXPECT_EQ(dumpJson(written), "[\"" + c.valid + "\"]");
    EXPECT_EQ(parseJson("{\"" + c.bytes + "\":\"" + c.bytes + "\"}"), (Json{{c.valid, c.valid}}));
  }
}

}  // namespace
}  // namespace tavix::qel::util
