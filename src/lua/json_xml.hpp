// JSON values and XML elements as Lua tables: pushJsonValue and lua_to_jsvalue (both directions),
// pushXmlElement (one way), setTableFields, the value implementations module lua adds (unbounded
// integer, JSON value, XML element), and the raw host functions json_to_table, table_to_json and
// simplexmldata_to_table. Uses the binding, qel/util/json and pugixml.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "qel/util_types.hpp"
#include "scripting/lua_modded/lua_modded.hpp"

namespace tavix::lua {

// Nesting depth that a conversion between Lua tables and JSON or XML may reach; a deeper value (or a
// table that contains itself) fails with a Lua error. Each level is one recursion of C++ frames, at
// most about 240 bytes of C stack (a Lua table written as JSON text; measured), 1.1 KiB under
// AddressSanitizer: at the limit 0.5 MiB, or 2.2 MiB under the sanitizer, of the 8 MiB that a thread
// gets. Each level also holds two slots of the Lua stack, which lua_checkstack checks at every level;
// a host function's frame may hold 8000, so the limit stays under that too.
inline constexpr int kMaxConversionDepth = 2000;

// Pushes one Lua value for the JSON value: null → nil (a hole inside a table), numbers as the nearest
// double, strings as host texts, arrays at keys 1.., objects by member name in member order.
void pushJsonValue(lua_State* L, const Json& value);

// Converts the value on top of the stack and pops it. Raises LuaError "Unhandled type for
// lua_to_jsvalue: <tag>" for values without a JSON form and "JSON object keys must be strings, got
// type: <tag>" for a table with a non-string key that is not an array; whole numbers become integers.
Json lua_to_jsvalue(lua_State* L);

// Pushes the table {name = qualified name, text = own character data, children = {elements...}}.
void pushXmlElement(lua_State* L, const pugi::xml_node& element);

// Sets each pair into the table on top of the stack, keys and values pushed with K's and V's
// implementations. Stack unchanged.
template <class K, class V>
void setTableFields(lua_State* L, const std::vector<std::pair<K, V>>& pairs) {
  for (const auto& [key, value] : pairs) {
    scripting::lua_modded::StackValue<K>::push(L, key);
    scripting::lua_modded::StackValue<V>::push(L, value);
    lua_settable(L, -3);
  }
}

// Raw host functions (read their own arguments, push and return their result count).
int json_to_table(lua_State* L);          // 1: JSON text → one Lua value
int table_to_json(lua_State* L);          // the value on top → JSON text
int simplexmldata_to_table(lua_State* L);  // 1: XML text → the root element's table

}  // namespace tavix::lua

namespace tavix::scripting::lua_modded {

// An integer of unbounded size (held in 64 bits): pushed cut to its low 32 bits in two's complement;
// read with toInteger's rounding, widened with its sign.
template <>
struct StackValue<std::int64_t> {
  static void push(lua_State* L, std::int64_t value) {
    lua_pushinteger(L, static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value))));
  }
  static std::optional<std::int64_t> read(lua_State* L, int index) {
    if (lua_isnumber(L, index) == 0) return std::nullopt;
    return toInteger(L, index);
  }
  static LuaTypeTag expectedLuaType() { return LuaTypeTag::TNUMBER; }
};

// JSON values go only from the host to scripts.
template <>
struct StackValue<Json> {
  static void push(lua_State* L, const Json& value) { tavix::lua::pushJsonValue(L, value); }
  static std::optional<Json> read(lua_State*, int) { throw LuaError("ERROR: Attempting to peek a jsvalue from Lua"); }
  static LuaTypeTag expectedLuaType() { return LuaTypeTag::TTABLE; }
};

template <>
struct StackValue<pugi::xml_node> {
  static void push(lua_State* L, const pugi::xml_node& value) { tavix::lua::pushXmlElement(L, value); }
  static std::optional<pugi::xml_node> read(lua_State*, int) {
    throw LuaError("ERROR: Attempting to peek an Element from Lua");
  }
  static LuaTypeTag expectedLuaType() { return LuaTypeTag::TTABLE; }
};

}  // namespace tavix::scripting::lua_modded
