// JSON and XML as Lua tables: both JSON directions, the XML element tables, the error texts, the
// nesting limit and the value implementations module lua adds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lua/host_call.hpp"
#include "lua/json_xml.hpp"
#include "support/temp_dir.hpp"

namespace tavix::lua {
namespace {

using scripting::lua_modded::LuaStatePtr;
using scripting::lua_modded::newLuaState;
using scripting::lua_modded::StackValue;

class JsonXmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    luaL_openlibs(L);
    for (auto [name, f] : {std::pair{"json_to_table", &json_to_table}, std::pair{"table_to_json", &table_to_json},
                           std::pair{"simplexmldata_to_table", &simplexmldata_to_table}}) {
      pushRawFunction(L, f, name);
      lua_setfield(L, LUA_GLOBALSINDEX, name);
    }
    // Shows a converted value: scalars with tostring, tables with their keys sorted.
    run("function show(v) if type(v) ~= 'table' then return tostring(v) end "
        "local keys = {} for k in pairs(v) do keys[#keys + 1] = k end "
        "table.sort(keys, function(a, b) return tostring(a) < tostring(b) end) "
        "local out = {} for _, k in ipairs(keys) do out[#out + 1] = tostring(k) .. '=' .. show(v[k]) end "
        "return '{' .. table.concat(out, ',') .. '}' end");
  }

  // The chunk's one result as text, or "ERR:" and the error.
  std::string run(const std::string& code) {
    std::string out;
    if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
      out = std::string("ERR:") + lua_tostring(L, -1);
    } else if (lua_isstring(L, -1) != 0) {
      out = lua_tostring(L, -1);
    }
    lua_settop(L, 0);
    return out;
  }

  LuaStatePtr state_ = newLuaState();
  lua_State* L = state_.get();
  test::ConsoleCapture console_;  // the guard's console lines stay out of the test output
};

TEST_F(JsonXmlTest, TableToJson) {
  const std::string keyError = "ERR:Tavix host exception in table_to_json: Lua error: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "[]"},
      {"{1, 2, x = 3}", "[1,2]"},
      {"{1, 2, nil, 4}", "[1,2]"},
      {"{x = 1}", "{\"x\":1}"},
      {"{x = {y = {1, 'two', true, false}}}", "{\"x\":{\"y\":[1,\"two\",true,false]}}"},
      {"0.5", "0.5"},
      {"3", "3"},
      {"-2^53", "-9007199254740992"},
      {"0.1", "0.1"},
      {"'caf\\233'", "\"caf\xc3\xa9\""},  // a byte that is not UTF-8 never fails the write
      {"'a\"b\\n'", "\"a\\\"b\\n\""},
      {"{[2] = 'x'}", keyError + "JSON object keys must be strings, got type: TNUMBER"},
      {"print", keyError + "Unhandled type for lua_to_jsvalue: TFUNCTION"},
      {"{f = print}", keyError + "Unhandled type for lua_to_jsvalue: TFUNCTION"},
  };
  for (const auto& [lua, json] : cases) EXPECT_EQ(run("return table_to_json(" + lua + ")"), json) << lua;
  EXPECT_EQ(run("return table_to_json()"), keyError + "Unhandled type for lua_to_jsvalue: TNONE");
  EXPECT_EQ(run("return table_to_json({1}, {a = 1})"), "{\"a\":1}");  // the last argument
}

TEST_F(JsonXmlTest, JsonToTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1, \"s\", true]", "{1=1,2=s,3=true}"},
      {"{\"a\": null}", "{}"},
      {"[1, null, 3]", "{1=1,3=3}"},
      {"42", "42"},
      {"2.5e1", "25"},
      {"\"text\"", "text"},
      {"{\"b\": {\"c\": [[]]}, \"a\": false}", "{a=false,b={c={1={}}}}"},
      {"\"caf\xe9\"", "caf\xc3\xa9"},
  };
  for (const auto& [json, shown] : cases) {
    EXPECT_EQ(run("return show(json_to_table([==[" + json + "]==]))"), shown) << json;
  }
  EXPECT_EQ(run("local t = json_to_table('{\"z\":1,\"y\":2,\"x\":3}'); return table_to_json(t):len()"), "19");
  std::string bad = run("return json_to_table('{\"a\":')");
  EXPECT_EQ(bad.rfind("ERR:Tavix host exception in json_to_table: Lua error: text does not decode as JSON: ", 0), 0u)
      << bad;
  EXPECT_EQ(run("return json_to_table(nil)"), "ERR:Tavix host exception in json_to_table: Lua error: Wrong paramater 1");
  EXPECT_EQ(run("return json_to_table({})"), "ERR:Tavix host exception in json_to_table: Lua error: Wrong paramater 1");
}

TEST_F(JsonXmlTest, ObjectMembersKeepTheirOrderThroughTheHost) {
  Json value = Json::parse("{\"z\":1,\"a\":2,\"m\":3}");
  pushJsonValue(L, value);
  lua_setfield(L, LUA_GLOBALSINDEX, "t");
  EXPECT_EQ(run("return show(t)"), "{a=2,m=3,z=1}");
  lua_getfield(L, LUA_GLOBALSINDEX, "t");
  Json back = lua_to_jsvalue(L);
  EXPECT_EQ(lua_gettop(L), 0);
  ASSERT_EQ(back.size(), 3u);  // member order follows the interpreter's traversal
  for (const auto& [key, member] : value.items()) EXPECT_EQ(back[key], member) << key;
  lua_pushnumber(L, 1e15 + 0.25);
  EXPECT_EQ(Json::parse(lua_to_jsvalue(L).dump()).get<double>(), 1e15 + 0.25);
}

TEST_F(JsonXmlTest, SimpleXmlDataToTable) {
  EXPECT_EQ(run("return show(simplexmldata_to_table('<a x=\"1\">hi<b>there</b>!</a>'))"),
            "{children={1={children={},name=b,text=there}},name=a,text=hi!}");
  EXPECT_EQ(run("return simplexmldata_to_table('<ns:item xmlns:ns=\"u\"/>').name"), "ns:item");
  EXPECT_EQ(run("return simplexmldata_to_table('<a><![CDATA[x<y]]> &amp; z</a>').text"), "x<y & z");
  const std::string lead = "ERR:Tavix host exception in simplexmldata_to_table: Lua error: ";
  for (const char* text : {"", "just text", "<a><b></a>"}) {
    std::string out = run(std::string("return simplexmldata_to_table('") + text + "')");
    EXPECT_EQ(out.rfind(lead + "text does not parse as an XML document", 0), 0u) << out;
  }
  EXPECT_EQ(run("return simplexmldata_to_table()"), lead + "Wrong paramater 1");
  // No entity of a document type is expanded.
  EXPECT_EQ(run("return simplexmldata_to_table('<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>').text"),
            "&e;");
}

TEST_F(JsonXmlTest, DeepNestingFailsWithALuaErrorAtTheLimit) {
  auto nestedJson = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto nestedXml = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += "<e>";
      close += "</e>";
    }
    return open + close;
  };
  EXPECT_EQ(run("local t = json_to_table('" + nestedJson(kMaxConversionDepth) + "') return type(t)"), "table");
  EXPECT_EQ(run("local t = simplexmldata_to_table('" + nestedXml(kMaxConversionDepth) + "') return t.name"), "e");
  for (int depth : {kMaxConversionDepth + 1, 200, 100000}) {
    EXPECT_EQ(run("return json_to_table('" + nestedJson(depth) + "')"),
              "ERR:Tavix host exception in json_to_table: Lua error: JSON nested deeper than 100 levels");
    EXPECT_EQ(run("return simplexmldata_to_table('" + nestedXml(depth) + "')"),
              "ERR:Tavix host exception in simplexmldata_to_table: Lua error: XML nested deeper than 100 levels");
  }
  EXPECT_EQ(run("local t = {} for i = 1, 200 do t = {t} end return table_to_json(t)"),
            "ERR:Tavix host exception in table_to_json: Lua error: Lua table nested deeper than 100 levels");
  EXPECT_EQ(run("local t = {} t.self = t return table_to_json(t)"),
            "ERR:Tavix host exception in table_to_json: Lua error: Lua table nested deeper than 100 levels");
  EXPECT_EQ(run("return 'usable'"), "usable");
}

TEST_F(JsonXmlTest, ValueImplementationsOfModuleLua) {
  StackValue<std::int64_t>::push(L, 4294967297LL);
  StackValue<std::int64_t>::push(L, -1);
  EXPECT_EQ(lua_tonumber(L, 1), 1);
  EXPECT_EQ(lua_tonumber(L, 2), -1);
  lua_pushstring(L, "3.5");
  EXPECT_EQ(StackValue<std::int64_t>::read(L, 3), 4);
  EXPECT_THROW(StackValue<Json>::read(L, 1), TavixException);
  try {
    StackValue<pugi::xml_node>::read(L, 1);
  } catch (const TavixException& e) {
    EXPECT_EQ(std::string(e.what()), "Lua error: ERROR: Attempting to peek an Element from Lua");
  }
  lua_settop(L, 0);
  setTableFields(L, std::vector<std::pair<std::string, std::int64_t>>{});  // needs a table only when pairs exist
  lua_newtable(L);
  setTableFields(L, std::vector<std::pair<std::int64_t, std::string>>{{1, "a"}, {2, "b"}, {1, "c"}});
  lua_setfield(L, LUA_GLOBALSINDEX, "t");
  EXPECT_EQ(run("return show(t)"), "{1=c,2=b}");
}

}  // namespace
}  // namespace tavix::lua
