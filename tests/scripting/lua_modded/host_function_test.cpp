// The upper half of the binding: host functions as callable userdata, typed argument decoding, the
// argument-error texts, failures as Lua errors, release of handles and misuse through the metatable.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/util_types.hpp"
#include "scripting/lua_modded/lua_modded.hpp"

namespace tavix::scripting::lua_modded {
namespace {

class HostFunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handlesBefore_ = liveHostFunctionCount();
    state_ = newLuaState();
    L = state_.get();
    luaL_openlibs(L);
    registerImportedFunction(L, "concat2", std::function<std::string(std::string, std::string)>(
                                               [](std::string a, std::string b) { return a + "|" + b; }));
    registerImportedFunction(L, "nothing", std::function<Unit()>([] { return Unit{}; }));
    registerImportedFunction(L, "fails", std::function<Unit(std::string)>([](std::string m) -> Unit {
                               throw LuaError(m);
                             }));
    registerImportedFunction(L, "add", std::function<std::int32_t(std::int32_t, std::int32_t)>(
                                           [](std::int32_t a, std::int32_t b) { return a + b; }));
  }
  void TearDown() override {
    state_.reset();
    EXPECT_EQ(liveHostFunctionCount(), handlesBefore_);
  }

  // Runs the chunk; its results as Lua's tostring shows them, or "ERR:" and the error text.
  std::vector<std::string> run(const std::string& code) {
    std::vector<std::string> out;
    int base = lua_gettop(L);
    if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
      out.push_back(std::string("ERR:") + lua_tostring(L, -1));
    } else {
      lua_getglobal(L, "tostring");
      for (int i = base + 1; i <= lua_gettop(L) - 1; ++i) {
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        out.push_back(lua_tostring(L, -1));
        lua_pop(L, 1);
      }
    }
    lua_settop(L, base);
    return out;
  }

  LuaStatePtr state_;
  lua_State* L = nullptr;
  std::int64_t handlesBefore_ = 0;
};

using Lines = std::vector<std::string>;

TEST_F(HostFunctionTest, ArgumentDecodingAndErrorTexts) {
  struct Case {
    std::string code;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"return concat2('a', 'b')", {"a|b"}},
      {"return concat2(1, 'b')", {"1|b"}},
      {"return concat2('a', 'b', 'extra', {})", {"a|b"}},
      {"return concat2('a')", {"ERR:bad argument #2 to '?' (string expected, got no value)"}},
      {"return concat2({}, 'b')", {"ERR:bad argument #1 to '?' (string expected, got table)"}},
      {"return concat2('a', nil)", {"ERR:bad argument #2 to '?' (string expected, got nil)"}},
      {"return add(2.5, '3')", {"5"}},
      {"return add(1, true)", {"ERR:bad argument #2 to '?' (number expected, got boolean)"}},
      {"return select('#', nothing())", {"1"}},
      {"return nothing()", {"nil"}},
      {"return type(concat2)", {"userdata"}},
      {"return pcall(concat2, 'x', 'y')", {"true", "x|y"}},
      {"return pcall(fails, 'boom')", {"false", "Lua error: boom"}},
      {"local t = {f = concat2}; return t:f('z')", {"ERR:bad argument #1 to '?' (string expected, got table)"}},
      {"return getmetatable(concat2) == getmetatable(add)", {"true"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.code), c.expected) << c.code;
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(HostFunctionTest, AFailureLeavesTheStateUsable) {
  EXPECT_EQ(run("fails('x')"), Lines{"ERR:Lua error: x"});
  EXPECT_EQ(run("return concat2('still', 'works')"), Lines{"still|works"});
}

TEST_F(HostFunctionTest, HandlesAreReleasedByCollectionAndByClose) {
  std::int64_t registered = liveHostFunctionCount();
  for (int i = 0; i < 50; ++i) pushImportedFunction(L, [](lua_State*) { return 0; });
  EXPECT_EQ(liveHostFunctionCount(), registered + 50);
  lua_settop(L, 0);
  run("collectgarbage()");
  EXPECT_EQ(liveHostFunctionCount(), registered);
  run("kept = {}; for i = 1, 10 do kept[i] = concat2 end");  // same values, no new handles
  EXPECT_EQ(liveHostFunctionCount(), registered);
  state_.reset();
  EXPECT_EQ(liveHostFunctionCount(), handlesBefore_);
}

TEST_F(HostFunctionTest, MisuseThroughTheMetatableFailsWithALuaError) {
  const std::vector<std::string> misuse = {
      "return getmetatable(concat2).__call(io.stdout, 'a', 'b')",
      "return getmetatable(concat2).__call(newproxy(true), 'a', 'b')",
      "return getmetatable(concat2).__call({}, 'a', 'b')",
      "return getmetatable(concat2).__call()",
  };
  for (const std::string& code : misuse) {
    EXPECT_EQ(run(code), Lines{"ERR:host function called through a value that is not a host function"}) << code;
  }
  // A foreign value given to __gc is left alone.
  EXPECT_EQ(run("getmetatable(concat2).__gc(io.stdout); return io.stdout ~= nil"), Lines{"true"});
  std::int64_t before = liveHostFunctionCount();
  EXPECT_EQ(run("local f = concat2; getmetatable(f).__gc(f); getmetatable(f).__gc(f); return pcall(f, 'a', 'b')"),
            (Lines{"false", "host function called after its release"}));
  EXPECT_EQ(liveHostFunctionCount(), before - 1);
  EXPECT_EQ(run("return add(1, 2)"), Lines{"3"});
}

TEST_F(HostFunctionTest, ACallKeepsItsFunctionAliveWhenTheValueIsCollectedMeanwhile) {
  // The host function drops the only reference to its own value and forces a full collection.
  pushImportedFunction(L, [](lua_State* state) {
    lua_pushnil(state);
    lua_setglobal(state, "selfref");
    lua_gc(state, LUA_GCCOLLECT, 0);
    lua_pushstring(state, "still here");
    return 1;
  });
  lua_setglobal(L, "selfref");
  EXPECT_EQ(run("return selfref()"), Lines{"still here"});
}

}  // namespace
}  // namespace tavix::scripting::lua_modded
