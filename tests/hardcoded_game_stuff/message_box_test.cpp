// The message box: where it goes in a page, checked against the whole-page pattern it stands for,
// and that a 1 MB page is handled in linear time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "hardcoded_game_stuff/message_box.hpp"
#include "qel/util/util.hpp"

namespace tavix::hardcoded_game_stuff {
namespace {

// A std::string, so the pages below can be put together with +. The pattern in byPattern spells
// its marker out by hand and has to be changed together with this constant.
const std::string kMarker(kMainContentMarker);
// The framed form, used when a place inside the page is found. The <br> that follows it in a page
// is not part of this constant; the expected texts add it themselves.
const std::string kBox = "<center><table width=95%><tr><td><pre style=\"color: red\">oops</pre></td></tr></table></center>";
// The bare form, without table or <br>, which goes in front of the whole page when no place is
// found.
const std::string kFallback = "<pre style=\"color: red\">oops</pre>";

// What the pattern the box placement stands for gives, by the POSIX matcher itself.
std::string byPattern(const std::string& page) {
  // The first group is greedy, so it reaches to the last marker that still has a page end after
  // it. Both (.+) groups need at least one character, which rules out a marker at the very start
  // and one directly followed by the page end.
  const auto matches =
      qel::util::regexGroups("^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$", page);
  // A match gives just the five groups, without the whole matched text, so g[0] is the text before
  // the marker. Anything else counts as no place found.
  if (matches.size() != 1 || matches[0].size() != 5) return kFallback + page;
  const auto& g = matches[0];
  // Together the five groups make up the whole page, so nothing is lost: the box and the break are
  // only put between the first group and the marker.
  return g[0] + kBox + "<br>" + g[1] + g[2] + g[3] + g[4];
}

// The expected page is written out by hand, and name appears in the trace when a case fails.
struct Case {
  const char* name;
  std::string page;
  std::string expected;
};

// The choice between markers is the subtle part. With two usable markers the box goes before the
// second. When the second is directly followed by the page end, the middle group would be empty
// there, so the first marker is used, and the text up to the last page end counts as content.
std::vector<Case> cases() {
  const std::string end = "</body></html>";
  return {
      {"marker then page end", "<html><body>top" + kMarker + ">x</table>" + end,
       "<html><body>top" + kBox + "<br>" + kMarker + ">x</table>" + end},
      {"text after the page end stays", "a" + kMarker + "b" + end + "\ntrailer",
       "a" + kBox + "<br>" + kMarker + "b" + end + "\ntrailer"},
      {"no page end", "<html>" + kMarker + "b</html>", kFallback + "<html>" + kMarker + "b</html>"},
      {"no marker", "<html><body>plain</body></html>", kFallback + "<html><body>plain</body></html>"},
      {"marker at the very start", kMarker + "b" + end, kFallback + kMarker + "b" + end},
      {"nothing between marker and page end", "a" + kMarker + end, kFallback + "a" + kMarker + end},
      {"page end only before the marker", "a" + end + kMarker + "b", kFallback + "a" + end + kMarker + "b"},
      {"second marker taken", "a" + kMarker + "b" + kMarker + "c" + end,
       "a" + kMarker + "b" + kBox + "<br>" + kMarker + "c" + end},
      {"second marker lacks room, first taken", "a" + kMarker + "b" + end + kMarker + end,
       "a" + kBox + "<br>" + kMarker + "b" + end + kMarker + end},
      {"line breaks anywhere", "a\n\r\n" + kMarker + "\nb\n" + end + "\n",
       "a\n\r\n" + kBox + "<br>" + kMarker + "\nb\n" + end + "\n"},
      {"two page ends", "a" + kMarker + "b" + end + "c" + end, "a" + kBox + "<br>" + kMarker + "b" + end + "c" + end},
      {"empty page", "", kFallback},
      {"bytes above 127 pass", "\xc3\xa9\xff" + kMarker + "\x80" + end,
       "\xc3\xa9\xff" + kBox + "<br>" + kMarker + "\x80" + end},
  };
}

// Two independent checks for each page: the hand-written text shows what is wanted, and the POSIX
// matcher shows that the text was written correctly.
TEST(MessageBoxTest, BoxGoesWhereThePatternPutsIt) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string result = add_error_message_to_page("oops", c.page);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(result, byPattern(c.page));
  }
}

// The colour and the message go into the markup as they stand, so < and & come out unchanged. An
// empty message still produces the complete box.
TEST(MessageBoxTest, ColourAndMessageInsertedUnescaped) {
  const std::string page = "a" + kMarker + "b</body></html>";
  EXPECT_EQ(add_message_to_page("green", "", page),
            "a<center><table width=95%><tr><td><pre style=\"color: green\"></pre></td></tr></table></center><br>" +
                kMarker + "b</body></html>");
  EXPECT_EQ(add_message_to_page("red", "x < y & z", "plain"), "<pre style=\"color: red\">x < y & z</pre>plain");
}

TEST(MessageBoxTest, MegabytePageWithManyMarkersIsLinear) {
  // Many markers and many page ends: a search that restarts at each candidate would be quadratic.
  std::string page = "<html><body>";
  while (page.size() < (1u << 20)) page += kMarker + "<tr><td>row</td></tr></table></div></body></html>\n";
  // The steady clock cannot be set back or forward during the run, so the measured time is real
  // elapsed time.
  const auto start = std::chrono::steady_clock::now();
  const std::string result = add_error_message_to_page("oops", page);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2));
  // Each repeated row ends with a page end, so the last marker has both text and a page end after
  // it and must be the chosen one. Searching from the back finds it without running the pattern on
  // the large page.
  const std::size_t last = page.rfind(kMarker);
  EXPECT_EQ(result, page.substr(0, last) + kBox + "<br>" + page.substr(last));
}

}  // namespace
}  // namespace tavix::hardcoded_game_stuff
