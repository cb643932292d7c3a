// The text log file: lines appended after what is there, and a line the system refuses reported with
// the file and the reason.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "qel/util/append_file.hpp"
#include "support/temp_dir.hpp"

namespace tavix {
namespace {

TEST(AppendFile, LinesGoAfterWhatIsThereAndARefusedLineNamesTheFileAndTheReason) {
  test::TempDir dir;
  const std::string path = dir.file("log.txt");
  {
    AppendFile file(path);
    file.appendLine("one");
    file.appendLine("");
  }
  AppendFile(path).appendLine("two");
  EXPECT_EQ(test::readFile(path), "one\n\ntwo\n");

  AppendFile full("/dev/full");
  try {
    full.appendLine("lost");
    ADD_FAILURE() << "a refused line went unreported";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOSPC);
    EXPECT_EQ(std::string(error.what()), "cannot write /dev/full: No space left on device");
  }
}

}  // namespace
}  // namespace tavix
