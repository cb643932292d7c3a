// The Lua 5.1 binding: the owned state handle, value type tags, the StackValue conversions between
// host values and the Lua stack, and host functions as callable userdata (typed ones registered with
// registerImportedFunction). Uses the C++ build of Lua 5.1, in which a Lua error is a C++ exception
// that unwinds C++ frames with their destructors; host code never catches it (no catch (...)).
//
// Only the operations that convert something have wrappers here; everything else is the C API itself.
// Texts: the process code page on this platform is the locale's UTF-8, and host texts are already held
// as UTF-8/bytes, so pushing a host text passes its bytes unchanged (an embedded NUL included); reading
// maps each byte to the character of the same code. Only ASCII is guaranteed to mean the same on both
// sides; page and chat bodies always cross as raw bytes.
#pragma once

#include <lua.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tavix::scripting::lua_modded {

// ---------------------------------------------------------------------------------------------
// State handle

struct LuaStateCloser {
  void operator()(lua_State* L) const;  // lua_close: runs every pending __gc
};
// Owns one interpreter state; the state is closed when the handle goes.
using LuaStatePtr = std::unique_ptr<lua_State, LuaStateCloser>;

// luaL_newstate with the default allocator and panic function; throws std::bad_alloc when the
// interpreter cannot make a state.
LuaStatePtr newLuaState();
// States made by newLuaState and not yet closed, in the whole process (for leak checks).
std::int64_t liveLuaStateCount();

// ---------------------------------------------------------------------------------------------
// Type tags, in declaration (and comparison) order; T_ENUMERROR stands for any unknown code.

enum class LuaTypeTag {
  TNONE,
  TNIL,
  TBOOLEAN,
  TLIGHTUSERDATA,
  TNUMBER,
  TSTRING,
  TTABLE,
  TFUNCTION,
  TUSERDATA,
  TTHREAD,
  T_ENUMERROR,
};
LuaTypeTag luaTypeTagFromCode(int code);
int luaTypeCode(LuaTypeTag tag);  // T_ENUMERROR gives -2
// The tag's name ("TSTRING"): its text form in messages and printed values.
std::string_view printedName(LuaTypeTag tag);

// ---------------------------------------------------------------------------------------------
// Failures of the text reads: the interpreter's "user error" kind, distinct from TavixException.

class UserError : public std::exception {
 public:
  explicit UserError(std::string message);
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return display_.c_str(); }  // "user error (<message>)"

 private:
  std::string message_;
  std::string display_;
};

// ---------------------------------------------------------------------------------------------
// Operations with conversions of their own. Stack positions as in the C API.

LuaTypeTag luaType(lua_State* L, int index);
// The interpreter's name of the tag's type ("no value" for TNONE); pass only real tags.
std::string luaTypename(lua_State* L, LuaTypeTag tag);
// A string or number at the position as text up to its first NUL byte (a number is converted in
// place); throws UserError "bad argument #1 to 'tostring' (string expected)" for other values.
std::string tostring(lua_State* L, int index);
// As tostring, but all bytes (NULs included); UserError "bad argument #1 to 'tobytestring' ...".
std::string tobytestring(lua_State* L, int index);
// The number (or numeric string) at the position rounded to the nearest integer, halves to even,
// reduced modulo 2^32 to a signed 32-bit value; 0 for values that are not numbers.
std::int32_t toInteger(lua_State* L, int index);
// Pushes a host text (see the note on texts above). Pushes one string.
void pushHostText(lua_State* L, std::string_view text);
// Pushes the bytes as they are. Pushes one string.
void pushRawBytes(lua_State* L, std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// StackValue: how a host type crosses the stack. push pushes exactly one value; read never fails
// and never changes the stack (apart from the interpreter's in-place number-to-string conversion),
// absent when the slot holds another kind; expectedLuaType names the type in argument errors.

struct Unit {};
// A byte string: pushed and read as raw bytes.
struct RawBytes {
  std::string bytes;
};

template <class T>
struct StackValue;

template <>
struct StackValue<Unit> {
  static void push(lua_State* L, Unit) { lua_pushnil(L); }
  static std::optional<Unit> read(lua_State* L, int index);  // present only for nil, not for none
  static LuaTypeTag expectedLuaType() { return LuaTypeTag::TNIL; }
};

template <>
struct StackValue<bool> {
  static void push(lua_State* L, bool value) { lua_pushboolean(L, value ? 1 : 0); }
  static std::optional<bool> read(lua_State* L, int index);
  static LuaTypeTag expectedLuaType() { return LuaTypeTag::TBOOLEAN; }
};

// The host integer (also the interpreter's integer of the original 32-bit design).
template <>
struct StackValue<std::int32_t> {
  static void push(lua_State* L, std::int32_t value) { lua_pushinteger(L, value); }
  static std::optional<std::int32_t> read(lua_State* L, int index);  // toInteger's rounding
  static LuaTypeTag expectedLuaType() { return LuaTypeTag::TNUMBER; }
};

// The host floating number (the same type as the interpreter's number).
template <>
struct StackValue<double> {
  static void push(lua_State* L, double value) { lua_pushnumber(L, value); }
  static std::optional<double> read(lua_State* L, int index);
  static LuaTypeTag expectedLuaType() { return LuaTypeTag::TNUMBER; }
};

// Text: pushed with pushHostText; read as all bytes of a string or number, one character per byte.
template <>
struct StackValue<std::string> {
  static void push(lua_State* L, const std::string& value) { pushHostText(L, value); }
  static std::optional<std::string> read(lua_State* L, int index);
  static LuaTypeTag expectedLuaType() { return LuaTypeTag::TSTRING; }
};

template <>
struct StackValue<RawBytes> {
  static void push(lua_State* L, const RawBytes& value) { pushRawBytes(L, value.bytes); }
  static std::optional<RawBytes> read(lua_State* L, int index);
  static LuaTypeTag expectedLuaType() { return LuaTypeTag::TSTRING; }
};

// The address of a full or light userdata block.
template <>
struct StackValue<void*> {
  static void push(lua_State* L, void* value) { lua_pushlightuserdata(L, value); }
  static std::optional<void*> read(lua_State* L, int index);
  static LuaTypeTag expectedLuaType() { return LuaTypeTag::TUSERDATA; }
};

template <>
struct StackValue<lua_CFunction> {
  static void push(lua_State* L, lua_CFunction value) { lua_pushcfunction(L, value); }
  static std::optional<lua_CFunction> read(lua_State* L, int index);
  static LuaTypeTag expectedLuaType() { return LuaTypeTag::TFUNCTION; }
};

// ---------------------------------------------------------------------------------------------
// Host functions as Lua values

// A raw host function: reads its arguments from positions 1.., pushes its results and returns their
// count; a negative count means "raise the value on top of the stack". It never raises a Lua error
// itself and lets no exception out (the wrappers of this module and of module lua make sure of it).
using RawHostFunction = std::function<int(lua_State*)>;

// Pushes one new callable userdata holding f, with the state's shared metatable ("__call" and "__gc").
// Pushes one value.
void pushImportedFunction(lua_State* L, RawHostFunction f);

// The entries the metatable reaches. hsmethod__call runs the host function of the userdata at
// position 1 with the call's arguments moved down to positions 1..n. A value that is not one of our
// userdata, or one whose handle was released, gives an error value and -1 instead (never a crash).
int hsmethod__call(lua_State* L);
// Releases the handle of the userdata at the top (once; later calls and foreign values do nothing).
int hsmethod__gc(lua_State* L);
// Host-function handles alive in the whole process (for leak checks).
std::int64_t liveHostFunctionCount();

// Leaves "bad argument #<position> to '?' (<message>)" on top of the stack (composed by the
// interpreter's luaL_argerror inside lua_cpcall) and returns -1. Pushes one string.
int reportArgumentError(lua_State* L, int position, const std::string& message);

namespace detail {

template <class R, class... Args>
struct Import;

// Result case: every argument decoded; run the function and push its one result.
template <class R>
struct Import<R> {
  template <class Fn, class... Got>
  static int call(lua_State* L, int, const Fn& f, Got&&... got) {
    if constexpr (std::is_void_v<R>) {
      f(std::forward<Got>(got)...);
      lua_pushnil(L);
    } else {
      StackValue<std::decay_t<R>>::push(L, f(std::forward<Got>(got)...));
    }
    return 1;
  }
};

// Argument case: decode the argument at position k, or report it; strictly left to right.
template <class R, class A, class... Rest>
struct Import<R, A, Rest...> {
  template <class Fn, class... Got>
  static int call(lua_State* L, int k, const Fn& f, Got&&... got) {
    using V = std::decay_t<A>;
    std::optional<V> value = StackValue<V>::read(L, k);
    if (!value) {
      return reportArgumentError(
          L, k, luaTypename(L, StackValue<V>::expectedLuaType()) + " expected, got " + luaTypename(L, luaType(L, k)));
    }
    return Import<R, Rest...>::call(L, k + 1, f, std::forward<Got>(got)..., std::move(*value));
  }
};

}  // namespace detail

// Decodes the arguments from position 1 on, runs f, pushes its result (nil for void) and returns 1;
// an argument error or a failure (its display text pushed) returns -1.
template <class R, class... Args>
int callFromLua(lua_State* L, const std::function<R(Args...)>& f) {
  try {
    return detail::Import<R, Args...>::call(L, 1, f);
  } catch (const std::exception& e) {
    pushHostText(L, e.what());
    return -1;
  }
}

// Sets the global `name` to a host-function value that runs the typed function f. Stack unchanged.
template <class R, class... Args>
void registerImportedFunction(lua_State* L, const std::string& name, std::function<R(Args...)> f) {
  pushImportedFunction(L, [f = std::move(f)](lua_State* state) { return callFromLua(state, f); });
  lua_setfield(L, LUA_GLOBALSINDEX, name.c_str());
}

}  // namespace tavix::scripting::lua_modded

// The metatable's "__call": runs hsmethod__call and raises its error value when the count is
// negative. The one place that raises a Lua error for host code; it holds no local with a destructor.
extern "C" int hsmethod__call_or_error(lua_State* L);
