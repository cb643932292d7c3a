// JSON and XML as Lua tables: both JSON directions, the XML element tables, the error texts, the
// nesting limit and the Lua stack check, and the value implementations module lua adds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lua/host_call.hpp"
#include "lua/json_xml.hpp"
#include "qel/util/threads.hpp"
#include "support/deadline.hpp"
#include "support/temp_dir.hpp"

namespace tavix::lua {
namespace {

using scripting::lua_modded::LuaStatePtr;
using scripting::lua_modded::newLuaState;
using scripting::lua_modded::StackValue;

// A state with the three conversion functions and a function `show` that prints a converted value.
class ConversionState {
 public:
  ConversionState() {
    luaL_openlibs(L);
    for (auto [name, f] : {std::pair{"json_to_table", &json_to_table}, std::pair{"table_to_json", &table_to_json},
                           std::pair{"simplexmldata_to_table", &simplexmldata_to_table}}) {
      pushRawFunction(L, f, name);
      lua_setfield(L, LUA_GLOBALSINDEX, name);
    }
    // Scalars with tostring, tables with their keys sorted.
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

 private:
  LuaStatePtr state_ = newLuaState();

 public:
  lua_State* const L = state_.get();
};

class JsonXmlTest : public ::testing::Test {
 protected:
  std::string run(const std::string& code) { return conversions_.run(code); }

  ConversionState conversions_;
  lua_State* const L = conversions_.L;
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
  // An element's text is its own character data as the parser delivers it, white space included.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"<a><![CDATA[x<y]]> &amp; z</a>", "x<y & z"},
      {"<a>x<b/> <c/>y</a>", "x y"},
      {"<a> </a>", " "},
      {"<a>\n  <b>in b</b>\n</a>", "\n  \n"},
      {"<a>x<!-- note --> y<?pi z?></a>", "x y"},
      {"<a/>", ""},
  };
  for (const auto& [xml, text] : texts) {
    EXPECT_EQ(run("return '[' .. simplexmldata_to_table([==[" + xml + "]==]).text .. ']'"), "[" + text + "]") << xml;
  }
  EXPECT_EQ(run("return simplexmldata_to_table([==[<a>\n <b> </b>\n</a>]==]).children[1].text"), " ");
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

std::string nestedJsonArray(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nestedJsonObject(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}

std::string nestedXml(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "<e>";
    close += "</e>";
  }
  return open + close;
}

// Lua code that builds a table nested `depth` deep and writes it as JSON.
std::string nestedTableToJson(int depth, std::string_view wrap) {
  return "local t = {} for i = 2, " + std::to_string(depth) + " do t = " + std::string(wrap) +
         " end return #table_to_json(t)";
}

// Every direction at the depth limit and one level past it, run on a thread of the kind that runs
// scripts, whose C stack the deepest conversion must fit.
TEST(ConversionDepth, EveryConversionReachesTheLimitAndFailsWithALuaErrorPastIt) {
  const int limit = kMaxConversionDepth;
  ASSERT_GE(limit, 1000);
  const std::string lead = "ERR:" + std::string(kHostFailureLeadIn);
  const std::string deeper = " nested deeper than " + std::to_string(limit) + " levels";
  struct Case {
    std::string at;        // code converting a value `limit` deep
    std::string atResult;  // its result
    std::string past;      // the same one level deeper
    std::string error;
  };
  const std::vector<Case> cases = {
      {"return type(json_to_table('" + nestedJsonArray(limit) + "'))", "table",
       "return json_to_table('" + nestedJsonArray(limit + 1) + "')", lead + "json_to_table: Lua error: JSON" + deeper},
      {"return type(json_to_table('" + nestedJsonObject(limit) + "'))", "table",
       "return json_to_table('" + nestedJsonObject(limit + 1) + "')", lead + "json_to_table: Lua error: JSON" + deeper},
      {"return simplexmldata_to_table('" + nestedXml(limit) + "').children[1].name", "e",
       "return simplexmldata_to_table('" + nestedXml(limit + 1) + "')",
       lead + "simplexmldata_to_table: Lua error: XML" + deeper},
      {nestedTableToJson(limit, "{t}"), std::to_string(2 * limit), nestedTableToJson(limit + 1, "{t}"),
       lead + "table_to_json: Lua error: Lua table" + deeper},
      {nestedTableToJson(limit, "{a = t}"), std::to_string(6 * (limit - 1) + 2), nestedTableToJson(limit + 1, "{a = t}"),
       lead + "table_to_json: Lua error: Lua table" + deeper},
      // A table that holds itself is endlessly deep.
      {"return 'usable'", "usable", "local t = {} t.self = t return table_to_json(t)",
       lead + "table_to_json: Lua error: Lua table" + deeper},
  };
  test::ConsoleCapture console;  // the guard's console lines stay out of the test output
  Mailbox<std::vector<std::string>> results;
  qel::util::forkLabelled("test:deepconversion", [cases, results] {
    ConversionState state;
    std::vector<std::string> out;
    for (const Case& c : cases) {
      out.push_back(state.run(c.at));
      out.push_back(state.run(c.past));
    }
    out.push_back(state.run("return 'usable'"));
    results.tryPut(std::move(out));
  });
  const std::vector<std::string> out = test::awaitMailbox("the deep conversions", results, std::chrono::seconds(60));
  ASSERT_EQ(out.size(), 2 * cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(out[2 * i], cases[i].atResult) << cases[i].at.substr(0, 80);
    EXPECT_EQ(out[2 * i + 1], cases[i].error) << cases[i].past.substr(0, 80);
  }
  EXPECT_EQ(out.back(), "usable");
}

// A host function whose frame already holds nearly all the Lua stack a C function may have: the
// conversion stops with a Lua error where lua_checkstack refuses, long before the depth limit.
TEST_F(JsonXmlTest, AConversionThatRunsOutOfLuaStackFailsWithALuaError) {
  const std::string filler = "local many = {} for i = 1, 7900 do many[i] = i end ";
  EXPECT_EQ(run(filler + "return json_to_table('" + nestedJsonArray(100) + "', unpack(many))"),
            "ERR:Tavix host exception in json_to_table: Lua error: JSON conversion: Lua stack exhausted");
  EXPECT_EQ(run(filler + "return simplexmldata_to_table('" + nestedXml(100) + "', unpack(many))"),
            "ERR:Tavix host exception in simplexmldata_to_table: Lua error: XML conversion: Lua stack exhausted");
  EXPECT_EQ(run(filler + "local t = {} for i = 2, 100 do t = {t} end many[#many + 1] = t return table_to_json(unpack(many))"),
            "ERR:Tavix host exception in table_to_json: Lua error: Lua table conversion: Lua stack exhausted");
  EXPECT_EQ(run("return type(json_to_table('" + nestedJsonArray(100) + "'))"), "table");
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
