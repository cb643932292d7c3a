// The lower half of the binding: type tags and the StackValue reading rules.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/util/printed_value.hpp"
#include "scripting/lua_modded/lua_modded.hpp"

namespace tavix::scripting::lua_modded {
namespace {

// Leaves the values the chunk returns on the stack; fails the test when it does not run.
void pushChunkResults(lua_State* L, const std::string& code) {
  ASSERT_EQ(luaL_loadstring(L, code.c_str()), 0) << code;
  ASSERT_EQ(lua_pcall(L, 0, LUA_MULTRET, 0), 0) << lua_tostring(L, -1);
}

struct IntegerCase {
  std::string expression;
  std::optional<std::int32_t> expected;
};

class IntegerReadTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerReadTest, RoundsHalfToEvenAndReducesTo32Bits) {
  LuaStatePtr state = newLuaState();
  lua_State* L = state.get();
  pushChunkResults(L, "return " + GetParam().expression);
  EXPECT_EQ(StackValue<std::int32_t>::read(L, 1), GetParam().expected);
  EXPECT_EQ(lua_gettop(L), 1);
  if (GetParam().expected) {
    EXPECT_EQ(toInteger(L, 1), *GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, IntegerReadTest,
                         ::testing::Values(IntegerCase{"2.5", 2}, IntegerCase{"3.5", 4}, IntegerCase{"-1.5", -2},
                                           IntegerCase{"-2.5", -2}, IntegerCase{"'7'", 7}, IntegerCase{"' 12 '", 12},
                                           IntegerCase{"4294967297", 1}, IntegerCase{"2147483648", -2147483647 - 1},
                                           IntegerCase{"-4294967295", 1}, IntegerCase{"{}", std::nullopt},
                                           IntegerCase{"nil", std::nullopt}, IntegerCase{"true", std::nullopt},
                                           IntegerCase{"'x7'", std::nullopt}));

TEST(TextRead, TheThreeReadsOfAStringWithANul) {
  LuaStatePtr state = newLuaState();
  lua_State* L = state.get();
  pushChunkResults(L, "return 'a\\0b'");
  EXPECT_EQ(StackValue<std::string>::read(L, 1), std::string("a\0b", 3));
  EXPECT_EQ(tostring(L, 1), "a");
  EXPECT_EQ(tobytestring(L, 1), std::string("a\0b", 3));
  EXPECT_EQ(StackValue<RawBytes>::read(L, 1)->bytes, std::string("a\0b", 3));
}

TEST(TextRead, ANumberIsConvertedInPlace) {
  LuaStatePtr state = newLuaState();
  lua_State* L = state.get();
  lua_pushnumber(L, 12);
  EXPECT_EQ(StackValue<std::string>::read(L, 1), "12");
  EXPECT_EQ(lua_type(L, 1), LUA_TSTRING);
}

TEST(TextRead, OtherValuesAreAbsentWhileTostringFailsWithTheUserError) {
  LuaStatePtr state = newLuaState();
  lua_State* L = state.get();
  pushChunkResults(L, "return 1, 2, {}, true");
  EXPECT_EQ(StackValue<std::string>::read(L, 3), std::nullopt);
  EXPECT_EQ(StackValue<std::string>::read(L, 4), std::nullopt);
  for (auto read : {&tostring, &tobytestring}) {
    try {
      read(L, 3);
      FAIL() << "no failure";
    } catch (const UserError& e) {
      EXPECT_EQ(e.message().find("bad argument #1 to 'to"), 0u) << e.message();
      EXPECT_EQ(std::string(e.what()), "user error (" + e.message() + ")");
    }
  }
  try {
    tostring(L, 3);
  } catch (const UserError& e) {
    EXPECT_EQ(e.message(), "bad argument #1 to 'tostring' (string expected)");
  }
}

TEST(UnitAndBooleanRead, AbsentNeverMeansFalseOrNil) {
  LuaStatePtr state = newLuaState();
  lua_State* L = state.get();
  pushChunkResults(L, "return nil, 0, false, true");
  EXPECT_TRUE(StackValue<Unit>::read(L, 1).has_value());
  EXPECT_FALSE(StackValue<Unit>::read(L, 5).has_value());  // none: past the top
  EXPECT_FALSE(StackValue<bool>::read(L, 1).has_value());
  EXPECT_FALSE(StackValue<bool>::read(L, 2).has_value());
  EXPECT_EQ(StackValue<bool>::read(L, 3), false);
  EXPECT_EQ(StackValue<bool>::read(L, 4), true);
  EXPECT_TRUE(lua_isnoneornil(L, 5));
  EXPECT_TRUE(lua_isnoneornil(L, 1));
  EXPECT_FALSE(lua_isnoneornil(L, 3));
}

TEST(LuaTypeTag, CodesNamesAndOrder) {
  LuaStatePtr state = newLuaState();
  lua_State* L = state.get();
  const std::vector<std::pair<LuaTypeTag, int>> codes = {
      {LuaTypeTag::TNONE, -1},    {LuaTypeTag::TNIL, 0},      {LuaTypeTag::TBOOLEAN, 1},
      {LuaTypeTag::TLIGHTUSERDATA, 2}, {LuaTypeTag::TNUMBER, 3}, {LuaTypeTag::TSTRING, 4},
      {LuaTypeTag::TTABLE, 5},    {LuaTypeTag::TFUNCTION, 6}, {LuaTypeTag::TUSERDATA, 7},
      {LuaTypeTag::TTHREAD, 8},
  };
  for (auto [tag, code] : codes) {
    EXPECT_EQ(luaTypeCode(tag), code);
    EXPECT_EQ(luaTypeTagFromCode(code), tag);
  }
  EXPECT_EQ(luaTypeTagFromCode(9), LuaTypeTag::T_ENUMERROR);
  EXPECT_EQ(luaTypeTagFromCode(-2), LuaTypeTag::T_ENUMERROR);
  EXPECT_EQ(luaTypeCode(LuaTypeTag::T_ENUMERROR), -2);
  EXPECT_LT(LuaTypeTag::TNONE, LuaTypeTag::TNIL);
  EXPECT_LT(LuaTypeTag::TTHREAD, LuaTypeTag::T_ENUMERROR);
  EXPECT_EQ(qel::util::showValue(std::make_pair(LuaTypeTag::TSTRING, LuaTypeTag::TNUMBER)), "(TSTRING,TNUMBER)");
  EXPECT_EQ(qel::util::showValue(LuaTypeTag::T_ENUMERROR), "T_ENUMERROR");
  EXPECT_EQ(luaTypename(L, LuaTypeTag::TNONE), "no value");
  EXPECT_EQ(luaTypename(L, LuaTypeTag::TLIGHTUSERDATA), "userdata");
  pushChunkResults(L, "return nil, 1, 's', {}, function() end");
  EXPECT_EQ(luaType(L, 1), LuaTypeTag::TNIL);
  EXPECT_EQ(luaType(L, 2), LuaTypeTag::TNUMBER);
  EXPECT_EQ(luaType(L, 3), LuaTypeTag::TSTRING);
  EXPECT_EQ(luaType(L, 4), LuaTypeTag::TTABLE);
  EXPECT_EQ(luaType(L, 5), LuaTypeTag::TFUNCTION);
  EXPECT_EQ(luaType(L, 6), LuaTypeTag::TNONE);
}

TEST(RawBytes, EveryByteValueSurvivesAPushAndARead) {
  LuaStatePtr state = newLuaState();
  lua_State* L = state.get();
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  StackValue<RawBytes>::push(L, RawBytes{bytes});
  pushHostText(L, bytes);
  EXPECT_EQ(StackValue<RawBytes>::read(L, 1)->bytes, bytes);
  EXPECT_EQ(StackValue<std::string>::read(L, 2), bytes);
}

TEST(StateHandle, ClosingCountsDown) {
  std::int64_t before = liveLuaStateCount();
  {
    LuaStatePtr a = newLuaState();
    LuaStatePtr b = newLuaState();
    EXPECT_EQ(liveLuaStateCount(), before + 2);
  }
  EXPECT_EQ(liveLuaStateCount(), before);
}

}  // namespace
}  // namespace tavix::scripting::lua_modded
