#include "lua/json_xml.hpp"

#include <cmath>
#include <string>

#include "lua/host_call.hpp"
#include "qel/util/json.hpp"

namespace tavix::lua {

using scripting::lua_modded::luaType;
using scripting::lua_modded::LuaTypeTag;
using scripting::lua_modded::printedName;
using scripting::lua_modded::pushHostText;
using scripting::lua_modded::tostring;

namespace {

// One more table level: within the depth limit, and with room on the Lua stack for the table, a key
// and a value.
void enterNestedTable(lua_State* L, int depth, const char* what) {
  if (depth >= kMaxConversionDepth) {
    throw LuaError(std::string(what) + " nested deeper than " + std::to_string(kMaxConversionDepth) + " levels");
  }
  if (lua_checkstack(L, 3) == 0) throw LuaError(std::string(what) + " conversion: Lua stack exhausted");
}

void pushJson(lua_State* L, const Json& value, int depth) {
  switch (value.type()) {
    case Json::value_t::boolean:
      lua_pushboolean(L, value.get<bool>() ? 1 : 0);
      return;
    case Json::value_t::number_integer:
      lua_pushnumber(L, static_cast<double>(value.get<std::int64_t>()));
      return;
    case Json::value_t::number_unsigned:
      lua_pushnumber(L, static_cast<double>(value.get<std::uint64_t>()));
      return;
    case Json::value_t::number_float:
      lua_pushnumber(L, value.get<double>());
      return;
    case Json::value_t::string:
      pushHostText(L, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      enterNestedTable(L, depth, "JSON");
      lua_newtable(L);
      std::int32_t index = 1;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        lua_pushinteger(L, index++);
        pushJson(L, element, depth + 1);
        lua_settable(L, -3);
      }
      return;
    }
    case Json::value_t::object:
      enterNestedTable(L, depth, "JSON");
      lua_newtable(L);
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        pushHostText(L, key);
        pushJson(L, member, depth + 1);
        lua_settable(L, -3);
      }
      return;
    default:  // null (and nlohmann's binary and discarded kinds, which no reader makes)
      lua_pushnil(L);
      return;
  }
}

// A Lua number as JSON: whole numbers as integers (written without fraction or exponent).
Json numberJson(double number) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  if (std::isfinite(number) && number == std::floor(number)) {
    if (number >= -kTwo63 && number < kTwo63) return Json(static_cast<std::int64_t>(number));
    if (number >= 0 && number < kTwo64) return Json(static_cast<std::uint64_t>(number));
  }
  return Json(number);
}

Json toJson(lua_State* L, int depth);

Json tableToJson(lua_State* L, int depth) {
  enterNestedTable(L, depth, "Lua table");
  lua_pushinteger(L, 1);
  lua_gettable(L, -2);
  bool firstIsNil = lua_isnoneornil(L, -1);
  lua_pop(L, 1);
  bool isArray = !firstIsNil;
  if (firstIsNil) {
    lua_pushnil(L);
    if (lua_next(L, -2) != 0) {
      lua_pop(L, 2);
    } else {
      isArray = true;  // the empty table
    }
  }
  if (isArray) {
    Json array = Json::array();
    for (lua_Integer i = 1;; ++i) {
      lua_pushinteger(L, i);
      lua_gettable(L, -2);
      if (lua_isnoneornil(L, -1)) {
        lua_pop(L, 1);
        break;
      }
      array.push_back(toJson(L, depth + 1));
    }
    return array;
  }
  Json object = Json::object();
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {
    LuaTypeTag keyType = luaType(L, -2);
    if (keyType != LuaTypeTag::TSTRING) {
      throw LuaError("JSON object keys must be strings, got type: " + std::string(printedName(keyType)));
    }
    std::string key = tostring(L, -2);
    object[key] = toJson(L, depth + 1);  // pops the value, leaves the key for lua_next
  }
  return object;
}

Json toJson(lua_State* L, int depth) {
  // An empty frame has no value on top (index -1 would reach below the frame).
  LuaTypeTag type = lua_gettop(L) < 1 ? LuaTypeTag::TNONE : luaType(L, -1);
  Json out;
  switch (type) {
    case LuaTypeTag::TNIL:
      out = nullptr;
      break;
    case LuaTypeTag::TBOOLEAN:
      out = lua_toboolean(L, -1) != 0;
      break;
    case LuaTypeTag::TNUMBER:
      out = numberJson(lua_tonumber(L, -1));
      break;
    case LuaTypeTag::TSTRING:
      out = tostring(L, -1);
      break;
    case LuaTypeTag::TTABLE:
      out = tableToJson(L, depth);
      break;
    default:
      throw LuaError("Unhandled type for lua_to_jsvalue: " + std::string(printedName(type)));
  }
  lua_pop(L, 1);
  return out;
}

// Holds two stack slots a level (the element's table and its children table), like the JSON
// conversions, so that the three reach the same depth.
void pushXml(lua_State* L, const pugi::xml_node& element, int depth) {
  enterNestedTable(L, depth, "XML");
  lua_newtable(L);
  pushHostText(L, "name");
  pushHostText(L, element.name());  // the qualified name: prefix, ":" and local name
  lua_settable(L, -3);
  std::string text;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  pushHostText(L, "text");
  pushHostText(L, text);
  lua_settable(L, -3);
  lua_newtable(L);
  int index = 1;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    pushXml(L, child, depth + 1);
    lua_rawseti(L, -2, index++);  // a new table has no metamethods: the same as lua_settable
  }
  pushHostText(L, "children");
  lua_insert(L, -2);
  lua_settable(L, -3);
}

}  // namespace

void pushJsonValue(lua_State* L, const Json& value) { pushJson(L, value, 0); }

Json lua_to_jsvalue(lua_State* L) { return toJson(L, 0); }

void pushXmlElement(lua_State* L, const pugi::xml_node& element) { pushXml(L, element, 0); }

int json_to_table(lua_State* L) {
  std::string text = readArgument<std::string>(L, 1);
  Json value;
  try {
    value = qel::util::parseJson(text);
  } catch (const Json::parse_error& e) {
    throw LuaError(std::string("text does not decode as JSON: ") + e.what());
  }
  pushJsonValue(L, value);
  return 1;
}

int table_to_json(lua_State* L) {
  Json value = lua_to_jsvalue(L);
  pushHostText(L, qel::util::dumpJson(value));
  return 1;
}

int simplexmldata_to_table(lua_State* L) {
  std::string text = readArgument<std::string>(L, 1);
  pugi::xml_document document;
  // Character data made of white space alone is part of an element's text. The parse reads no
  // DOCTYPE, so no entity of a document type is ever expanded.
  pugi::xml_parse_result parsed =
      document.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) {
    throw LuaError(std::string("text does not parse as an XML document: ") + parsed.description() + " at offset " +
                   std::to_string(parsed.offset));
  }
  pugi::xml_node root = document.document_element();
  if (!root) throw LuaError("text does not parse as an XML document: no element");
  pushXmlElement(L, root);
  return 1;
}

}  // namespace tavix::lua
