// The one check a character name passes before it becomes part of a file name.
#include "qel/util/file_name.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qel/util_types.hpp"

namespace tavix::qel::util {
namespace {

// One name and the verdict both check functions must reach on it.
struct NameCase {
  std::string name;
  bool safe;
};

class FileNamePartTest : public ::testing::TestWithParam<NameCase> {};

// The two functions are held to one verdict: where isSafeFileNamePart says true,
// checkedFileNamePart hands the name back unchanged, and where it says false, it throws.
TEST_P(FileNamePartTest, AcceptsOnlyOneHarmlessComponent) {
  const NameCase& c = GetParam();
  EXPECT_EQ(isSafeFileNamePart(c.name), c.safe);
  if (c.safe) {
    EXPECT_EQ(checkedFileNamePart(c.name, "a test"), c.name);
  } else {
    EXPECT_THROW(checkedFileNamePart(c.name, "a test"), TavixException);
  }
}

// Names of dots alone are refused, even "...", while ".hidden" and "..x" pass. Bytes above 0x7F
// pass too, but not 0x7F itself. The NUL case needs its length of 3, since the bare literal would
// give a string holding just "a".
INSTANTIATE_TEST_SUITE_P(Names, FileNamePartTest,
                         ::testing::Values(NameCase{"Trogdor", true}, NameCase{"two words", true},
                                           NameCase{"a.b", true}, NameCase{".hidden", true}, NameCase{"..x", true},
                                           NameCase{"caf\xc3\xa9", true}, NameCase{"", false}, NameCase{".", false},
                                           NameCase{"..", false}, NameCase{"...", false}, NameCase{"../x", false},
                                           NameCase{"a/b", false}, NameCase{"a\\b", false},
                                           NameCase{std::string("a\0b", 3), false}, NameCase{"tab\there", false},
                                           NameCase{"line\nbreak", false}, NameCase{"del\x7f", false}));

// The second argument ends the message, so it has to read well after "the file name of".
TEST(FileNamePartTest, RefusalNamesTheNameQuotedAndThePurpose) {
  try {
    checkedFileNamePart("../x", "the state database");
    FAIL() << "not refused";
  } catch (const TavixException& e) {
    EXPECT_EQ(e.kind(), TavixException::Kind::InternalError);
    EXPECT_EQ(std::string(e.what()),
              "Internal error: refusing the name \"../x\" as part of the file name of the state database");
  }
}

}  // namespace
}  // namespace tavix::qel::util
