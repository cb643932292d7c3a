// Lua states: the per-session cache, one-off states, set-up errors with their console lines, the lock
// of a cached state, and that no state outlives its use.
#include <gtest/gtest.h>

#include "lua/lua_state.hpp"
#include "lua/runners.hpp"
#include "lua_fixture.hpp"
#include "scripting/lua_modded/lua_modded.hpp"
#include "support/deadline.hpp"

namespace tavix::lua {
namespace {

using scripting::lua_modded::liveLuaStateCount;
using test::anyLineContains;
using test::ConsoleCapture;
using test::LuaTestContext;

const Uri kPage = Uri::parse("/main.php");

std::string textOf(const TextOutcome& outcome) {
  if (auto* error = std::get_if<ErrorPair>(&outcome)) return "ERROR: " + error->message;
  return std::get<std::string>(outcome);
}

TEST(LuaStateCache, AChatStateIsReusedWhileTheCharacterStateIsNotLoaded) {
  LuaTestContext context(/*stateLoaded=*/false);
  context.useFixture("counter.lua", "scripts/chat.lua");
  for (const char* expected : {"1", "2", "3"}) {
    EXPECT_EQ(textOf(runChatScript(context.ref, kPage, kPage, "", {})), expected);
  }
  EXPECT_EQ(context.cachedStates(), 1u);
  EXPECT_FALSE(anyLineContains(context.timingLines(), "close lua"));
}

TEST(LuaStateCache, AProcessStateWithoutLoadedStateIsMadePerCallAndClosed) {
  std::int64_t statesBefore = liveLuaStateCount();
  LuaTestContext context(/*stateLoaded=*/false);
  context.useFixture("counter.lua", "scripts/process-page.lua");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(textOf(runProcessPageScript(context.ref, kPage, kPage, "", {})), "1");
  EXPECT_EQ(context.cachedStates(), 0u);
  EXPECT_EQ(liveLuaStateCount(), statesBefore);
  int closes = 0;
  for (const auto& line : context.timingLines()) {
    if (line.find("<] close lua (") != std::string::npos) ++closes;
  }
  EXPECT_EQ(closes, 2);
}

TEST(LuaStateCache, WithLoadedStateEveryKindIsCachedAndTheSamePathUnderTwoKindsHasTwoStates) {
  LuaTestContext context(/*stateLoaded=*/true);
  context.useFixture("counter.lua", "scripts/process-page.lua");
  EXPECT_EQ(textOf(runProcessPageScript(context.ref, kPage, kPage, "", {})), "1");
  EXPECT_EQ(textOf(runProcessPageScript(context.ref, kPage, kPage, "", {})), "2");
  RunOutcome other = runLuaScript(ScriptMode::PRINTER, "scripts/process-page.lua", context.ref,
                                  [](lua_State* L) { lua_newtable(L); });
  EXPECT_EQ(std::get<ScriptResults>(other), ScriptResults{"1"});
  EXPECT_EQ(context.cachedStates(), 2u);
  // The timing layers of a set-up: "setup lua instance" encloses "setup lua" and the loading code.
  auto lines = context.timingLines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_NE(lines[0].find(">] setup lua instance: scripts/process-page.lua|PROCESS"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(":>] setup lua: scripts/process-page.lua"), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find(":>] do lua loading code: scripts/process-page.lua"), std::string::npos) << lines[3];
  // Emptying the cache makes the loading code run again.
  context.ref.refOther.sessionData.luaStateCache.set({});
  EXPECT_EQ(textOf(runProcessPageScript(context.ref, kPage, kPage, "", {})), "1");
}

TEST(LuaStateCache, ASyntaxErrorPrintsThreeLinesAndIsNotCached) {
  LuaTestContext context;
  context.useFixture("syntax_error.lua", "scripts/printer.lua");
  ConsoleCapture console;
  TextOutcome outcome = runPrinterScript(context.ref, kPage, kPage, "", {});
  ASSERT_TRUE(std::holds_alternative<ErrorPair>(outcome));
  const ErrorPair& error = std::get<ErrorPair>(outcome);
  EXPECT_EQ(error.message.rfind("error 3 loading code (scripts/printer.lua):\n[string \"return function(input)...\"]:3:", 0),
            0u)
      << error.message;
  EXPECT_EQ(error.traceback, "");
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "luaload error!");
  EXPECT_EQ(lines[1], "luaload error, top = 2");
  EXPECT_EQ(lines[2], "luaload error: " + error.message.substr(error.message.find('\n') + 1));
  EXPECT_EQ(context.cachedStates(), 0u);
  // The next call reads the file anew.
  context.useFixture("pass_through.lua", "scripts/printer.lua");
  EXPECT_EQ(textOf(runPrinterScript(context.ref, kPage, kPage, "fixed", {})), "fixed");
}

TEST(LuaStateCache, ARaisingLoadingChunkPrintsFourLinesWithItsTraceback) {
  LuaTestContext context;
  context.useFixture("raising_loader.lua", "scripts/automate.lua");
  ConsoleCapture console;
  TextOutcome outcome = runAutomateScript(context.ref, kPage, kPage, "", {});
  ASSERT_TRUE(std::holds_alternative<ErrorPair>(outcome));
  const ErrorPair& error = std::get<ErrorPair>(outcome);
  const std::string text = "[string \"-- The loading code itself fails....\"]:2: boom in loading code";
  EXPECT_EQ(error.message, "error running loading code (scripts/automate.lua):\n" + text);
  EXPECT_NE(error.traceback.find("stack traceback:"), std::string::npos) << error.traceback;
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"lualoadcall error!", "lualoadcall error, top = 2",
                                                        "lualoadcall error: " + text, "traceback: " + error.traceback}));
  EXPECT_EQ(context.cachedStates(), 0u);
}

TEST(LuaStateCache, ALoadingChunkThatReturnsNothingStoresNil) {
  LuaTestContext context;
  context.useFixture("returns_nothing.lua", "scripts/printer.lua");
  ConsoleCapture console;
  for (int i = 0; i < 2; ++i) {
    TextOutcome outcome = runPrinterScript(context.ref, kPage, kPage, "", {});
    ASSERT_TRUE(std::holds_alternative<ErrorPair>(outcome));
    EXPECT_NE(std::get<ErrorPair>(outcome).message.find("attempt to call a nil value"), std::string::npos);
  }
  // The handler stayed at position 1: every failed run reports the same stack.
  EXPECT_FALSE(anyLineContains(console.lines(), "ERROR: Lua top is"));
  EXPECT_EQ(console.lines()[1], "lua-call error, top = 2");
}

TEST(LuaStateCache, AMissingScriptRaisesAndMakesNoState) {
  std::int64_t statesBefore = liveLuaStateCount();
  LuaTestContext context;
  ConsoleCapture console;
  EXPECT_THROW(runPrinterScript(context.ref, kPage, kPage, "", {}), std::system_error);
  EXPECT_EQ(liveLuaStateCount(), statesBefore);
  EXPECT_EQ(context.cachedStates(), 0u);
  EXPECT_TRUE(anyLineContains(console.lines(), "log:setup lua: scripts/printer.lua exception: "));
}

TEST(LuaStateCache, TwoThreadsOnOneCachedChatScriptNeverOverlap) {
  LuaTestContext context(/*stateLoaded=*/false);
  context.useFixture("slow_chat.lua", "scripts/chat.lua");
  ASSERT_EQ(textOf(runChatScript(context.ref, kPage, kPage, "warm", {})), "ok");
  auto a = test::startDetached([r = context.ref] { return textOf(runChatScript(r, kPage, kPage, "a", {})); });
  auto b = test::startDetached([r = context.ref] { return textOf(runChatScript(r, kPage, kPage, "b", {})); });
  EXPECT_EQ(a.await("chat script run a"), "ok");
  EXPECT_EQ(b.await("chat script run b"), "ok");
  EXPECT_EQ(context.cachedStates(), 1u);
  std::vector<std::string> marks;
  for (const auto& line : context.luaLogLines()) marks.push_back(line.substr(line.find("] ") + 2));
  ASSERT_EQ(marks.size(), 6u);
  for (std::size_t i = 0; i < marks.size(); i += 2) {
    ASSERT_EQ(marks[i].rfind("tavix_debug_print: start ", 0), 0u) << marks[i];
    EXPECT_EQ(marks[i + 1], "tavix_debug_print: end " + marks[i].substr(25));
  }
}

TEST(LuaStateCache, NoStateOutlivesTheEmptiedCache) {
  std::int64_t statesBefore = liveLuaStateCount();
  {
    LuaTestContext context;
    context.useFixture("counter.lua", "scripts/chat.lua");
    context.useFixture("counter.lua", "scripts/printer.lua");
    runChatScript(context.ref, kPage, kPage, "", {});
    runPrinterScript(context.ref, kPage, kPage, "", {});
    EXPECT_EQ(liveLuaStateCount(), statesBefore + 2);
  }
  EXPECT_EQ(liveLuaStateCount(), statesBefore);
}

}  // namespace
}  // namespace tavix::lua
