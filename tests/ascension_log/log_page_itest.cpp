// The /custom-logs page over real files: the list page byte for byte, the refusal of keys the list
// does not offer, and parse and upload with the real parse state against a loopback log server.
#include <gtest/gtest.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "ascension_log/ascension_log.hpp"
#include "log_world.hpp"
#include "lua/parse_log.hpp"
#include "qel/util/util.hpp"
#include "support/fake_game_server.hpp"
#include "support/local_client.hpp"
#include "support/temp_dir.hpp"

namespace tavix::ascension_log {
namespace {

using test::ConsoleCapture;
using test::FakeGameServer;
using test::FakeResponse;
using test::LogWorld;

// Pages are compared as whole strings, so a change of wording, spacing or line ending in the page
// has to be repeated here. The head ends with a line feed and the tail does not, which leaves an
// empty list as exactly the two joined.
const std::string kHead =
    "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features are "
    "still being developed.<table>\n";
const std::string kTail = "</table></body></html>";

// The key goes into the address unescaped, and the visible number is passed separately because it
// is only the key's last part: A-B-7 is shown as 7. The default password equals the one most tests
// give the page.
std::string link(const std::string& key, const std::string& number, const std::string& pwd = "p1") {
  return "<a href=\"custom-logs?which=" + key + "&pwd=" + pwd + "\">" + number + "</a>";
}
std::string smallLink(const std::string& key, const std::string& number) {
  return "<small>" + link(key, number) + "</small>";
}
// The links arrive already joined with a comma and a space. The line feed belongs to the row, so
// rows can be put together without a separator.
std::string row(const std::string& character, const std::string& links) {
  return "<tr><td>" + character + "</td><td>" + links + "</td></tr>\n";
}

// A parser that must never run.
ParseLogResult refusedParser(qel::util::Database&) {
  // ADD_FAILURE marks the test as failed but lets it go on, and unlike FAIL it may stand in a
  // function that returns a value.
  ADD_FAILURE() << "the parser ran";
  return {};
}

TEST(LogListPage, AnEmptyDirectoryGivesTheFixedPiecesAlone) {
  LogWorld world;
  EXPECT_EQ(ascension_logs_page(std::nullopt, "p1", refusedParser), kHead + kTail);
  // A file that is not a log must leave no trace, not even an empty row.
  test::writeFile(world.logFile("notes.txt"), "");
  EXPECT_EQ(ascension_logs_page(std::nullopt, "p1", refusedParser), kHead + kTail);
}

TEST(LogListPage, ListsEveryLogByNameThenNumberDownwards) {
  LogWorld world;
  // Names sort by byte value, so A-B comes before Al (a hyphen is below a letter) and bob after
  // Zed. The last hyphen splits name from number, and numbers compare as numbers: 10, 2, 1 for
  // Bob. Leading zeros are dropped, so Cy-010 is offered as Cy-10.
  for (const char* name : {
           "Bob-1.ascension-log.sqlite3.bz2", "Bob-2.ascension-log.sqlite3", "Al-3.ascension-log.sqlite3",
           "notes.txt", "A-B-7.ascension-log.sqlite3", "Bob-10.ascension-log.sqlite3", "bob-4.ascension-log.sqlite3",
           "Zed-1.ascension-log.sqlite3", "Zed-1.ascension-log.sqlite3.bz2", "Cy-010.ascension-log.sqlite3",
           // Not logs: the dots of the pattern match any character, but the extension must be exact.
           "Bob-5xascension-log.sqlite3", "Bob-6.ascension-log.sqlite3x", "Bob-.ascension-log.sqlite3",
           "-8.ascension-log.sqlite3", "Bob-9.ascension-log.sqlite3.tmp", "temp-fileabcdef.tmp",
           "Bob.compress-lock", "Bob-x.ascension-log.sqlite3"}) {
    test::writeFile(world.logFile(name), "");
  }
  // The plain and the compressed Zed-1 keep the order in which the directory lists them.
  std::string zed;
  // The order of a directory_iterator is unspecified, so the expected cell is built by walking the
  // same unchanged directory instead of being written down.
  for (const auto& entry : std::filesystem::directory_iterator(world.file("logs/raw"))) {
    const std::string name = entry.path().filename().string();
    if (name == "Zed-1.ascension-log.sqlite3") zed += (zed.empty() ? "" : ", ") + link("Zed-1", "1");
    if (name == "Zed-1.ascension-log.sqlite3.bz2") zed += (zed.empty() ? "" : ", ") + smallLink("Zed-1", "1");
  }
  EXPECT_EQ(ascension_logs_page(std::nullopt, "p1", refusedParser),
            kHead + row("A-B", link("A-B-7", "7")) + row("Al", link("Al-3", "3")) +
                row("Bob", link("Bob-10", "10") + ", " + link("Bob-2", "2") + ", " + smallLink("Bob-1", "1")) +
                row("Cy", link("Cy-10", "10")) + row("Zed", zed) + row("bob", link("bob-4", "4")) + kTail);
}

TEST(LogListPage, TwoCharactersGiveTwoRowsWithTheCompressedLogSmall) {
  LogWorld world;
  for (const char* name : {"Bob-1.ascension-log.sqlite3.bz2", "Bob-2.ascension-log.sqlite3",
                           "Al-3.ascension-log.sqlite3", "notes.txt"})
    test::writeFile(world.logFile(name), "");
  // The expected rows are spelled out here without link, smallLink and row, so a mistake shared by
  // those helpers and the page would still show.
  EXPECT_EQ(ascension_logs_page(std::nullopt, "pw", refusedParser),
            kHead +
                "<tr><td>Al</td><td><a href=\"custom-logs?which=Al-3&pwd=pw\">3</a></td></tr>\n"
                "<tr><td>Bob</td><td><a href=\"custom-logs?which=Bob-2&pwd=pw\">2</a>, "
                "<small><a href=\"custom-logs?which=Bob-1&pwd=pw\">1</a></small></td></tr>\n" +
                kTail);
}

// A line feed in a file name is an ordinary character of the name: it neither starts a new name to
// match nor ends one.
TEST(LogListPage, ALineFeedInAFileNameIsAnOrdinaryCharacter) {
  LogWorld world;
  // A pattern working line by line would find B-3 in the first name, Cy-4 before the line feed of
  // the second and Di-5 after that of the third. Only the first name fits as a whole, with the
  // character "A\nB".
  for (const char* name : {"A\nB-3.ascension-log.sqlite3", "Cy-4.ascension-log.sqlite3\nx", "x\nDi-5.ascension-log.sqlite3x"})
    test::writeFile(world.logFile(name), "");
  EXPECT_EQ(ascension_logs_page(std::nullopt, "p1", refusedParser), kHead + row("A\nB", link("A\nB-3", "3")) + kTail);
  // None of the keys such a line-wise match would produce may be accepted.
  for (const std::string which : {"B-3", "Cy-4", "Di-5"}) {
    EXPECT_THROW(ascension_logs_page(which, "p1", refusedParser), TavixException) << which;
  }
}

TEST(LogPage, AKeyTheListDoesNotOfferIsRefusedBeforeAnyFileIsOpened) {
  LogWorld world;
  FakeGameServer logServer;
  // Uploads would go to this server, so its empty request list at the end proves that nothing was
  // sent.
  test::ScopedEnv server("TAVIX_LOG_SERVER", logServer.baseUri());
  LogWorld::makeLog(world.logFile("Bob-2.ascension-log.sqlite3"), "Bob", 1, 1);
  // Real logs where a key that escapes the log directory would lead.
  LogWorld::makeLog(world.file("logs/x.ascension-log.sqlite3"), "Eve", 1, 1);
  // Appended to logs/raw/, the key ../x leads to the log in logs/ and ../../Eve-1 to this one.
  // Both files exist, so a refusal cannot come from a missing file.
  LogWorld::makeLog(world.file("Eve-1.ascension-log.sqlite3"), "Eve", 1, 1);
  // Keys must equal an offered one exactly. Bob-02 means the same number as Bob-2 but is not the
  // key on the list, and ./Bob-2 would reach the right file yet is refused too.
  for (const std::string& which : std::vector<std::string>{"../x", "../../Eve-1", world.file("Eve-1"), "/etc/passwd", "Bob-3", "Bob-02", "bob-2", "Bob-2 ", "Bob",
        "Bob-2.ascension-log.sqlite3", "", "Bob-2/../Bob-2", "./Bob-2", "Bob-2\n"}) {
    // A new capture for each key keeps the output of one from being counted against the next.
    ConsoleCapture console;
    try {
      ascension_logs_page(which, "p1", refusedParser);
      ADD_FAILURE() << "accepted: " << which;
    } catch (const TavixException& e) {
      EXPECT_EQ(e.kind(), TavixException::Kind::InternalError) << which;
    }
    EXPECT_TRUE(console.lines().empty()) << which << ": " << console.joined();
  }
  // LogWorld has created cache/files, so the absence of this file is not due to a missing
  // directory.
  EXPECT_FALSE(std::filesystem::exists(world.file("cache/files/temp-logparse-file.sqlite3")));
  EXPECT_TRUE(logServer.requests().empty());
}

TEST(LogPage, AListedLogWhoseFileIsGoneFailsWithoutRunningTheScript) {
  LogWorld world;
  test::writeFile(world.logFile("Bob-02.ascension-log.sqlite3"), "");  // listed as Bob-2, no file of that name
  // The key passes the check against the list, and the failure comes from looking for a file named
  // with the plain number 2.
  EXPECT_THROW(ascension_logs_page("Bob-2", "p1", refusedParser), std::exception);
}

// ---------------------------------------------------------------------------------------------
// Parse and upload

std::string base64Decoded(const std::string& text) {
  // Four Base64 characters give three bytes, so a buffer as long as the text is more than enough.
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("not Base64");
  // EVP_DecodeBlock counts the padding as zero bytes. For "QQ==" it returns 3, and taking off the
  // two equals signs leaves the one real byte.
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string gunzipped(const std::string& bytes) {
  z_stream s{};
  // The 15 is the largest window, and adding 16 makes zlib accept the gzip wrapper alone, so a
  // bare zlib or deflate stream throws.
  if (inflateInit2(&s, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  s.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[4096];
  int rc = Z_OK;
  // Each round refills the whole buffer. Truncated input ends the loop too, because inflate
  // returns Z_BUF_ERROR once it can make no progress, and the check below then throws.
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buffer);
    s.avail_out = sizeof buffer;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - s.avail_out);
  }
  inflateEnd(&s);
  // Bytes left over after the stream's end, such as a second gzip member, count as an error.
  if (rc != Z_STREAM_END || s.avail_in != 0) throw std::runtime_error("not one gzip stream");
  return out;
}

// Exactly 40 characters: 10 digits, 26 letters and 4 digits. The letters matter to the test that
// turns it into upper case.
const std::string kLogId = "0123456789abcdefghijklmnopqrstuvwxyz0123";

// Runs the page with the real script runner against a loopback server. The server member must stay
// below logServer, since its initializer asks logServer for the address.
class LogUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeFile(world.file("scripts/parselog.lua"),
                    test::readFile(test::sourceDir() + "/tests/lua/fixtures/parselog.lua"));
    // The handler reads reply when a request arrives, so a test can change the answer between two
    // pages.
    logServer.route("/tavix/ascension-log", [this](const test::RecordedRequest&) {
      return FakeResponse::html(reply);
    });
  }
  std::string page(const std::string& which) { return ascension_logs_page(which, "p1", lua::runParseLogScript); }

  LogWorld world;
  FakeGameServer logServer;
  test::ScopedEnv server{"TAVIX_LOG_SERVER", logServer.baseUri()};
  std::string reply = "stored\nlogid: " + kLogId + "\n";
};

TEST_F(LogUpload, ParsesUploadsAndAnswersWithBothViewerLinks) {
  // The status row says 1 ascension, while the form and the console are expected to carry 2, the
  // number in the key.
  LogWorld::makeLog(world.logFile("Bob-2.ascension-log.sqlite3"), "Bob", 77, 1, "a page");
  ConsoleCapture console;
  const std::string answer = page("Bob-2");

  const std::string v = logServer.baseUri() + "/qel/viewlog?logid=" + kLogId;
  const std::string f = logServer.baseUri() + "/qel/viewlog-forumpost?logid=" + kLogId;
  EXPECT_EQ(answer, "<html><body><p>Log uploaded to server with ID: <tt>" + kLogId +
                        "</tt></p><p>Link to view log: <a href=\"" + v + "\">" + v +
                        "</a></p><p>View simplified log: <a href=\"" + f +
                        "\">BBCode formatted for forum posting</a></p></body></html>");

  const std::string json = "{\"turns\":[{\"row\":1,\"path\":\"/main.php\",\"text\":\"a page\"}]}";
  const std::string parsed = test::readFile(world.file("logs/parsed/parsed-log-Bob-2.json"));
  // Compared as JSON values, so spacing and member order in the script's output are free. The
  // uploaded text is compared with the file byte for byte further down.
  EXPECT_EQ(nlohmann::json::parse(parsed), nlohmann::json::parse(json));

  const auto requests = logServer.requestsTo("/tavix/ascension-log");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("User-Agent"), std::string(qel::util::versionTag));
  const FormFields form = qel::util::decodeFormData(requests[0].body);
  // This has to stop the test on a mismatch, because the lines below index into the form.
  ASSERT_EQ(form.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> expectedFirst = {
      {"action", "store"},
      {"playerid", "77"},
      {"secretkey", qel::util::md5Hex("the player's key")},
      {"charactername", "Bob"},
      {"ascensionnumber", "2"},
  };
  EXPECT_EQ(std::vector(form.begin(), form.begin() + 5), expectedFirst);
  EXPECT_EQ(form[5].first, "base64gzippedjsonlog");
  EXPECT_EQ(gunzipped(base64Decoded(form[5].second)), parsed);  // the JSON text as the script made it

  const std::vector<std::string> lines = console.lines();
  // The reply is expected as one entry with its own line feeds inside, so an entry is one message,
  // not one line of text.
  const std::vector<std::string> expected = {
      "processing " + qel::util::pathForKind("sqlite3 log", "Bob-2.ascension-log.sqlite3"),
      "  parsing log",
      "json length: " + std::to_string(parsed.size()),
      "Just (77,\"Bob\",2)",
      "ret: " + reply,
      "log parsing done!",
  };
  EXPECT_EQ(lines, expected);
  // The key stays off the console, as typed and as its digest.
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("the player's key"), std::string::npos) << line;
    EXPECT_EQ(line.find(qel::util::md5Hex("the player's key")), std::string::npos) << line;
  }
}

TEST_F(LogUpload, AReplyWithoutExactlyOneLowerCaseIdentifierIsAFailedUpload) {
  LogWorld::makeLog(world.logFile("Bob-2.ascension-log.sqlite3"), "Bob", 77, 1);
  std::string upper = kLogId;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In turn: no identifier, upper case, two identifiers, one character short, no space after the
  // colon, and an empty reply.
  for (const std::string& bad : {std::string("stored"), "logid: " + upper, "logid: " + kLogId + "\nlogid: " + kLogId,
                                "logid: " + kLogId.substr(0, 39), "logid:" + kLogId, std::string()}) {
    reply = bad;
    // A bad reply gives this text as the page and does not throw, unlike a server that cannot be
    // reached.
    EXPECT_EQ(page("Bob-2"), "??? Failed to upload parsed log ???") << bad;
  }
  reply = "ok logid: " + kLogId + "zz";  // the identifier is the first 40 characters
  EXPECT_NE(page("Bob-2").find("<tt>" + kLogId + "</tt>"), std::string::npos);
}

TEST_F(LogUpload, TheCompressedFileIsPreferred) {
  const std::string plain = world.logFile("Bob-1.ascension-log.sqlite3");
  // The two databases differ in character name, so the uploaded charactername tells which file was
  // read.
  LogWorld::makeLog(plain, "Plain", 1, 0);
  const std::string other = world.file("other.sqlite3");
  LogWorld::makeLog(other, "Packed", 2, 0);
  test::writeFile(plain + ".bz2", test::bzip2(test::readFile(other)));
  ConsoleCapture console;
  page("Bob-1");
  EXPECT_EQ(console.lines().front(), "processing compressed " + plain + ".bz2");
  const FormFields form = qel::util::decodeFormData(logServer.requestsTo("/tavix/ascension-log").at(0).body);
  EXPECT_EQ(form.at(3), (std::pair<std::string, std::string>{"charactername", "Packed"}));
  // A compressed file that does not decompress fails the page.
  test::writeFile(plain + ".bz2", "BZh9 not really");
  // The plain log is still there and readable, so the exception also shows that the page does not
  // fall back to it.
  EXPECT_THROW(page("Bob-1"), std::exception);
}

TEST_F(LogUpload, NothingIsWrittenOrSentWithoutInfoOrWithoutText) {
  LogWorld::makeLog(world.logFile("Bob-2.ascension-log.sqlite3"), "Bob", 77, 1);
  const std::string parsedFile = world.file("logs/parsed/parsed-log-Bob-2.json");
  struct Case {
    std::string script;
    std::string page;
    std::string infoLine;
  };
  // The first two scripts never call set_log_info, so there is no log info. The third calls it and
  // then fails, which gives the info line but a different error page.
  const std::vector<Case> cases = {
      {"return {a = 1}", "Log parsing error: No ascension turns found", "Nothing"},
      {"error('x')", "Log parsing error: No ascension turns found", "Nothing"},
      // A script that declared its log and then failed has no text: the earlier parsed file stays.
      {"set_log_info(1, 'Bob', 2, 'k') error('x')", "Log parsing error: Parsing failed, the parse script produced no log",
       "Just (1,\"Bob\",2)"},
  };
  // The pass without an earlier file must come first, since the file written in the second pass
  // stays for all its cases.
  for (const bool earlier : {false, true}) {
    if (earlier) test::writeFile(parsedFile, "earlier");
    for (const Case& c : cases) {
      test::writeFile(world.file("scripts/parselog.lua"), c.script);
      ConsoleCapture console;
      EXPECT_EQ(page("Bob-2"), c.page) << c.script;
      EXPECT_NE(console.joined().find(c.infoLine + "\n"), std::string::npos) << console.joined();
      EXPECT_EQ(std::filesystem::exists(parsedFile), earlier) << c.script;
      if (earlier) {
        EXPECT_EQ(test::readFile(parsedFile), "earlier");
      }
    }
  }
  EXPECT_TRUE(logServer.requests().empty());
}

TEST_F(LogUpload, AnUnreachableLogServerFailsThePageAfterTheLocalCopy) {
  LogWorld::makeLog(world.logFile("Bob-2.ascension-log.sqlite3"), "Bob", 77, 1);
  const test::ReservedPort closedPort;
  // Takes the place of the fixture's address for the rest of this test.
  test::ScopedEnv closed("TAVIX_LOG_SERVER", "http://127.0.0.1:" + std::to_string(closedPort.number()));
  EXPECT_THROW(page("Bob-2"), std::exception);
  // The parsed file is written before the upload, so a failed upload does not lose it.
  EXPECT_TRUE(std::filesystem::exists(world.file("logs/parsed/parsed-log-Bob-2.json")));
}

TEST_F(LogUpload, TheExampleScriptParsesALogAsShipped) {
  // Replaces the script that SetUp installed.
  test::writeFile(world.file("scripts/parselog.lua"),
                  test::readFile(test::sourceDir() + "/examples/scripts/parselog.lua"));
  // As with Bob-2, the status holds one less than the key: 4 ascensions for Al-5, and the form
  // must say 5.
  LogWorld::makeLog(world.logFile("Al-5.ascension-log.sqlite3"), "Al", 9, 4, "text");
  EXPECT_NE(page("Al-5").find("<tt>" + kLogId + "</tt>"), std::string::npos);
  const nlohmann::json parsed =
      nlohmann::json::parse(test::readFile(world.file("logs/parsed/parsed-log-Al-5.json")));
  EXPECT_EQ(parsed["count"], 1);
  EXPECT_EQ(parsed["pages"][0]["path"], "/main.php");
  const FormFields form = qel::util::decodeFormData(logServer.requestsTo("/tavix/ascension-log").at(0).body);
  EXPECT_EQ(form.at(1).second, "9");
  EXPECT_EQ(form.at(3).second, "Al");
  EXPECT_EQ(form.at(4).second, "5");
}

TEST(LogUploadForm, TheLogTravelsAsBase64OfOneGzipStream) {
  // The 100000 characters overflow the 4096-byte buffer of gunzipped, so its loop runs many times.
  // The last text needs its explicit length because a zero byte would otherwise end it.
  for (const std::string& text : {std::string(), std::string("{}"), std::string(100000, 'x'), std::string("\xff\x00\x80", 3)}) {
    const std::string encoded = base64GzippedText(text);
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    const std::string gz = base64Decoded(encoded);
    // A gzip header is 10 bytes long, so the checks of single bytes below stay within the string.
    ASSERT_GE(gz.size(), 10u);
    EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3));  // gzip, deflate
    EXPECT_EQ(gz[8], '\0');                                       // zlib's default level
    EXPECT_EQ(gunzipped(gz), text);
  }
}

}  // namespace
}  // namespace tavix::ascension_log
