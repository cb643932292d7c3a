// The outcome of interpreter calls: set-up that runs out of memory ends as an error instead of the
// interpreter's panic (which ends the process), and the console lines and error pairs of the phases
// that the script tests do not reach.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "lua/call_outcome.hpp"
#include "lua/lua_state.hpp"
#include "lua_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tavix::lua {
namespace {

using scripting::lua_modded::liveHostFunctionCount;
using test::ConsoleCapture;
using test::LuaTestContext;

// An allocator that refuses to grow past a budget of bytes in use.
struct Budget {
  std::size_t used = 0;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
};

void* budgetedAlloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* budget = static_cast<Budget*>(ud);
  if (nsize == 0) {
    std::free(ptr);
    budget->used -= osize;
    return nullptr;
  }
  if (nsize > osize && budget->used + (nsize - osize) > budget->limit) return nullptr;
  void* grown = std::realloc(ptr, nsize);
  if (grown != nullptr) budget->used = budget->used - osize + nsize;
  return grown;
}

struct CloseState {
  void operator()(lua_State* L) const { lua_close(L); }
};

TEST(ProtectedSetup, AStateThatRunsOutOfMemoryWhileOpeningItsLibrariesAndHostFunctionsFailsWithAnError) {
  LuaTestContext context;
  const std::int64_t handlesBefore = liveHostFunctionCount();
  for (ScriptMode mode : {ScriptMode::WHENEVER, ScriptMode::PROCESS, ScriptMode::PRINTER, ScriptMode::AUTOMATE,
                          ScriptMode::INTERCEPT}) {
    SCOPED_TRACE(std::string(scriptModeName(mode)));
    int failures = 0;
    bool opened = false;
    // Every budget from nothing spare upward, until the whole set-up fits.
    for (std::size_t spare = 0; !opened && spare < (1u << 20); spare += 96) {
      Budget budget;
      std::unique_ptr<lua_State, CloseState> state(lua_newstate(budgetedAlloc, &budget));
      ASSERT_NE(state, nullptr);
      budget.limit = budget.used + spare;
      lua_State* L = state.get();
      const int status = openMainState(L, mode, context.ref);
      if (status == 0) {
        opened = true;
        EXPECT_EQ(lua_gettop(L), 0);
        continue;
      }
      ++failures;
      ASSERT_EQ(status, LUA_ERRMEM);
      ASSERT_EQ(lua_gettop(L), 1);
      EXPECT_STREQ(lua_tostring(L, -1), "not enough memory");
    }
    EXPECT_TRUE(opened);
    EXPECT_GT(failures, 10);
  }
  // Host functions whose registration failed half-way were released with their states.
  EXPECT_EQ(liveHostFunctionCount(), handlesBefore);
}

// A state with the error handler at position 1 and the error value "boom" at position 2, as a failed
// protected call with that handler leaves it.
std::unique_ptr<lua_State, CloseState> failedCallState() {
  std::unique_ptr<lua_State, CloseState> state(luaL_newstate());
  lua_State* L = state.get();
  luaL_openlibs(L);
  installErrorHandler(L);
  luaL_loadstring(L, "error('boom', 0)");
  EXPECT_EQ(lua_pcall(L, 0, LUA_MULTRET, 1), LUA_ERRRUN);
  return state;
}

struct PhaseCase {
  LuaCallPhase phase;
  std::vector<std::string> lines;  // "<traceback>" stands for the handler's traceback
  std::string message;
  bool hasTraceback;
};

TEST(CallFailure, EachPhasePrintsItsLinesAndGivesItsErrorPair) {
  const std::vector<PhaseCase> cases = {
      {LuaCallPhase::MainSetup,
       {"luasetup error!", "luasetup error, top = 2", "luasetup error: boom"},
       "error 2 setting up state (scripts/x.lua):\nboom",
       false},
      {LuaCallPhase::DatafileSetup,
       {"luadatafilesetup error!", "luadatafilesetup error, top = 2", "luadatafilesetup error: boom"},
       "boom",
       false},
      {LuaCallPhase::ParseLogSetup,
       {"lualogsetup error!", "lualogsetup error, top = 2", "lualogsetup error: boom"},
       "boom",
       false},
      {LuaCallPhase::ParseLogRun,
       {"lualog error!", "lualog error, top = 2", "lualog error: boom", "traceback: <traceback>"},
       "boom",
       true},
      {LuaCallPhase::TimedCall, {}, "boom", false},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(c.message + " / " + (c.lines.empty() ? "" : c.lines[0]));
    auto state = failedCallState();
    lua_State* L = state.get();
    lua_getfield(L, LUA_GLOBALSINDEX, "tavix_debug_traceback");
    const std::string traceback = lua_tostring(L, -1);
    lua_pop(L, 1);
    ASSERT_NE(traceback.find("stack traceback:"), std::string::npos);
    ConsoleCapture console;
    std::optional<ErrorPair> failure = callFailure(L, LUA_ERRRUN, c.phase, "scripts/x.lua");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, c.message);
    EXPECT_EQ(failure->traceback, c.hasTraceback ? traceback : "");
    std::vector<std::string> expected = c.lines;
    for (std::string& line : expected) {
      if (line == "traceback: <traceback>") line = "traceback: " + traceback;
    }
    EXPECT_EQ(console.lines(), expected);
  }
}

TEST(CallFailure, StatusZeroIsNoFailureAndPrintsNothing) {
  auto state = failedCallState();
  ConsoleCapture console;
  for (LuaCallPhase phase : {LuaCallPhase::MainSetup, LuaCallPhase::MainRun, LuaCallPhase::DatafileRun}) {
    EXPECT_FALSE(callFailure(state.get(), 0, phase, "scripts/x.lua"));
  }
  EXPECT_EQ(lua_gettop(state.get()), 2);
  EXPECT_TRUE(console.lines().empty());
}

}  // namespace
}  // namespace tavix::lua
