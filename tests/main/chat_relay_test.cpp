// The query of a raw chat send: the URI's own pairs written anew, each "graf" value replaced.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "main/chat_relay.hpp"
#include "qel/util/util.hpp"

namespace tavix::main {
namespace {

TEST(ChatRelay, RawSendRewritesTheQueryWithTheLineReplaced) {
  struct Case {
    std::string uri;
    std::string graf;
    std::string sent;  // the URI's text afterwards
  };
  const Case cases[] = {
      {"/submitnewchat.php?playerid=7&pwd=abc&graf=hello&j=1", "/who me",
       "/submitnewchat.php?playerid=7&pwd=abc&graf=/who+me&j=1"},
      // The line cannot add pairs, end the query or escape from it.
      {"/submitnewchat.php?graf=x&j=1", "a&pwd=b=c+d%e", "/submitnewchat.php?graf=a%26pwd%3Db%3Dc%2Bd%25e&j=1"},
      {"/submitnewchat.php?graf=x&j=1", "see #channel [1]?", "/submitnewchat.php?graf=see+%23channel+%5B1%5D?&j=1"},
      {"/submitnewchat.php?graf=x", "caf\xc3\xa9 \x01", "/submitnewchat.php?graf=caf%C3%A9+%01"},
      {"/submitnewchat.php?graf=x", "", "/submitnewchat.php?graf="},
      // Every pair named graf, and only those; the other values are decoded and encoded again.
      {"/submitnewchat.php?graf=a&Graf=b&graf=c&note=a%23b%20c%2Fd", "new",
       "/submitnewchat.php?graf=new&Graf=b&graf=new&note=a%23b+c/d"},
      {"/submitnewchat.php?j=1&flag", "new", "/submitnewchat.php?j=1&flag="},
      {"/submitnewchat.php?", "new", "/submitnewchat.php?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri + " <- " + c.graf);
    const Uri sent = withGrafReplaced(qel::util::mkUri(c.uri), c.graf);
    EXPECT_EQ(sent.text(), c.sent);
    EXPECT_EQ(sent.fragment(), "");
    EXPECT_EQ(sent.path(), "/submitnewchat.php");
  }
}

TEST(ChatRelay, RawSendWithoutAQueryFails) {
  EXPECT_THROW(withGrafReplaced(qel::util::mkUri("/submitnewchat.php"), "/who me"), TavixException);
}

}  // namespace
}  // namespace tavix::main
