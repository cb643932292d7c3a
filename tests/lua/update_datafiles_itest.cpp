// The data-file updater's run: its own state, its three host functions, and its failures (F3: a
// failing script makes the run fail with InternalError).
#include <gtest/gtest.h>

#include <filesystem>

#include "lua/update_datafiles.hpp"
#include "lua_fixture.hpp"
#include "scripting/lua_modded/lua_modded.hpp"

namespace tavix::lua {
namespace {

using scripting::lua_modded::liveLuaStateCount;
using test::ConsoleCapture;
using test::LuaTestContext;

// Each test compares the count of live Lua states before and after itself, so a run that leaves
// its state open fails the test even when the script raised an error and the run ended in an
// exception.
class UpdateDatafiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lua's io.open creates a file but no directories, so the scripts that write
    // cache/data/out.txt need this directory beforehand.
    std::filesystem::create_directories(context.dir() + "/cache/data");
    statesBefore = liveLuaStateCount();
  }
  void TearDown() override { EXPECT_EQ(liveLuaStateCount(), statesBefore); }

  // The InternalError's message, or "" when the run succeeded.
  std::string runAndCatch() {
    // Just TavixException is caught. Another exception, such as the std::system_error of a missing
    // script, passes through to the test.
    try {
      runUpdateDatafilesScript();
    } catch (const TavixException& e) {
      EXPECT_EQ(e.kind(), TavixException::Kind::InternalError);
      return e.message();
    }
    return "";
  }

  LuaTestContext context;
  std::int64_t statesBefore = 0;
};

TEST_F(UpdateDatafiles, ASucceedingScriptWritesItsFilesAndPrintsNothing) {
  context.useFixture("datafiles_ok.lua", "scripts/update-datafiles.lua");
  ConsoleCapture console;
  EXPECT_EQ(runAndCatch(), "");
  EXPECT_EQ(test::readFile(context.dir() + "/cache/data/out.txt"), "{\"b\":[1,2,{\"a\":\"x\"}]} 1");
  EXPECT_TRUE(console.lines().empty());
  EXPECT_TRUE(context.timingLines().empty());
}

TEST_F(UpdateDatafiles, ARuntimeErrorPrintsFourLinesAndRaisesInternalError) {
  context.useFixture("datafiles_raises.lua", "scripts/update-datafiles.lua");
  ConsoleCapture console;
  std::string message = runAndCatch();
  EXPECT_EQ(message,
            "Tavix host exception in json_to_table: Lua error: text does not decode as JSON: "
            "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - "
            "invalid literal; last read: 'no'");
  auto lines = console.lines();
  // Five lines, although the test's name says four: the guard around json_to_table prints one of
  // its own first, then the run prints its four.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("ERROR: Lua error in json_to_table: ", 0), 0u);  // the guard's line
  EXPECT_EQ(lines[1], "luadatafile error!");
  EXPECT_EQ(lines[2], "luadatafile error, top = 2");
  EXPECT_EQ(lines[3], "luadatafile error: " + message);
  // rfind with position 0 matches at the start only, so this is a prefix check. The rest of the
  // traceback is left open.
  EXPECT_EQ(lines[4].rfind("traceback: \nstack traceback:", 0), 0u) << lines[4];
}

TEST_F(UpdateDatafiles, ASyntaxErrorPrintsTheLoadLinesThenFailsCallingTheMessage) {
  context.useFixture("datafiles_syntax.lua", "scripts/update-datafiles.lua");
  ConsoleCapture console;
  std::string message = runAndCatch();
  // A failed load leaves its message on the Lua stack where the compiled function would be, and
  // the run goes on to call that string. The exception therefore carries this call error, while
  // the syntax error itself appears just in the console lines.
  EXPECT_EQ(message, "attempt to call a string value");
  auto lines = console.lines();
  // Three load lines, then the same four as for a runtime error. The lines at 4 and 6 are not
  // compared.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "luadatafileload error!");
  EXPECT_EQ(lines[1], "luadatafileload error, top = 2");
  EXPECT_EQ(lines[2], "luadatafileload error: [string \"local = 1...\"]:1: '<name>' expected near '='");
  EXPECT_EQ(lines[3], "luadatafile error!");
  EXPECT_EQ(lines[5], "luadatafile error: attempt to call a string value");
}

TEST_F(UpdateDatafiles, HostFunctionsBehaveAsInTheMainStates) {
  // Each statement adds one line to out.txt. With two arguments table_to_json converts the last,
  // giving {"a":2}. A failing pcall returns false and the message, and select(2, ...) keeps the
  // message, so the host functions' errors end up in the file and the run still succeeds.
  context.writeScript("scripts/update-datafiles.lua",
                      "local out = {}\n"
                      "out[#out + 1] = table_to_json({1}, {a = 2})\n"
                      "out[#out + 1] = select(2, pcall(table_to_json))\n"
                      "out[#out + 1] = select(2, pcall(simplexmldata_to_table, ''))\n"
                      "out[#out + 1] = select(2, pcall(simplexmldata_to_table))\n"
                      "local f = assert(io.open('cache/data/out.txt', 'w')) f:write(table.concat(out, '\\n')) f:close()\n");
  ConsoleCapture console;
  EXPECT_EQ(runAndCatch(), "");
  EXPECT_EQ(test::readFile(context.dir() + "/cache/data/out.txt"),
            "{\"a\":2}\n"
            "Tavix host exception in table_to_json: Lua error: Unhandled type for lua_to_jsvalue: TNONE\n"
            "Tavix host exception in simplexmldata_to_table: Lua error: text does not parse as an XML document: "
            "No document element found at offset 0\n"
            "Tavix host exception in simplexmldata_to_table: Lua error: Wrong paramater 1");
}

TEST_F(UpdateDatafiles, AMissingScriptRaisesItsFileError) {
  // Called directly because runAndCatch handles another exception type. TearDown still checks that
  // no Lua state is left over.
  EXPECT_THROW(runUpdateDatafilesScript(), std::system_error);
}

}  // namespace
}  // namespace tavix::lua
