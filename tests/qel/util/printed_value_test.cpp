/*
 * Pins down the printed form of values, a syntax like that of Haskell's show and read, in both
 * directions: showText and showValue must give an exact text, and readMaybe must take that text
 * and some looser spellings of it, or return nothing. Most checks are rows of tables run by
 * parameterized tests. A row for reading prints its result again, so one comparison of strings
 * covers both the parse and the value. Round-trip tests then join the two sides, and the last
 * tests hold read_e to throwing where the text does not parse.
 */
#include "qel/util/printed_value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qel/util_types.hpp"

namespace tavix::qel::util {
namespace {

using namespace std::string_literals;
using StringMap = std::map<std::string, std::string>;

// ---------------------------------------------------------------------------------------------
// Texts

struct TextCase {
  // The raw bytes, which need not be valid UTF-8.
  std::string bytes;
  // The exact output, with the surrounding quotes as part of it.
  std::string printed;
};

class ShowTextTest : public ::testing::TestWithParam<TextCase> {};

// A string given to showValue must print just as showText prints it, and the printed form must
// read back to the same bytes, so no escape may be ambiguous.
TEST_P(ShowTextTest, PrintsAndReadsBack) {
  const TextCase& c = GetParam();
  EXPECT_EQ(showText(c.bytes), c.printed);
  EXPECT_EQ(showValue(c.bytes), c.printed);
  EXPECT_EQ(readMaybe<std::string>(c.printed), c.bytes);
}

// The empty escape \& appears only where the next character would be read into the escape before
// it: byte 14 then "H" would read as \SOH, and byte 233 then "1" as \2331. "\SOI", "\DEL1" and
// "\233a" need no such break. Bytes are not decoded, so the two bytes of a UTF-8 character print
// as two numbers, \195\169. Some literals are split because a C++ hex escape takes in each hex
// digit that follows, which would make "\xE91" a single escape.
INSTANTIATE_TEST_SUITE_P(Texts, ShowTextTest,
                         ::testing::Values(TextCase{"", R"("")"},
                                           TextCase{"plain text, 'quoted'", R"("plain text, 'quoted'")"},
                                           TextCase{"say \"hi\"", R"("say \"hi\"")"}, TextCase{"a\\b", R"("a\\b")"},
                                           TextCase{"\\n", R"("\\n")"},  // backslash and n, not a line break
                                           TextCase{"\n", R"("\n")"}, TextCase{"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
                                           TextCase{"\x0EH", R"("\SO\&H")"}, TextCase{"\x0E", R"("\SO")"},
                                           TextCase{"\x0E"
                                                    "I",
                                                    R"("\SOI")"},
                                           TextCase{"\x01H", R"("\SOHH")"},
                                           TextCase{"\xE9"
                                                    "1",
                                                    R"("\233\&1")"},
                                           TextCase{"\xE9"
                                                    "a",
                                                    R"("\233a")"},
                                           TextCase{"\xE9\xFF", R"("\233\255")"}, TextCase{"\x80", R"("\128")"},
                                           TextCase{"\x7F", R"("\DEL")"},
                                           TextCase{"\x7F"
                                                    "1",
                                                    R"("\DEL1")"},
                                           TextCase{"\x1F"
                                                    "5",
                                                    R"("\US5")"},
                                           TextCase{"\0x"s, R"("\NULx")"}, TextCase{"\xC3\xA9", R"("\195\169")"},
                                           TextCase{"^&", R"("^&")"}));

// Each byte stands alone in its text, so byte 14 prints as \SO with no \& after it.
TEST(ShowTextTest, EveryControlCharacterHasItsName) {
  // The index is the byte's code, so the order matters: entries 7 to 13 are the one-letter escapes
  // \a to \r, and entry 14 is SO.
  const char* names[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",   "n",
                         "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                         "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  for (int code = 0; code < 32; ++code) {
    const std::string bytes(1, static_cast<char>(code));
    // The s suffix makes the first operand a std::string, since two character pointers cannot be
    // added.
    const std::string printed = "\"\\"s + names[code] + "\"";
    EXPECT_EQ(showText(bytes), printed) << code;
    EXPECT_EQ(readMaybe<std::string>(printed), bytes) << code;
  }
}

// All 256 bytes go into one text in rising order, so each escape is also tried with a neighbour
// after it.
TEST(ShowTextTest, EveryByteRoundTripsAndPrintsAsPrintableAscii) {
  std::string all;
  for (int code = 0; code < 256; ++code) all += static_cast<char>(code);
  const std::string printed = showText(all);
  // The test holds whether char is signed or not: an unescaped byte 233 is -23 where char is
  // signed and fails the lower bound, and fails the upper bound where it is unsigned.
  for (char c : printed) EXPECT_TRUE(c >= 32 && c < 127) << static_cast<int>(c);
  EXPECT_EQ(readMaybe<std::string>(printed), all);
}

// Random texts over the bytes where the escapes interact (numbers then digits, SO then H, ...).
TEST(ShowTextTest, TrickyByteSequencesRoundTrip) {
  // The s suffix keeps the NUL byte and what follows it; a plain literal would end the alphabet
  // there. The letters S and O stand beside byte 14, so a backslash followed by the plain letters
  // "SO" can come up as well as the real control byte.
  const std::string alphabet =
      "\x0E"
      "H\\\"0159&^\x7F\xE9\xFF\x00\n aSO"s;
  // The fixed seed makes a failing text come up again on the next run with the same standard
  // library.
  std::mt19937 random(20240601);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  // A length of 0 can be drawn, so the empty text is covered too. The assertion ends the test at
  // the first mismatch and shows the printed form, from which the bytes can be worked out.
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    for (int n = length(random); n > 0; --n) bytes += alphabet[pick(random)];
    ASSERT_EQ(readMaybe<std::string>(showText(bytes)), bytes) << showText(bytes);
  }
}

// A view, a character pointer and an array literal are three different argument types, and each
// must come out quoted and escaped as a std::string does.
TEST(ShowValueTest, TextLikeArgumentsPrintAsTexts) {
  const char* pointer = "p\"q";
  EXPECT_EQ(showValue(std::string_view("a\nb")), R"("a\nb")");
  EXPECT_EQ(showValue(pointer), R"("p\"q")");
  EXPECT_EQ(showValue("lit"), R"("lit")");
}

// ---------------------------------------------------------------------------------------------
// Printing of composite values

struct ShowCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters and
  // digits.
  const char* name;
  // Hides the value's type behind one signature, so that integers, maps and optionals fit in the
  // same table. Nothing is printed until the test calls it.
  std::function<std::string()> show;
  std::string expected;
};

class ShowValueTest : public ::testing::TestWithParam<ShowCase> {};

TEST_P(ShowValueTest, PrintsExactly) { EXPECT_EQ(GetParam().show(), GetParam().expected); }

// Wraps a value for a ShowCase. The closure owns a copy because the arguments in the table are
// temporaries, gone long before the test runs. T comes from the argument, so the width of an
// integer or the nesting of an optional has to be spelled out by the caller.
template <class T>
std::function<std::string()> shows(T value) {
  return [value] { return showValue(value); };
}

using OptInt = std::optional<std::int64_t>;
using Ints = std::vector<std::int64_t>;

// After Just, a value gets parentheses if it is negative, another Just or a map, as in "Just (-5)"
// and "Just (fromList [])"; lists, pairs, texts and Nothing stay bare. Inside a list or pair a
// negative number needs none: "[1,-2,3]". Eight-bit integers print as numbers, not as characters.
// Map keys follow unsigned byte order, which puts "Z" (90) before "z" (122) and byte 233 last.
INSTANTIATE_TEST_SUITE_P(
    Values, ShowValueTest,
    ::testing::Values(
        ShowCase{"zero", shows(0), "0"}, ShowCase{"negative", shows(-5), "-5"},
        ShowCase{"int64Min", shows(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        ShowCase{"uint64Max", shows(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        ShowCase{"int8", shows(std::int8_t{-128}), "-128"}, ShowCase{"uint8", shows(std::uint8_t{200}), "200"},
        ShowCase{"emptyList", shows(Ints{}), "[]"}, ShowCase{"list", shows(Ints{1, -2, 3}), "[1,-2,3]"},
        ShowCase{"pairsOfTexts", shows(std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "c"}}),
                 R"([("a","1"),("b","c")])"},
        ShowCase{"pairTextInts", shows(std::pair<std::string, Ints>{"x", {1, 2}}), R"(("x",[1,2]))"},
        ShowCase{"nothing", shows(OptInt{}), "Nothing"}, ShowCase{"justPositive", shows(OptInt{5}), "Just 5"},
        ShowCase{"justNegative", shows(OptInt{-5}), "Just (-5)"},
        ShowCase{"justJust", shows(std::optional<OptInt>{OptInt{1}}), "Just (Just 1)"},
        ShowCase{"justNothing", shows(std::optional<OptInt>{OptInt{}}), "Just Nothing"},
        ShowCase{"justEmptyMap", shows(std::optional<StringMap>{StringMap{}}), "Just (fromList [])"},
        ShowCase{"justText", shows(std::optional<std::string>{"a"}), R"(Just "a")"},
        ShowCase{"justList", shows(std::optional<Ints>{Ints{1}}), "Just [1]"},
        ShowCase{"justPair", shows(std::optional<std::pair<int, int>>{{1, -2}}), "Just (1,-2)"},
        ShowCase{"optionalsInList", shows(std::vector<std::optional<std::string>>{std::string("a"), std::nullopt}),
                 R"([Just "a",Nothing])"},
        ShowCase{"justJustInList", shows(std::vector<std::optional<OptInt>>{OptInt{1}}), "[Just (Just 1)]"},
        ShowCase{"optionalsInPair", shows(std::pair<OptInt, OptInt>{OptInt{3}, OptInt{}}), "(Just 3,Nothing)"},
        ShowCase{"emptyMap", shows(StringMap{}), "fromList []"},
        ShowCase{"mapSorted", shows(StringMap{{"b", "2"}, {"a", "1"}}), R"(fromList [("a","1"),("b","2")])"},
        ShowCase{"mapKeysBytewise", shows(StringMap{{"\xE9", "x"}, {"z", "y"}, {"Z", "w"}}),
                 R"(fromList [("Z","w"),("z","y"),("\233","x")])"},
        ShowCase{"enumPair", shows(std::pair{ScriptMode::PROCESS, ScriptMode::INTERCEPT}), "(PROCESS,INTERCEPT)"},
        ShowCase{"justEnum", shows(std::optional<ScriptMode>{ScriptMode::WHENEVER}), "Just WHENEVER"},
        ShowCase{"uri", shows(Uri::parse("/fight.php?a=%22b")), "/fight.php?a=%22b"},
        ShowCase{"formFieldsJust",
                 shows(std::optional<std::vector<std::pair<std::string, std::string>>>{{{"pwd", "x"}}}),
                 R"(Just [("pwd","x")])"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Reading: what is accepted and what is refused

struct ReadCase {
  // Only a label for failure output; the type that is really read is fixed by the function in
  // read.
  const char* type;
  std::function<std::optional<std::string>(std::string_view)> read;  // printed again, or absent
  std::string text;
  // The canonical form, not the input: "0x1F" is expected as "31". An absent value means the text
  // must be refused.
  std::optional<std::string> expected;
};

// Reads a text as T and prints the result, which gives all types one comparable form. It leans on
// showValue being right, which ShowValueTest checks on its own.
template <class T>
std::optional<std::string> readShow(std::string_view text) {
  auto value = readMaybe<T>(text);
  if (!value) return std::nullopt;
  return showValue(*value);
}

// GoogleTest uses this to describe a failing row, where it would otherwise dump the object's
// bytes. The text goes through showText so that a stray newline, tab or odd space can be seen.
std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.type << " " << showText(c.text); }

class ReadMaybeTest : public ::testing::TestWithParam<ReadCase> {};

// The optionals are compared whole, so a text accepted by mistake fails as surely as a wrong value
// does.
TEST_P(ReadMaybeTest, ReadsOrRefuses) { EXPECT_EQ(GetParam().read(GetParam().text), GetParam().expected); }

// These constants are pointers to instances of readShow, short enough to keep the tables readable.
// The integer types differ in width and sign so that the limits of each can be tried.
const auto kInt = readShow<std::int64_t>;
const auto kU8 = readShow<std::uint8_t>;
const auto kU64 = readShow<std::uint64_t>;
const auto kI32 = readShow<std::int32_t>;
const auto kText = readShow<std::string>;
const auto kInts = readShow<Ints>;
const auto kPair = readShow<std::pair<std::string, std::int64_t>>;
const auto kNestedPair = readShow<std::pair<std::pair<int, int>, int>>;
const auto kOpt = readShow<OptInt>;
const auto kOptOpt = readShow<std::optional<OptInt>>;
const auto kOptTexts = readShow<std::vector<std::optional<std::string>>>;
const auto kMap = readShow<StringMap>;
const auto kOptMap = readShow<std::optional<StringMap>>;
const auto kGroups = readShow<std::vector<std::pair<std::string, Ints>>>;
// Marks a text that must be refused. An empty string would not do, since it would be a present
// value.
const std::optional<std::string> kAbsent;

// Space may come first, even Unicode space such as U+00A0 or U+3000, but only a single newline may
// follow the value: "42\n" reads, "42 " and "42\n\n" do not. A minus may be apart from its digits
// but not before a parenthesis, and a plus is refused. Leading zeros do not mean octal: "007" is
// 7, while "0o17" is 15. A number outside the type's range is refused, never wrapped: 255 fits
// uint8 and 256 does not. "-0" reads even as unsigned, because its value is 0.
INSTANTIATE_TEST_SUITE_P(
    Integers, ReadMaybeTest,
    ::testing::Values(
        ReadCase{"int", kInt, "42", "42"}, ReadCase{"int", kInt, "42\n", "42"}, ReadCase{"int", kInt, "   42", "42"},
        ReadCase{"int", kInt, "42 ", kAbsent}, ReadCase{"int", kInt, "42\n\n", kAbsent},
        ReadCase{"int", kInt, "42\r\n", kAbsent}, ReadCase{"int", kInt, "+42", kAbsent},
        ReadCase{"int", kInt, "4.0", kAbsent}, ReadCase{"int", kInt, "1e5", kAbsent},
        ReadCase{"int", kInt, "", kAbsent}, ReadCase{"int", kInt, "\n", kAbsent}, ReadCase{"int", kInt, "4 2", kAbsent},
        ReadCase{"int", kInt, "42abc", kAbsent}, ReadCase{"int", kInt, "-7", "-7"}, ReadCase{"int", kInt, "- 7", "-7"},
        ReadCase{"int", kInt, "-\n7", "-7"}, ReadCase{"int", kInt, "--7", kAbsent},
        ReadCase{"int", kInt, "-(7)", kAbsent}, ReadCase{"int", kInt, "(-7)", "-7"}, ReadCase{"int", kInt, "-0", "0"},
        ReadCase{"int", kInt, "007", "7"}, ReadCase{"int", kInt, "0x1F", "31"}, ReadCase{"int", kInt, "0X1f", "31"},
        ReadCase{"int", kInt, "-0x10", "-16"}, ReadCase{"int", kInt, "0o17", "15"}, ReadCase{"int", kInt, "0O17", "15"},
        ReadCase{"int", kInt, "0x", kAbsent}, ReadCase{"int", kInt, "0xg", kAbsent},
        ReadCase{"int", kInt, "0o8", kAbsent}, ReadCase{"int", kInt, "(42)", "42"},
        ReadCase{"int", kInt, " ( ( 42 ) )\n", "42"}, ReadCase{"int", kInt, "((42)", kAbsent},
        ReadCase{"int", kInt, "(42))", kAbsent}, ReadCase{"int", kInt, "\t\v\f\r\n 42", "42"},
        ReadCase{"int", kInt,
                 "\xC2\xA0"
                 "42",
                 "42"},
        ReadCase{"int", kInt,
                 "\xE3\x80\x80(\xE2\x80\x8A"
                 "42)",
                 "42"},
        ReadCase{"int", kInt,
                 "\xC2\xA1"
                 "42",
                 kAbsent},
        ReadCase{"int", kInt, "9223372036854775807", "9223372036854775807"},
        ReadCase{"int", kInt, "9223372036854775808", kAbsent},
        ReadCase{"int", kInt, "-9223372036854775808", "-9223372036854775808"},
        ReadCase{"int", kInt, "-9223372036854775809", kAbsent},
        ReadCase{"int", kInt, "0x7fffffffffffffff", "9223372036854775807"},
        ReadCase{"int", kInt, "123456789012345678901234567890", kAbsent},
        ReadCase{"int32", kI32, "-2147483648", "-2147483648"}, ReadCase{"int32", kI32, "2147483648", kAbsent},
        ReadCase{"uint8", kU8, "255", "255"}, ReadCase{"uint8", kU8, "256", kAbsent},
        ReadCase{"uint8", kU8, "-1", kAbsent}, ReadCase{"uint8", kU8, "-0", "0"},
        ReadCase{"uint64", kU64, "18446744073709551615", "18446744073709551615"},
        ReadCase{"uint64", kU64, "18446744073709551616", kAbsent}));

// An escape takes as much as it can. "\2331" is the one code 2331 (hex 91B), whose UTF-8 bytes are
// 224, 164 and 155, whereas "\233\&1" is byte 233 and then "1". A backslash, white space and a
// second backslash form a gap that adds nothing; without the second backslash the text is refused.
// Raw newlines and control bytes are allowed between the quotes. The prefixes x and o must be
// lower case here, unlike those of integers. 1114111 is the highest Unicode code point, so one
// more is refused, as is a number too long for any integer type.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReadMaybeTest,
    ::testing::Values(
        ReadCase{"text", kText, R"("abc")", R"("abc")"}, ReadCase{"text", kText, " \n\"abc\"\n", R"("abc")"},
        ReadCase{"text", kText, R"((("abc")))", R"("abc")"}, ReadCase{"text", kText, R"("abc" )", kAbsent},
        ReadCase{"text", kText, R"("abc)", kAbsent}, ReadCase{"text", kText, R"("abc\")", kAbsent},
        ReadCase{"text", kText, R"("abc\)", kAbsent}, ReadCase{"text", kText, "abc", kAbsent},
        ReadCase{"text", kText, "'a'", kAbsent}, ReadCase{"text", kText, R"("\SOH")", R"("\SOH")"},
        ReadCase{"text", kText, R"("\SO\&H")", R"("\SO\&H")"},
        ReadCase{"text", kText, R"("\2331")", R"("\224\164\155")"},
        ReadCase{"text", kText, R"("\233\&1")", R"("\233\&1")"},
        ReadCase{"text", kText, R"("\^@\^A\^Z\^[\^\\^]\^^\^_")", R"("\NUL\SOH\SUB\ESC\FS\GS\RS\US")"},
        ReadCase{"text", kText, R"("\^a")", kAbsent}, ReadCase{"text", kText, R"("\^")", kAbsent},
        ReadCase{"text", kText, R"("\x41\X41")", kAbsent},
        ReadCase{"text", kText, R"("\x41\o101\65\x4a")", R"("AAAJ")"}, ReadCase{"text", kText, R"("\x")", kAbsent},
        ReadCase{"text", kText, R"("\o")", kAbsent}, ReadCase{"text", kText, R"("\o8")", kAbsent},
        ReadCase{"text", kText, R"("\q")", kAbsent},
        ReadCase{"text", kText, R"("\SP\DEL\BEL\BS\HT\LF\VT\FF\CR")", R"(" \DEL\a\b\t\n\v\f\r")"},
        ReadCase{"text", kText, R"("\'\"\\")", R"("'\"\\")"}, ReadCase{"text", kText, R"("\&\&")", R"("")"},
        ReadCase{"text", kText, "\"a\\  \n\t\\b\"", R"("ab")"}, ReadCase{"text", kText, "\"a\\ b\"", kAbsent},
        ReadCase{"text", kText, "\"raw\nline\t\x01\xE9\"", R"("raw\nline\t\SOH\233")"},
        // Codes above 255 become their UTF-8 bytes.
        ReadCase{"text", kText, R"("\8364")", R"("\226\130\172")"},
        ReadCase{"text", kText, R"("\1114111")", R"("\244\143\191\191")"},
        ReadCase{"text", kText, R"("\x10FFFF")", R"("\244\143\191\191")"},
        ReadCase{"text", kText, R"("\1114112")", kAbsent},
        ReadCase{"text", kText, R"("\99999999999999999999999")", kAbsent}));

// An opening parenthesis may be a pair's own, a spare one around it, or one around its first
// member, and what comes later decides. ((("a",1))) and ((("a")),1) start alike: in the first no
// parenthesis closes before the comma, so two are spare, while in the second two close there and
// belong to "a". Those left open at the comma must include one for the pair, which is why ("a"),1
// is refused. The nesting of the type counts too: (1,(2,3)) does not fit a pair whose first member
// is the pair.
INSTANTIATE_TEST_SUITE_P(
    ListsAndPairs, ReadMaybeTest,
    ::testing::Values(ReadCase{"ints", kInts, "[]", "[]"}, ReadCase{"ints", kInts, "[ ]", "[]"},
                      ReadCase{"ints", kInts, " [ 1 , -2 ,3 ]", "[1,-2,3]"},
                      ReadCase{"ints", kInts, "[(1),((2))]", "[1,2]"}, ReadCase{"ints", kInts, "(([1]))", "[1]"},
                      ReadCase{"ints", kInts, "[1 ]\n", "[1]"}, ReadCase{"ints", kInts, "[1,]", kAbsent},
                      ReadCase{"ints", kInts, "[,1]", kAbsent}, ReadCase{"ints", kInts, "[1", kAbsent},
                      ReadCase{"ints", kInts, "[1 2]", kAbsent}, ReadCase{"ints", kInts, "[(1]", kAbsent},
                      ReadCase{"ints", kInts, "[1] ", kAbsent}, ReadCase{"pair", kPair, R"(("a",1))", R"(("a",1))"},
                      ReadCase{"pair", kPair, R"(( "a" , 1 ))", R"(("a",1))"},
                      ReadCase{"pair", kPair, R"(((("a",1))))", R"(("a",1))"},
                      ReadCase{"pair", kPair, R"(((("a")),(1)))", R"(("a",1))"},
                      ReadCase{"pair", kPair, R"(((("a")),1))", R"(("a",1))"},
                      ReadCase{"pair", kPair, R"("a",1)", kAbsent}, ReadCase{"pair", kPair, R"(("a" 1))", kAbsent},
                      ReadCase{"pair", kPair, R"((("a",1))", kAbsent}, ReadCase{"pair", kPair, R"(("a",1)))", kAbsent},
                      ReadCase{"pair", kPair, R"(("a"),1)", kAbsent}, ReadCase{"pair", kPair, R"(("a",1,2))", kAbsent},
                      ReadCase{"nestedPair", kNestedPair, "((1,2),3)", "((1,2),3)"},
                      ReadCase{"nestedPair", kNestedPair, "(((1,2)),3)", "((1,2),3)"},
                      ReadCase{"nestedPair", kNestedPair, "(( ((1),2)),(3))", "((1,2),3)"},
                      ReadCase{"nestedPair", kNestedPair, "((((1,2),3)))", "((1,2),3)"},
                      ReadCase{"nestedPair", kNestedPair, "(1,2),3)", kAbsent},
                      ReadCase{"nestedPair", kNestedPair, "(1,(2,3))", kAbsent},
                      ReadCase{"groups", kGroups, R"([("x",[1,0x2]), ("y",[])])", R"([("x",[1,2]),("y",[])])"}));

// Reading is looser than printing: "Just -5" and "Just Just 1" are taken without the parentheses
// that showValue puts in. The keyword must end as a word, so "Just5" and "Nothing_" are refused,
// while "Just(5)" and Just"a" need no space because the next character cannot continue the word.
INSTANTIATE_TEST_SUITE_P(
    OptionalValues, ReadMaybeTest,
    ::testing::Values(ReadCase{"opt", kOpt, "Nothing", "Nothing"}, ReadCase{"opt", kOpt, " Nothing\n", "Nothing"},
                      ReadCase{"opt", kOpt, "Just 5", "Just 5"}, ReadCase{"opt", kOpt, "Just(5)", "Just 5"},
                      ReadCase{"opt", kOpt, "(Just 5)", "Just 5"}, ReadCase{"opt", kOpt, "Just (-5)", "Just (-5)"},
                      ReadCase{"opt", kOpt, "Just -5", "Just (-5)"}, ReadCase{"opt", kOpt, "Just5", kAbsent},
                      ReadCase{"opt", kOpt, "Justx 5", kAbsent}, ReadCase{"opt", kOpt, "Just", kAbsent},
                      ReadCase{"opt", kOpt, "Nothing_", kAbsent}, ReadCase{"opt", kOpt, "Just 5 ", kAbsent},
                      ReadCase{"opt", kOpt, "just 5", kAbsent},
                      ReadCase{"optOpt", kOptOpt, "Just (Just 1)", "Just (Just 1)"},
                      ReadCase{"optOpt", kOptOpt, "Just Nothing", "Just Nothing"},
                      ReadCase{"optOpt", kOptOpt, "Just Just 1", "Just (Just 1)"},
                      ReadCase{"optTexts", kOptTexts, R"([Just "a",Nothing])", R"([Just "a",Nothing])"},
                      ReadCase{"optTexts", kOptTexts, R"([Just"a" ,(Nothing)])", R"([Just "a",Nothing])"}));

// When a key comes twice the later entry wins: "b" is given "2" and then "3", and "3" is kept. The
// result prints in key order whatever the order of the input. A bare list is not taken for a map;
// the word fromList is required.
INSTANTIATE_TEST_SUITE_P(
    Maps, ReadMaybeTest,
    ::testing::Values(ReadCase{"map", kMap, "fromList []", "fromList []"},
                      ReadCase{"map", kMap, "fromList[]", "fromList []"},
                      ReadCase{"map", kMap, R"(fromList [("a","1")])", R"(fromList [("a","1")])"},
                      ReadCase{"map", kMap, "fromList [(\"a\",\"1\")]\n", R"(fromList [("a","1")])"},
                      ReadCase{"map", kMap, "fromList [(\"a\",\"1\")] ", kAbsent},
                      ReadCase{"map", kMap, "fromList [(\"a\",\"1\")]\n\n", kAbsent},
                      ReadCase{"map", kMap, R"(fromList [ ("a" , "1") ])", R"(fromList [("a","1")])"},
                      ReadCase{"map", kMap, R"((fromList [("a","1")]))", R"(fromList [("a","1")])"},
                      ReadCase{"map", kMap, "(fromList [])", "fromList []"},
                      ReadCase{"map", kMap, "fromList ([])", "fromList []"},
                      ReadCase{"map", kMap, "fromListx []", kAbsent}, ReadCase{"map", kMap, "fromList", kAbsent},
                      ReadCase{"map", kMap, "fromList ([]", kAbsent}, ReadCase{"map", kMap, "[]", kAbsent},
                      ReadCase{"map", kMap, R"(fromList [("b","2"),("a","1"),("b","3"),("c","")])",
                               R"(fromList [("a","1"),("b","3"),("c","")])"},
                      ReadCase{"optMap", kOptMap, "Just (fromList [])", "Just (fromList [])"},
                      ReadCase{"optMap", kOptMap, "Just fromList []", "Just (fromList [])"}));

// Parentheses are counted, not recursed into: a deep nest neither overflows the stack nor slows.
TEST(ReadMaybeTest, DeepParenthesesReadWithoutRecursion) {
  // With one call for each parenthesis, even 50 bytes a frame would come to 10 MB, more than the 8
  // MB stack common on Linux.
  constexpr std::size_t kDepth = 200000;
  const std::string text = std::string(kDepth, '(') + "42" + std::string(kDepth, ')');
  EXPECT_EQ(readMaybe<int>(text), 42);
  // One closing parenthesis too many, 200001 against 200000, must still be noticed at this depth.
  EXPECT_EQ(readMaybe<int>(text + ")"), std::nullopt);
  // One of the 200000 is the pair's own and the other 199999 are spare, which the reader cannot
  // know until it has passed the 1.
  const std::string pair = std::string(kDepth, '(') + "1,2" + std::string(kDepth, ')');
  EXPECT_EQ((readMaybe<std::pair<int, int>>(pair)), std::pair(1, 2));
}

// Prints a value and reads it as the same type; since T comes from the argument, the two types
// cannot drift apart.
template <class T>
std::optional<T> roundTrip(const T& value) {
  return readMaybe<T>(showValue(value));
}

// Values that are hard to print and read are nested in containers here, so escapes and separators
// have to work together.
TEST(ReadMaybeTest, ValuesRoundTrip) {
  std::string all;
  for (int code = 0; code < 256; ++code) all += static_cast<char>(code);
  // The absent entry stands next to an empty text, which must come back as present. The last text
  // needs the \& break twice, after byte 14 and after byte 233, and ends in a real backslash and
  // an n, not a line break.
  const std::vector<std::optional<std::string>> texts = {all, std::nullopt, "",
                                                         "\x0EH\xE9"
                                                         "1\\n"};
  EXPECT_EQ(roundTrip(texts), texts);

  // An empty key, a key with a quote in it and bytes outside printable ASCII must survive as keys
  // and values alike.
  const StringMap map = {{"", "\n"}, {"a\"b", "\xFF"}, {"\x01", "x"}};
  EXPECT_EQ(roundTrip(map), map);

  // The smallest 64-bit value is the hard one: its magnitude, 9223372036854775808, does not fit
  // the signed type, so reading the digits into that type and negating afterwards would overflow.
  const std::vector<std::pair<std::string, Ints>> groups = {{"g", {-1, 0, std::numeric_limits<std::int64_t>::min()}}};
  EXPECT_EQ(roundTrip(groups), groups);

  // The outer optional holds the inner one, so this prints as "Just (Just (-3))" and both layers
  // must be there after reading.
  const std::optional<std::optional<std::int64_t>> nested = OptInt{-3};
  EXPECT_EQ(roundTrip(nested), nested);
}

// ---------------------------------------------------------------------------------------------
// read_e

TEST(ReadETest, ReturnsTheValue) {
  // The looser spellings that readMaybe takes, such as hex digits and one newline at the end, are
  // good here too.
  EXPECT_EQ(read_e<std::int64_t>("0x1F\n"), 31);
  EXPECT_EQ(read_e<std::vector<int>>("[1,2]"), (std::vector<int>{1, 2}));
}

// The result of the read is dropped, since each row is expected to throw.
struct ReadECase {
  std::function<void()> read;
  // The message without the "Internal error: " prefix, which what() puts in front.
  std::string message;
};

// The message quotes the text in its printed form, so a newline shows as \n, and byte 233 before
// "1" as \233\&1. The type is named by its shape and not its width: int and std::int64_t are both
// Integer. An optional inside the outer Maybe gets parentheses, as in Maybe (Maybe Integer), and a
// list gets brackets.
TEST(ReadETest, FailsWithInternalErrorNamingTextAndType) {
  const std::vector<ReadECase> cases = {
      {[] { read_e<std::int64_t>("abc"); }, R"(read_e error: for type Maybe Integer: ("abc",Nothing))"},
      {[] { read_e<int>("42 "); }, R"(read_e error: for type Maybe Integer: ("42 ",Nothing))"},
      {[] {
         read_e<int>(
             "\"q\"\n\xE9"
             "1");
       },
       R"(read_e error: for type Maybe Integer: ("\"q\"\n\233\&1",Nothing))"},
      {[] { read_e<std::vector<int>>("x"); }, R"(read_e error: for type Maybe [Integer]: ("x",Nothing))"},
      {[] { read_e<std::optional<int>>("x"); }, R"(read_e error: for type Maybe (Maybe Integer): ("x",Nothing))"},
      {[] { read_e<StringMap>("x"); }, R"(read_e error: for type Maybe (Map Text Text): ("x",Nothing))"},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      // Reached only if the read returns. It records the failure without ending the loop, so the
      // remaining rows still run.
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const TavixException& e) {
      EXPECT_EQ(e.kind(), TavixException::Kind::InternalError);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(std::string(e.what()), "Internal error: " + c.message);
    }
  }
}

}  // namespace
}  // namespace tavix::qel::util
