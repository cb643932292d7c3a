// The directory watch on a real directory: which happenings it reports, and that it keeps saying so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/directory_watch.hpp"
#include "support/temp_dir.hpp"

namespace tavix::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

// Each case starts from a new directory holding "stamp" and "kept", with a watch on "stamp" and
// "second". "kept" exists but is not watched, and "second" is watched but does not exist yet, so
// both sides of the name filter are covered.
TEST(DirectoryWatch, ReportsWhatHappensToItsEntriesAndToTheDirectory) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& outside)> act;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&, const std::string&) {}, true},
      {"another entry written, made and removed",
       [](const std::string& dir, const std::string&) {
         // These happenings touch the watched directory but none of the watched names, so the
         // watch must let them pass.
         writeFile(dir + "/other", "x");
         writeFile(dir + "/kept", "y");
         fs::create_directory(dir + "/sub");
         fs::remove(dir + "/other");
       },
       true},
      {"a watched entry rewritten", [](const std::string& dir, const std::string&) { writeFile(dir + "/stamp", "new"); },
       false},
      {"a watched entry made", [](const std::string& dir, const std::string&) { writeFile(dir + "/second", "s"); },
       false},
      {"a watched entry removed", [](const std::string& dir, const std::string&) { fs::remove(dir + "/stamp"); },
       false},
      {"another entry renamed over a watched one",
       [](const std::string& dir, const std::string&) { fs::rename(dir + "/kept", dir + "/stamp"); }, false},
      {"a watched entry renamed away",
       [](const std::string& dir, const std::string&) { fs::rename(dir + "/stamp", dir + "/gone"); }, false},
      {"a watched entry's time set back",
       [](const std::string& dir, const std::string&) {
         // The new time is older than the one before, so a check that looked just for newer times
         // would miss this change.
         fs::last_write_time(dir + "/stamp", fs::last_write_time(dir + "/stamp") - std::chrono::hours(1));
       },
       false},
      {"a watched entry's permissions changed",
       [](const std::string& dir, const std::string&) { ::chmod((dir + "/stamp").c_str(), 0600); }, false},
      {"the directory removed", [](const std::string& dir, const std::string&) { fs::remove_all(dir); }, false},
      {"the directory renamed",
       [](const std::string& dir, const std::string& outside) { fs::rename(dir, outside + "/moved"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The watched directory is a child of the temporary one, so a case can remove it or move it to
    // a sibling name. The move stays within one parent, where a rename does not have to cross file
    // systems.
    TempDir root;
    const std::string dir = root.file("watched");
    fs::create_directory(dir);
    // Both entries are written before the watch starts; otherwise making "stamp" could itself
    // count as a change.
    writeFile(dir + "/stamp", "old");
    writeFile(dir + "/kept", "k");
    DirectoryWatch watch(dir, {"stamp", "second"});
    ASSERT_TRUE(watch.working());
    // Establishes that the watch is still quiet, so a false answer below comes from the action.
    EXPECT_TRUE(watch.unchanged());
    c.act(dir, root.path());
    EXPECT_EQ(watch.unchanged(), c.unchanged);
    // What it has seen, it keeps saying, even after the directory is quiet again.
    EXPECT_EQ(watch.unchanged(), c.unchanged);
  }
}

TEST(DirectoryWatch, AWatchOverAMissingDirectoryDoesNotWork) {
  TempDir root;
  writeFile(root.file("plain"), "a file, not a directory");
  // One path does not exist and the other is an ordinary file; neither can be watched as a
  // directory.
  for (const std::string& path : {root.file("missing"), root.file("plain")}) {
    SCOPED_TRACE(path);
    DirectoryWatch watch(path, {"stamp"});
    EXPECT_FALSE(watch.working());
    // A watch that does not work must not report "unchanged", so a caller that asks only this
    // question treats the state as changed.
    EXPECT_FALSE(watch.unchanged());
  }
}

}  // namespace
}  // namespace tavix::platform
