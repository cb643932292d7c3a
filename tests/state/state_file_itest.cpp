// The chat state file on real files in a temporary TAVIX_DIRECTORY.
#include "state/state_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace tavix::state {
namespace {

// Checks the chat state file through reads, writes and locked updates, looking both at the map
// that comes back and at the bytes on disk. A test puts raw content in place or calls
// writeStateFile, then goes through readStateFile or updateStateFile. Updates that share one
// FileLocks object must not lose each other's changes, while plain reads take no lock and rely on
// each write appearing as a whole.
class StateFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path() + "/state/" + name; }
  void writeRaw(const std::string& name, const std::string& bytes) {
    // A raw write may be the first access in a test, before anything has made the state directory.
    std::filesystem::create_directories(dir_.path() + "/state");
    test::writeFile(path(name), bytes);
  }

  test::TempDir dir_;
  // Must be declared after dir_, whose path it uses. Members are destroyed in reverse order, so
  // the setting ends before the directory object does.
  test::ScopedEnv env_{"TAVIX_DIRECTORY", dir_.path()};
};

TEST_F(StateFileTest, MissingFileGivesEmptyMapWithItsLineAndCreatesNothing) {
  test::ConsoleCapture console;
  EXPECT_TRUE(readStateFile("chat-Hero.state").empty());
  EXPECT_EQ(console.lines(), std::vector<std::string>{"State file chat-Hero.state does not already exist."});
  EXPECT_FALSE(std::filesystem::exists(path("chat-Hero.state")));
}

TEST_F(StateFileTest, AwkwardValuesSurviveWriteAndRead) {
  // Each byte from 128 to 255 occurs once. Together they are not valid UTF-8, so the file has to
  // carry bytes and not decoded text.
  std::string highBytes;
  for (int b = 128; b < 256; ++b) highBytes += static_cast<char>(b);
  const StateFileMap map = {{"quote", "say \"hi\""},
                            {"backslash", "a\\b\\"},
                            {"lines", "one\ntwo\r\n"},
                            {"high", highBytes},
                            {"empty", ""},
                            {"name with \"quote\" \xe9", "v"}};
  writeStateFile("chat-Hero.state", map);
  EXPECT_EQ(readStateFile("chat-Hero.state"), map);
  // Printed form with sorted names, then one line break.
  const std::string text = test::readFile(path("chat-Hero.state"));
  EXPECT_EQ(text.substr(0, 10), "fromList [");
  EXPECT_EQ(text.back(), '\n');
  // The first line break found is the last byte of the file, which shows that the breaks inside
  // the value "lines" were written as escapes.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

TEST_F(StateFileTest, EmptyMapIsWrittenAsEmptyList) {
  writeStateFile("chat-Hero.state", {});
  EXPECT_EQ(test::readFile(path("chat-Hero.state")), "fromList []\n");
  EXPECT_TRUE(readStateFile("chat-Hero.state").empty());
}

TEST_F(StateFileTest, WhichContentsRead) {
  const StateFileMap ab = {{"a", "1"}, {"b", "two"}};
  struct Case {
    std::string content;
    bool reads;
  };
  // White space before the map is accepted, but after it there may be at most one line break: a
  // second one or a space makes the read fail. An empty file is a failure too, unlike a missing
  // one.
  const std::vector<Case> cases = {
      {R"(fromList [("a","1"),("b","two")])", true},
      {"fromList [(\"a\",\"1\"),(\"b\",\"two\")]\n", true},
      {"  \n\tfromList [(\"a\",\"1\"),(\"b\",\"two\")]\n", true},
      {R"(fromList [("b","two"),("a","0"),("a","1")])", true},  // any order, the last of a name wins
      {"fromList [(\"a\",\"1\"),(\"b\",\"two\")]\n\n", false},
      {"fromList [(\"a\",\"1\"),(\"b\",\"two\")] ", false},
      {"fromList [(\"a\",1)]\n", false},
      {"", false},
      {"garbage", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeRaw("chat-Hero.state", c.content);
    if (c.reads) {
      EXPECT_EQ(readStateFile("chat-Hero.state"), ab);
    } else {
      EXPECT_THROW(readStateFile("chat-Hero.state"), TavixException);
      // A failed read leaves the content as it was, so it can still be repaired by hand.
      EXPECT_EQ(test::readFile(path("chat-Hero.state")), c.content);
    }
  }
}

TEST_F(StateFileTest, HandEditedFileIsWrittenBackSortedOnce) {
  // The names are out of order and "a" occurs twice. The later value wins, so the update writes a
  // as "new".
  writeRaw("chat-Hero.state", R"(fromList [("z","1"),("a","old"),("a","new")])");
  FileLocks locks;
  updateStateFile(locks, "chat-Hero.state", [](StateFileMap& map) { map["m"] = "2"; });
  EXPECT_EQ(test::readFile(path("chat-Hero.state")), "fromList [(\"a\",\"new\"),(\"m\",\"2\"),(\"z\",\"1\")]\n");
}

TEST_F(StateFileTest, UnreadableFileIsNotOverwrittenByAnUpdate) {
  writeRaw("chat-Hero.state", "not a map");
  FileLocks locks;
  // Shows that the change function is not called when the file cannot be read.
  bool changed = false;
  EXPECT_THROW(updateStateFile(locks, "chat-Hero.state", [&](StateFileMap&) { changed = true; }), TavixException);
  EXPECT_FALSE(changed);
  EXPECT_EQ(test::readFile(path("chat-Hero.state")), "not a map");
}

TEST_F(StateFileTest, DirectoryInPlaceOfTheFileIsRaised) {
  // The path exists but is no regular file. Treating it as missing would hide the trouble behind
  // an empty map.
  std::filesystem::create_directories(path("chat-Hero.state"));
  test::ConsoleCapture console;
  EXPECT_THROW(readStateFile("chat-Hero.state"), std::system_error);
  EXPECT_EQ(console.joined().find("does not already exist"), std::string::npos);
}

TEST_F(StateFileTest, ChatFileNamePassesTheSharedNameCheck) {
  EXPECT_EQ(chatStateFileName("Hero of Time"), "chat-Hero of Time.state");
  // The last text is given its length of 3, since without it the string would end at the zero byte
  // and be the valid name "a".
  for (std::string bad : {std::string(""), std::string("a/b"), std::string("a\\b"), std::string(".."),
                          std::string("."), std::string("a\nb"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(chatStateFileName(bad), TavixException);
  }
}

// An update reads, changes and writes the file. If the lock did not cover all three steps, two
// threads could start from the same map and one name would be lost. With 8 threads of 20 updates,
// 160 names must remain.
TEST_F(StateFileTest, OverlappingUpdatesOfOneFileAllSurvive) {
  constexpr int kThreads = 8;
  constexpr int kUpdates = 20;
  FileLocks locks;
  test::ConsoleCapture console;  // keeps the write progress lines off the test output
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kUpdates; ++i) {
        updateStateFile(locks, "chat-Hero.state",
                        [&](StateFileMap& map) { map[std::to_string(t) + "-" + std::to_string(i)] = "x"; });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(readStateFile("chat-Hero.state").size(), static_cast<std::size_t>(kThreads * kUpdates));
}

// A chat script reads the file without taking its lock while another one writes it: the reader sees
// the whole old map or the whole new one, never a file cut short.
TEST_F(StateFileTest, AReaderNeverSeesAPartlyWrittenFile) {
  StateFileMap start;
  // 300 values of 100 bytes make a file of more than 30000 bytes, which gives a reader a real
  // chance to meet a write in progress.
  for (int i = 0; i < 300; ++i) start["name " + std::to_string(i)] = std::string(100, 'v');
  writeStateFile("chat-Hero.state", start);
  FileLocks locks;
  test::ConsoleCapture console;  // keeps the write progress lines off the test output
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i)
      updateStateFile(locks, "chat-Hero.state", [i](StateFileMap& map) { map["count"] = std::to_string(i); });
    writing = false;
  });
  int reads = 0;
  int partial = 0;
  // The second condition forces at least one read, even if the writer is done before the loop
  // begins.
  while (writing || reads == 0) {
    ++reads;
    try {
      // The writer adds one name and removes none, so fewer than 300 names means part of the file
      // was missing. A cut that breaks the printed form shows up as an exception instead.
      if (readStateFile("chat-Hero.state").size() < start.size()) ++partial;
    } catch (const std::exception&) {
      ++partial;
    }
  }
  writer.join();
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
  EXPECT_EQ(readStateFile("chat-Hero.state").at("count"), "199");
}

}  // namespace
}  // namespace tavix::state
