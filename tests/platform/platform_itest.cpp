/*
 * Checks the platform layer on real files: replacing a file through a temporary one, copying or
 * decompressing a log database to a fixed path, and the startup and browser helpers. The file
 * tests work in a temporary directory, often made the working directory so that relative paths
 * resolve inside it. The writer's path is followed through its console lines, which show how far
 * it got: temporary file written, closed, renamed, or the direct write after a failed rename.
 * Leftover temporary files are then looked for by name prefix.
 */
#include <bzlib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <random>
#include <regex>
#include <stdexcept>
#include <system_error>

#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace tavix::platform {
namespace {

namespace fs = std::filesystem;
using test::ConsoleCapture;
using test::readFile;
using test::ScopedCwd;
using test::TempDir;
using test::writeFile;

// Holds each byte value once, including NUL, CR, LF and bytes that are not valid UTF-8, so a text
// conversion or a stop at NUL would show in a comparison.
std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Looks at the directory itself and not below it, so a test that uses two directories has to ask
// about both.
std::vector<std::string> tempFilesIn(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("temp-file", 0) == 0) found.push_back(name);
  }
  return found;
}

std::string bzip2(const std::string& data) {
  // One percent plus 600 bytes is the room bzip2 asks for so that data which does not compress
  // still fits. For 10000 bytes that is 10000 + 100 + 600 = 10700.
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  unsigned outLen = static_cast<unsigned>(out.size());
  // outLen goes in as the buffer's capacity and comes back as the compressed length, which the
  // resize below then applies. The const_cast is needed because the C function takes a plain char
  // pointer for the source, though it only reads it.
  int rc = BZ2_bzBuffToBuffCompress(out.data(), &outLen, const_cast<char*>(data.data()),
                                    static_cast<unsigned>(data.size()), 9, 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("bzip2 compression failed");
  out.resize(outLen);
  return out;
}

std::string randomBytes(std::size_t n) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 gen(42);
  std::string s(n, '\0');
  // About one byte in seven can have any value and the others are 'a', 'b' or 'c'. The data can be
  // compressed, but not down to almost nothing.
  for (auto& c : s) c = static_cast<char>(gen() % 7 == 0 ? gen() : 'a' + gen() % 3);
  return s;
}

TEST(WriteFileAtomically, WritesExactBytesAndPrintsItsLinesInOrder) {
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  fs::create_directories("cache/files");
  const std::string text = allBytes() + "line\r\nend\n\nno newline at the end";
  ConsoleCapture console;

  writeFileAtomically("cache/files/x.json", ".", text);

  EXPECT_EQ(readFile("cache/files/x.json"), text);
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 4u) << console.joined();
  // The count is of bytes: 256 from allBytes plus 32 of text gives 288, whatever the bytes would
  // decode to.
  EXPECT_EQ(lines[0], "DEBUG: writing file cache/files/x.json (" + std::to_string(text.size()) + " chars)");
  EXPECT_EQ(lines[1], "  encoding: (Nothing,Just UTF-8,Nothing)");
  std::smatch m;
  // The number in the temporary name differs between runs, so the name is captured here and the
  // closing line must repeat the same one.
  ASSERT_TRUE(std::regex_match(lines[2], m, std::regex(R"(  wrote file data: (\./temp-file[0-9]+\.tmp))"))) << lines[2];
  EXPECT_EQ(lines[3], "  closed file: " + m[1].str());
  EXPECT_THAT(tempFilesIn("."), testing::IsEmpty());
}

TEST(WriteFileAtomically, PlacesTheTemporaryFileInTheNamedDirectory) {
  struct Case {
    std::string directory;
    std::string expectedPrefix;
  };
  // An empty directory must not produce a leading slash, which would point to the root, and
  // "state/" must not produce a double one.
  const Case cases[] = {{"", "temp-file"}, {"state", "state/temp-file"}, {"state/", "state/temp-file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("directory \"" + c.directory + "\"");
    TempDir tmp;
    ScopedCwd cwd(tmp.path());
    fs::create_directories("state");
    // The old contents are longer than "new", so a write that failed to shorten the file would
    // leave a visible tail.
    writeFile("state/target.txt", "old contents that are longer");
    ConsoleCapture console;

    writeFileAtomically("state/target.txt", c.directory, "new");

    EXPECT_EQ(readFile("state/target.txt"), "new");
    auto lines = console.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[2], testing::StartsWith("  wrote file data: " + c.expectedPrefix));
    EXPECT_THAT(lines[2], testing::MatchesRegex(".*temp-file[0-9]+\\.tmp"));
    // Both places are checked, since the first case puts its temporary file in the working
    // directory and the other two put it in "state".
    EXPECT_THAT(tempFilesIn("."), testing::IsEmpty());
    EXPECT_THAT(tempFilesIn("state"), testing::IsEmpty());
  }
}

TEST(WriteFileAtomically, EmptyTextGivesAnEmptyFile) {
  TempDir tmp;
  ConsoleCapture console;
  writeFileAtomically(tmp.file("empty"), tmp.path(), "");
  EXPECT_EQ(readFile(tmp.file("empty")), "");
  EXPECT_EQ(console.lines().at(0), "DEBUG: writing file " + tmp.file("empty") + " (0 chars)");
}

TEST(WriteFileAtomically, FailedRenameFallsBackToADirectWriteOfTheSameBytes) {
  TempDir tmp;
  const std::string target = tmp.file("target.txt");
  writeFile(target, "previous");
  const std::string text = allBytes() + "a\nb";  // no final line feed, bare line feeds
  ConsoleCapture console;
  std::string renamedFrom;

  detail::writeFileAtomicallyWith(target, tmp.path(), text, [&](const std::string& from, const std::string&) {
    renamedFrom = from;
    throw std::runtime_error("rename refused");
  });

  EXPECT_EQ(readFile(target), text);
  // The rename never took the temporary file away, so the fallback has to remove it after its
  // direct write.
  EXPECT_FALSE(fs::exists(renamedFrom));
  EXPECT_THAT(tempFilesIn(tmp.path()), testing::IsEmpty());
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 6u) << console.joined();
  EXPECT_EQ(lines[2], "  wrote file data: " + renamedFrom);
  EXPECT_EQ(lines[3], "  closed file: " + renamedFrom);
  EXPECT_EQ(lines[4], "linux file write error: rename refused");
  EXPECT_EQ(lines[5], "  perfoming an unsafe non-atomic write instead");
}

TEST(WriteFileAtomically, FailedFallbackReachesTheCallerAndKeepsTheTemporaryFile) {
  TempDir tmp;
  // A non-empty directory as target: the rename fails, and so does the direct write.
  fs::create_directories(tmp.file("target/inside"));
  ConsoleCapture console;

  EXPECT_THROW(writeFileAtomically(tmp.file("target"), tmp.path(), "data"), std::system_error);

  auto lines = console.lines();
  // The same six lines as in a successful fallback: the direct write is announced before it is
  // tried, and its failure reaches the caller as the exception.
  ASSERT_EQ(lines.size(), 6u) << console.joined();
  EXPECT_THAT(lines[4], testing::StartsWith("linux file write error: "));
  // With both writes failed, the temporary file is the one place that still holds the data, so it
  // stays.
  EXPECT_EQ(tempFilesIn(tmp.path()).size(), 1u);
}

TEST(WriteFileAtomically, MissingDirectoryFailsBeforeAnyFileIsWritten) {
  TempDir tmp;
  ConsoleCapture console;
  EXPECT_THROW(writeFileAtomically(tmp.file("x"), tmp.file("no/such/dir"), "data"), std::system_error);
  EXPECT_FALSE(fs::exists(tmp.file("x")));
  // Just the "writing file" line is out, because opening the temporary file fails before the
  // encoding line is printed.
  EXPECT_EQ(console.lines().size(), 1u);
}

// Member order matters: cwd_ is built from tmp_'s path, so tmp_ must be declared first, and in
// destruction cwd_ goes before the directory it refers to. The constructor body runs after both,
// so cache/files is created inside the temporary directory.
class CopyLogDbToTemp : public testing::Test {
 protected:
  CopyLogDbToTemp() : cwd_(tmp_.path()) { fs::create_directories("cache/files"); }
  TempDir tmp_;
  ScopedCwd cwd_;
};

TEST_F(CopyLogDbToTemp, PlainCopyIsByteForByteAndReplacesTheLastCopy) {
  writeFile(kLogParseCopyPath, "an earlier, longer copy that must disappear entirely");
  writeFile("log.sqlite3", allBytes());
  EXPECT_EQ(copyLogDbToTemp("log.sqlite3", false), "cache/files/temp-logparse-file.sqlite3");
  EXPECT_EQ(readFile(kLogParseCopyPath), allBytes());
}

TEST_F(CopyLogDbToTemp, DecompressesBzip2DataPieceByPiece) {
  // Larger than one read piece, and two streams one after the other.
  const std::string first = randomBytes(300 * 1024);
  const std::string second = allBytes();
  // A bzip2 decoder reports the end at the close of each stream, so the copy has to start again on
  // the remaining input. Stopping at the first end would lose the 256 bytes of the second stream.
  writeFile("log.sqlite3.bz2", bzip2(first) + bzip2(second));
  // The earlier copy has 614400 bytes and the new one 307200 + 256 = 307456, so a missing
  // truncation would leave old bytes at the end.
  writeFile(kLogParseCopyPath, std::string(600 * 1024, 'x'));

  EXPECT_EQ(copyLogDbToTemp("log.sqlite3.bz2", true), kLogParseCopyPath);
  EXPECT_EQ(readFile(kLogParseCopyPath), first + second);
}

TEST_F(CopyLogDbToTemp, BytesAfterTheLastStreamAreIgnored) {
  // Once a whole stream has been read, bytes that do not begin another are no error. The same kind
  // of bytes at the very start are, as the first case of BadSourcesFail shows.
  for (const std::string trailer : {"\n", "not a stream at all"}) {
    SCOPED_TRACE(trailer);
    writeFile("log.bz2", bzip2(allBytes()) + trailer);
    copyLogDbToTemp("log.bz2", true);
    EXPECT_EQ(readFile(kLogParseCopyPath), allBytes());
  }
}

TEST_F(CopyLogDbToTemp, BadSourcesFail) {
  const std::string whole = bzip2(randomBytes(10000));
  struct Case {
    std::string name;
    std::optional<std::string> contents;  // absent: no source file, which fails as ENOENT
    bool compressed;
    std::string failure;  // the text of a failure of the data
  };
  // An empty file and a missing one differ: the first fails as ended data, the second as a file
  // error. The corrupt case replaces bytes 20 to 59 and keeps the total length, so its failure
  // comes from the contents and not from an early end.
  const Case cases[] = {
      {"plain text as bzip2", "SQLite format 3, not compressed", true, "bzip2: not bzip2 data in source"},
      {"empty file as bzip2", "", true, "bzip2: unexpected end of data in source"},
      {"truncated bzip2", whole.substr(0, whole.size() / 2), true, "bzip2: unexpected end of data in source"},
      {"corrupt bzip2", whole.substr(0, 20) + std::string(40, '\x55') + whole.substr(60), true,
       "bzip2: corrupt data in source"},
      {"missing compressed source", std::nullopt, true, ""},
      {"missing plain source", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, so that the missing-source cases really find none. Removing
    // a file that is not there just returns false.
    fs::remove("source");
    if (c.contents) writeFile("source", *c.contents);
    try {
      copyLogDbToTemp("source", c.compressed);
      ADD_FAILURE() << "the copy succeeded";
    } catch (const std::system_error& error) {
      // This handler must stand before the one for std::exception, its base class. It accepts only
      // the cases without a source file.
      EXPECT_FALSE(c.contents) << error.what();
      EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory) << error.what();
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), c.failure);
    }
  }
}

TEST(Platform, NameAndStartup) {
  EXPECT_EQ(platformName(), "linux");
  EXPECT_EQ(withPlatformStartup([] { return 42; }), 42);
  struct sigaction current {};
  // A null new action makes sigaction report the current handler without changing it. SIGPIPE must
  // still be ignored after the startup call has returned, so that writing to a closed connection
  // gives an error instead of ending the process.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  bool ran = false;
  withPlatformStartup([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_THROW(withPlatformStartup([]() -> int { throw std::logic_error("passes on"); }), std::logic_error);
}

TEST(Platform, OpenBrowserWithoutXdgOpenFailsCleanly) {
  TempDir emptyPath;
  // PATH names an empty directory, so xdg-open cannot be found and the test starts no browser.
  test::ScopedEnv path("PATH", emptyPath.path());
  EXPECT_THROW(openBrowser(18481), std::system_error);
}

}  // namespace
}  // namespace tavix::platform
