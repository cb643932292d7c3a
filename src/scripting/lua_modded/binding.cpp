/*
 * Implements the parts of the Lua binding that need no templates: opening and closing interpreter
 * states, translating type codes to tags and back, and moving values across the stack. An atomic
 * process-wide counter follows each state from creation to close. Typed reads test the slot first
 * and return an empty optional on a mismatch, while the plain text reads throw UserError instead.
 * Integer reads all go through one rounding step, so a direct call and a typed argument give the
 * same result.
 */
#include <atomic>
#include <cmath>
#include <new>

#include "scripting/lua_modded/lua_modded.hpp"

namespace tavix::scripting::lua_modded {

namespace {

std::atomic<std::int64_t> liveStates{0};

// Round half to even, then reduce modulo 2^32 into the signed 32-bit range. Not-finite values give 0.
std::int32_t roundAndReduce(double number) {
  // Converting NaN or an infinity to an integer type is undefined in C++, so these leave before
  // the casts below.
  if (!std::isfinite(number)) return 0;
  double rounded = std::nearbyint(number);  // default rounding mode: to nearest, ties to even
  constexpr double kTwo32 = 4294967296.0;
  // fmod keeps the sign of its first operand, so a negative remainder is shifted up by 2^32 before
  // the unsigned cast. For example, -1 becomes 4294967295 and ends as -1, 2147483648 ends as
  // -2147483648, and 4294967297 ends as 1.
  double reduced = std::fmod(rounded, kTwo32);  // exact
  if (reduced < 0) reduced += kTwo32;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(reduced));
}

}  // namespace

void LuaStateCloser::operator()(lua_State* L) const {
  if (L == nullptr) return;
  // Closing comes before the decrement, so finalizers run by lua_close still see this state
  // counted.
  lua_close(L);
  liveStates.fetch_sub(1);
}

LuaStatePtr newLuaState() {
  lua_State* L = luaL_newstate();
  if (L == nullptr) throw std::bad_alloc();
  liveStates.fetch_add(1);
  return LuaStatePtr(L);
}

std::int64_t liveLuaStateCount() { return liveStates.load(); }

LuaTypeTag luaTypeTagFromCode(int code) {
  switch (code) {
    case LUA_TNONE: return LuaTypeTag::TNONE;
    case LUA_TNIL: return LuaTypeTag::TNIL;
    case LUA_TBOOLEAN: return LuaTypeTag::TBOOLEAN;
    case LUA_TLIGHTUSERDATA: return LuaTypeTag::TLIGHTUSERDATA;
    case LUA_TNUMBER: return LuaTypeTag::TNUMBER;
    case LUA_TSTRING: return LuaTypeTag::TSTRING;
    case LUA_TTABLE: return LuaTypeTag::TTABLE;
    case LUA_TFUNCTION: return LuaTypeTag::TFUNCTION;
    case LUA_TUSERDATA: return LuaTypeTag::TUSERDATA;
    case LUA_TTHREAD: return LuaTypeTag::TTHREAD;
    default: return LuaTypeTag::T_ENUMERROR;
  }
}

int luaTypeCode(LuaTypeTag tag) {
  switch (tag) {
    case LuaTypeTag::TNONE: return LUA_TNONE;
    case LuaTypeTag::TNIL: return LUA_TNIL;
    case LuaTypeTag::TBOOLEAN: return LUA_TBOOLEAN;
    case LuaTypeTag::TLIGHTUSERDATA: return LUA_TLIGHTUSERDATA;
    case LuaTypeTag::TNUMBER: return LUA_TNUMBER;
    case LuaTypeTag::TSTRING: return LUA_TSTRING;
    case LuaTypeTag::TTABLE: return LUA_TTABLE;
    case LuaTypeTag::TFUNCTION: return LUA_TFUNCTION;
    case LuaTypeTag::TUSERDATA: return LUA_TUSERDATA;
    case LuaTypeTag::TTHREAD: return LUA_TTHREAD;
    // This value lies below LUA_TNONE, which is -1, so luaTypename can tell it from every real
    // type code.
    case LuaTypeTag::T_ENUMERROR: return -2;
  }
  return -2;
}

std::string_view printedName(LuaTypeTag tag) {
  switch (tag) {
    case LuaTypeTag::TNONE: return "TNONE";
    case LuaTypeTag::TNIL: return "TNIL";
    case LuaTypeTag::TBOOLEAN: return "TBOOLEAN";
    case LuaTypeTag::TLIGHTUSERDATA: return "TLIGHTUSERDATA";
    case LuaTypeTag::TNUMBER: return "TNUMBER";
    case LuaTypeTag::TSTRING: return "TSTRING";
    case LuaTypeTag::TTABLE: return "TTABLE";
    case LuaTypeTag::TFUNCTION: return "TFUNCTION";
    case LuaTypeTag::TUSERDATA: return "TUSERDATA";
    case LuaTypeTag::TTHREAD: return "TTHREAD";
    case LuaTypeTag::T_ENUMERROR: return "T_ENUMERROR";
  }
  return "T_ENUMERROR";
}

// Members are initialized in declaration order, message_ before display_. The display text must
// therefore read message_, since the parameter has already been moved from.
UserError::UserError(std::string message) : message_(std::move(message)), display_("user error (" + message_ + ")") {}

LuaTypeTag luaType(lua_State* L, int index) { return luaTypeTagFromCode(lua_type(L, index)); }

std::string luaTypename(lua_State* L, LuaTypeTag tag) {
  int code = luaTypeCode(tag);
  // lua_typename uses the code as an index into its name table, so -2 must not reach it.
  if (code < LUA_TNONE) return "?";  // not a type the interpreter names
  return lua_typename(L, code);
}

std::string tostring(lua_State* L, int index) {
  // lua_isstring also accepts numbers, so 12 passes here and reads as "12", while nil, booleans
  // and empty positions throw.
  if (lua_isstring(L, index) == 0) throw UserError("bad argument #1 to 'tostring' (string expected)");
  const char* s = lua_tolstring(L, index, nullptr);
  return std::string(s);  // up to the first NUL byte
}

std::string tobytestring(lua_State* L, int index) {
  if (lua_isstring(L, index) == 0) throw UserError("bad argument #1 to 'tobytestring' (string expected)");
  std::size_t length = 0;
  const char* s = lua_tolstring(L, index, &length);
  return std::string(s, length);
}

// lua_tonumber gives 0 for a value it can't convert, so a caller who must tell that from a real 0
// has to test lua_isnumber first, as the typed read does.
std::int32_t toInteger(lua_State* L, int index) { return roundAndReduce(lua_tonumber(L, index)); }

void pushHostText(lua_State* L, std::string_view text) { lua_pushlstring(L, text.data(), text.size()); }

void pushRawBytes(lua_State* L, std::string_view bytes) { lua_pushlstring(L, bytes.data(), bytes.size()); }

std::optional<Unit> StackValue<Unit>::read(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TNIL) return Unit{};
  return std::nullopt;
}

std::optional<bool> StackValue<bool>::read(lua_State* L, int index) {
  // The type is tested first because lua_toboolean accepts any value: without the test, nil would
  // read as false and the number 0 as true.
  if (lua_type(L, index) == LUA_TBOOLEAN) return lua_toboolean(L, index) != 0;
  return std::nullopt;
}

std::optional<std::int32_t> StackValue<std::int32_t>::read(lua_State* L, int index) {
  // Numeric strings pass this test too, so "2.5" reads as 2 and "3.5" as 4.
  if (lua_isnumber(L, index) == 0) return std::nullopt;
  return toInteger(L, index);
}

std::optional<double> StackValue<double>::read(lua_State* L, int index) {
  if (lua_isnumber(L, index) == 0) return std::nullopt;
  return lua_tonumber(L, index);
}

std::optional<std::string> StackValue<std::string>::read(lua_State* L, int index) {
  if (lua_isstring(L, index) == 0) return std::nullopt;
  std::size_t length = 0;
  const char* s = lua_tolstring(L, index, &length);
  return std::string(s, length);
}

std::optional<RawBytes> StackValue<RawBytes>::read(lua_State* L, int index) {
  if (lua_isstring(L, index) == 0) return std::nullopt;
  return RawBytes{tobytestring(L, index)};
}

std::optional<void*> StackValue<void*>::read(lua_State* L, int index) {
  // Light userdata may hold a null address, which comes back as a present null pointer, distinct
  // from the empty optional for other kinds.
  if (lua_isuserdata(L, index) == 0) return std::nullopt;
  return lua_touserdata(L, index);
}

std::optional<lua_CFunction> StackValue<lua_CFunction>::read(lua_State* L, int index) {
  // Functions written in Lua fail this test. For a C closure only the function pointer is
  // returned, without its upvalues.
  if (lua_iscfunction(L, index) == 0) return std::nullopt;
  return lua_tocfunction(L, index);
}

}  // namespace tavix::scripting::lua_modded
