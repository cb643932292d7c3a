// Chat answers become rows of the five chat tables of a real SQLite file, through a test-owned writer.
#include "logging/chat_log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "test_db_writer.hpp"

namespace tavix::logging {
namespace {

using Rows = std::vector<std::vector<std::optional<std::string>>>;
using test::ConsoleCapture;

// The chat database's tables as the run creates them.
const std::vector<std::string> kChatSchema = {
    "CREATE TABLE IF NOT EXISTS public(mid INTEGER PRIMARY KEY NOT NULL, time INTEGER NOT NULL, channel TEXT NOT "
    "NULL, playerid INTEGER NOT NULL, msg TEXT NOT NULL, rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS private(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time INTEGER NOT NULL, "
    "playerid INTEGER NOT NULL, msg TEXT NOT NULL, rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS other(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time INTEGER NOT NULL, msg "
    "TEXT NOT NULL, rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS unrecognized(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS oldchat(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, text TEXT NOT NULL);",
};

// Each test passes a chat answer to log_chat_messages and then queries the tables. The hook in
// ref_ is the only link between the two: it hands the database actions to the writer.
class ChatLogTest : public ::testing::Test {
 protected:
  // The writer gets the path of a file in dir_, so dir_ must already be constructed. Members are
  // built in the order of their declaration, not in the order written here.
  ChatLogTest() : writer_(dir_.file("chat-log.sqlite3"), kChatSchema) {
    // The closure keeps a pointer to this fixture, so ref_ must not be used after the fixture is
    // gone.
    ref_.refGlobal.queueChatDbAction = [this](DbAction action) { writer_.queue(std::move(action)); };
  }

  // Every table's rows (typeof() shows the stored kind of the numeric columns).
  Rows publicRows() {
    // The message id is the key here, so rows come back sorted by id and not in the order they
    // were queued. The query returns numbers as text, which is why the stored type is asked for
    // separately.
    return writer_.query("SELECT mid, typeof(mid), time, channel, playerid, msg, rawjson FROM public ORDER BY mid;");
  }
  // This table numbers its rows itself, so sorting by idx gives the order of insertion. The same
  // holds for the three queries below.
  Rows privateRows() { return writer_.query("SELECT time, playerid, msg, rawjson FROM private ORDER BY idx;"); }
  Rows otherRows() { return writer_.query("SELECT time, msg, rawjson FROM other ORDER BY idx;"); }
  Rows unrecognizedRows() { return writer_.query("SELECT rawjson FROM unrecognized ORDER BY idx;"); }
  Rows oldchatRows() { return writer_.query("SELECT text FROM oldchat ORDER BY idx;"); }
  // Counts over the five tables together, to show that an answer left no row anywhere.
  std::size_t totalRows() {
    return publicRows().size() + privateRows().size() + otherRows().size() + unrecognizedRows().size() +
           oldchatRows().size();
  }

  // Must stay first: writer_ is built from a path inside it, and in the reverse order of
  // destruction the writer goes away before the directory does.
  test::TempDir dir_;
  test::TestDbWriter writer_;
  RefType ref_;
};

// A message falls back step by step. A public or private one that lacks a field its own table
// needs goes to other, if it still has a type, a time and a text. Without a type or a time it goes
// to unrecognized.
TEST_F(ChatLogTest, EveryKindOfMessageGoesToItsTable) {
  ConsoleCapture console;
  log_chat_messages(ref_, R"({"msgs":[
      {"type":"public","mid":"501","time":"900","channel":"clan","who":{"id":"123"},"msg":"hello","format":0},
      {"type":"private","time":901,"who":{"id":77},"msg":"psst"},
      {"type":"event","time":902,"msg":"something happened"},
      {"type":"public","mid":502,"time":903,"who":{"id":1},"msg":"no channel"},
      {"type":"private","time":904,"msg":"no sender"},
      {"type":"public","mid":503,"msg":"no time","channel":"x","who":{"id":1}},
      {"msg":"no type","time":905},
      "just a string",
      {"type":"other","time":"0x10","msg":"hex time"}
    ],"last":"1"})");

  // The id was sent as the text "501" but is stored as an integer. The raw JSON keeps the message
  // as sent, with its quoted numbers and with the format field, which has no column of its own.
  EXPECT_EQ(publicRows(), (Rows{{"501", "integer", "900", "clan", "123", "hello",
                                 R"({"type":"public","mid":"501","time":"900","channel":"clan","who":{"id":"123"},"msg":"hello","format":0})"}}));
  // The private message without a sender is not here, since playerid must not be null; it appears
  // in other instead.
  EXPECT_EQ(privateRows(), (Rows{{"901", "77", "psst", R"({"type":"private","time":901,"who":{"id":77},"msg":"psst"})"}}));
  // The table holds an unknown type such as event beside the incomplete public and private
  // messages, in the order of the answer. The time "0x10" is read as hexadecimal and stored as 16.
  EXPECT_EQ(otherRows(), (Rows{{"902", "something happened", R"({"type":"event","time":902,"msg":"something happened"})"},
                               {"903", "no channel", R"({"type":"public","mid":502,"time":903,"who":{"id":1},"msg":"no channel"})"},
                               {"904", "no sender", R"({"type":"private","time":904,"msg":"no sender"})"},
                               {"16", "hex time", R"({"type":"other","time":"0x10","msg":"hex time"})"}}));
  // The bare string in the list leaves no row at all, not even here; the only trace of it is the
  // last console warning.
  EXPECT_EQ(unrecognizedRows(), (Rows{{R"({"type":"public","mid":503,"msg":"no time","channel":"x","who":{"id":1}})"},
                                      {R"({"msg":"no type","time":905})"}}));
  EXPECT_TRUE(oldchatRows().empty());
  // Messages that end up in other cause no warning. Only the two unrecognized rows and the bare
  // string do, in the order of the answer.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"WARNING: unrecognized chat type",
                                                       "WARNING: unrecognized chat type",
                                                       "WARNING: unrecognized chat message"}));
  EXPECT_TRUE(writer_.failures().empty());
}

// The id decides whether two messages are the same, so "501" and 501 must become the same key.
TEST_F(ChatLogTest, PublicMessageSeenTwiceIsStoredOnce) {
  // The same mid as a string and as a number; each poll of the chat returns the message again.
  log_chat_messages(ref_, R"({"msgs":[{"type":"public","mid":"501","time":1,"channel":"c","who":{"id":2},"msg":"first"}]})");
  log_chat_messages(ref_, R"({"msgs":[{"type":"public","mid":501,"time":1,"channel":"c","who":{"id":2},"msg":"again"}]})");
  Rows rows = publicRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "501");
  // The earlier row wins: the second insert neither replaces it nor counts as a failure of the
  // writer.
  EXPECT_EQ(rows[0][5], "first");
  EXPECT_TRUE(writer_.failures().empty());
}

TEST_F(ChatLogTest, APublicMessageWhoseIdTheTableCannotHoldIsKeptInOther) {
  // The message id is the public table's row id, a 64-bit integer: a larger one would be refused
  // by the database and the message lost.
  log_chat_messages(ref_, R"({"msgs":[
      {"type":"public","mid":9223372036854775807,"time":1,"channel":"c","who":{"id":2},"msg":"largest"},
      {"type":"public","mid":-9223372036854775808,"time":2,"channel":"c","who":{"id":2},"msg":"smallest"},
      {"type":"public","mid":9223372036854775808,"time":3,"channel":"c","who":{"id":2},"msg":"one more"},
      {"type":"public","mid":1e30,"time":4,"channel":"c","who":{"id":2},"msg":"far more"},
      {"type":"public","mid":"9223372036854775808","time":5,"channel":"c","who":{"id":2},"msg":"as text"}
    ]})");
  // Sorted by id, so the smallest comes first although it was queued second.
  Rows rows = publicRows();
  // Both ends of the 64-bit range still fit. 9223372036854775808 is one past the upper end and
  // goes to other, whether it comes as a number or as text.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "-9223372036854775808");
  EXPECT_EQ(rows[1][0], "9223372036854775807");
  // These messages have a type, a time and a text, which is enough for other, so nothing but their
  // place changes.
  Rows others = otherRows();
  ASSERT_EQ(others.size(), 3u);
  EXPECT_EQ(others[0][1], "one more");
  EXPECT_EQ(others[1][1], "far more");
  EXPECT_EQ(others[2][1], "as text");
  EXPECT_TRUE(writer_.failures().empty());
}

// Times are whole numbers in the tables, so a fraction has to be rounded, while a time given as
// text must be a whole number already.
TEST_F(ChatLogTest, NumbersRoundHalfToEvenAndReadFromText) {
  struct Case {
    const char* time;
    std::optional<std::string> stored;  // absent: the message is unrecognized
  };
  // Halves go to the even neighbour: 1.5 and 2.5 both give 2, and 3.5 gives 4. The value -0.4
  // gives a plain 0 without a sign. In text, a leading blank and parentheses are accepted, but a
  // trailing blank, a decimal point or a plus sign is not.
  const std::vector<Case> cases = {
      {"1.5", "2"},    {"2.5", "2"},     {"-2.5", "-2"},   {"3.5", "4"},     {"0.4", "0"},
      {"-0.4", "0"},   {"7", "7"},       {"\"-7\"", "-7"}, {"\"(42)\"", "42"}, {"\" 12\"", "12"},
      {"\"12 \"", {}}, {"\"4.0\"", {}},  {"\"+4\"", {}},   {"true", {}},     {"null", {}},
  };
  std::string answer = R"({"msgs":[)";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (i > 0) answer += ",";
    // The case's index travels as the message text, so a stored row can be traced back to the time
    // it came from.
    answer += R"({"type":"event","msg":")" + std::to_string(i) + R"(","time":)" + cases[i].time + "}";
  }
  answer += "]}";
  log_chat_messages(ref_, answer);

  Rows stored = otherRows();
  std::size_t next = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].time);
    // A refused case has no row in other, so next must not move on for it; otherwise the following
    // rows would be compared with the wrong cases.
    if (!cases[i].stored) continue;
    // Ends the test before the rows are read past their end, should one of them be missing.
    ASSERT_LT(next, stored.size());
    EXPECT_EQ(stored[next][1], std::to_string(i));
    EXPECT_EQ(stored[next][0], *cases[i].stored);
    ++next;
  }
  // Catches surplus rows, which the loop alone would not notice.
  EXPECT_EQ(next, stored.size());
  // Refused messages are not dropped: each one has its row in unrecognized.
  EXPECT_EQ(unrecognizedRows().size(), cases.size() - stored.size());
}

// An answer goes to oldchat when it is not JSON, or is JSON without a msgs list. The list is
// missing in the array, in the text value for msgs and in the object with another key.
TEST_F(ChatLogTest, AnswersThatAreNotMessageListsBecomeOneOldchatRow) {
  const std::vector<std::string> answers = {
      "<html><body>Error \"500\"\r\n</body></html>",
      "[1,2,3]",
      R"({"msgs":"none"})",
      R"({"other":[]})",
      "",
  };
  ConsoleCapture console;
  for (const auto& answer : answers) log_chat_messages(ref_, answer);
  Rows rows = oldchatRows();
  ASSERT_EQ(rows.size(), answers.size());
  // The text is stored byte for byte, with its quotes and line breaks, and the empty answer still
  // gets a row of its own.
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(rows[i][0], answers[i]);
  // Such an answer is stored without a warning, unlike a bad message inside a proper list.
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(ChatLogTest, BytesThatAreNotUtf8NeverLoseTheMessage) {
  // A legacy single-byte text: each such byte is kept as the Latin-1 character of that code.
  log_chat_messages(ref_, "{\"msgs\":[{\"type\":\"event\",\"time\":1,\"msg\":\"caf\xe9\"}]}");
  // The byte E9 is the Latin-1 code of é, which in UTF-8 is the pair C3 A9. The conversion shows
  // in the message column and in the raw JSON alike.
  EXPECT_EQ(otherRows(), (Rows{{"1", "caf\xc3\xa9", "{\"type\":\"event\",\"time\":1,\"msg\":\"caf\xc3\xa9\"}"}}));
  EXPECT_TRUE(oldchatRows().empty());
}

TEST_F(ChatLogTest, EmptyMessageListStoresAndPrintsNothing) {
  ConsoleCapture console;
  log_chat_messages(ref_, R"({"msgs":[]})");
  // An empty list is still a message list, so the answer does not go to oldchat either.
  EXPECT_EQ(totalRows(), 0u);
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(ChatLogTest, FailureOfOneMessageDoesNotStopTheOthers) {
  int calls = 0;
  // Replaces the fixture's hook for this test, and only the first action is refused. It refers to
  // the local variable calls, so it may run only while the test body does.
  ref_.refGlobal.queueChatDbAction = [this, &calls](DbAction action) {
    if (++calls == 1) throw std::runtime_error("queue refused");
    writer_.queue(std::move(action));
  };
  ConsoleCapture console;
  log_chat_messages(ref_, R"({"msgs":[{"type":"event","time":1,"msg":"a"},{"type":"event","time":2,"msg":"b"}]})");
  // The error is caught for each message separately and printed, so the loop over the list goes on
  // and the call itself does not throw.
  EXPECT_EQ(console.lines(), std::vector<std::string>{"ERROR: handle_msg exception: queue refused"});
  Rows rows = otherRows();
  // Only the refused message is lost; it is not queued a second time.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "b");
}

}  // namespace
}  // namespace tavix::logging
