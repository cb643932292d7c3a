// The page-submission host functions as scripts call them: the requests they hand to the page
// function, the texts of every refused argument, links, the asynchronous callback, the blocked page.
#include <gtest/gtest.h>

#include <mutex>

#include "lua/host_call.hpp"
#include "lua/page_submission.hpp"
#include "lua/runners.hpp"
#include "lua_fixture.hpp"
#include "qel/util/printed_value.hpp"

namespace tavix::lua {
namespace {

using test::LuaTestContext;

const Uri kPage = Uri::parse("/main.php");

// Runs input.text as the body of a function in protected mode; "ok|<results>" or "error|<message>".
constexpr const char* kEvalScript = R"(
return function(input)
  local r = {pcall(assert(loadstring(input.text)))}
  local out = {}
  for i = 1, table.maxn(r) do out[i] = tostring(r[i]) end
  return table.concat(out, "|")
end
)";

// What the page function was asked for, in order.
struct Requests {
  std::mutex mutex;
  std::vector<std::string> seen;  // the URI, then " " and the printed form fields when there are any
  void add(std::string text) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(text));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

class PageSubmission : public ::testing::Test {
 protected:
  PageSubmission() {
    context.writeScript("scripts/automate.lua", kEvalScript);
    context.statusAnswer->set(Json::parse(R"({"status": {"pwd": "0a1b"}})"));
    auto requests = requests_;
    context.ref.refProcessing.pageFunction = [requests](const RefType&, const Uri& uri,
                                                        const std::optional<FormFields>& fields) {
      requests->add(uri.text() + (fields ? " " + qel::util::showValue(*fields) : ""));
      PageResult result;
      result.isError = uri.path() == "/refused.php";
      result.page.body = result.isError ? "error page" : "page of " + uri.text();
      result.page.uri = result.isError ? Uri::parse("/error") : uri;
      return PageAction([result] { return result; });
    };
  }

  // The script's "ok|..." or "error|..." line for the code.
  std::string run(const std::string& code) {
    TextOutcome outcome = runAutomateScript(context.ref, kPage, kPage, code, {});
    if (auto* error = std::get_if<ErrorPair>(&outcome)) return "script error: " + error->message;
    return std::get<std::string>(outcome);
  }

  std::vector<std::string> requests() { return requests_->get(); }

  LuaTestContext context;
  std::shared_ptr<Requests> requests_ = std::make_shared<Requests>();
};

TEST_F(PageSubmission, RequestsMadeForTheArguments) {
  struct Case {
    std::string call;
    std::string request;  // what the page function receives
  };
  const Case cases[] = {
      {R"(raw_submit_page("GET", "/main.php"))", "/main.php"},
      {R"(raw_submit_page("GET", "/main.php", nil))", "/main.php"},
      {R"(raw_submit_page("GET", "/main.php", {}))", "/main.php?"},
      {R"(raw_submit_page("GET", "/inv_use.php", {{key="whichitem[]", value="1 2"}, {key="a", value="&"}}))",
       "/inv_use.php?whichitem%5B%5D=1+2&a=%26"},
      {R"(raw_submit_page("GET", "/x.php", {{key="n", value="\195\169"}}))", "/x.php?n=%C3%A9"},
      // A "#" in a value reaches the game; it does not end the query.
      {R"(raw_submit_page("GET", "/x.php", {{key="q", value="#1 a"}, {key="n", value="2"}}))", "/x.php?q=%231+a&n=2"},
      {R"(raw_submit_page("GET", "/x.php", {{key="a#b", value="##%23"}}))", "/x.php?a%23b=%23%23%2523"},
      {R"(raw_submit_page("GET", "/x.php", {{key="a", value="1", extra="y"}, nil, {key="b", value="2"}}))",
       "/x.php?a=1"},
      {R"(raw_submit_page("POST", "/act.php", {}))", "/act.php []"},
      {R"(raw_submit_page("POST", "/act.php", {{key="action", value="use"}, {key="action", value="x y"}}))",
       "/act.php [(\"action\",\"use\"),(\"action\",\"x y\")]"},
      {R"(raw_submit_page("GET", "http://elsewhere.example:81/main.php#top"))", "/main.php"},
      // A path that would read as another host stays one path on the game server.
      {R"(raw_submit_page("GET", "http://h//elsewhere.example/main.php"))", "/elsewhere.example/main.php"},
      {R"(raw_submit_page("GET", "http://h//x.php", {{key="a", value="1"}}))", "/x.php?a=1"},
      {R"(raw_submit_page("POST", "//elsewhere.example//act.php", {}))", "/act.php []"},
  };
  for (const Case& c : cases) {
    requests_->seen.clear();
    const std::string result = run("return " + c.call);
    EXPECT_EQ(requests(), std::vector<std::string>{c.request}) << c.call << " -> " << result;
    EXPECT_TRUE(result.starts_with("true|page of ")) << c.call << " -> " << result;
  }
}

TEST_F(PageSubmission, RefusedArgumentsNameTheirFault) {
  struct Case {
    std::string call;
    std::string message;
  };
  const std::string inSubmit = std::string(kHostFailureLeadIn) + "raw_submit_page: Lua error: ";
  const std::string inHref = std::string(kHostFailureLeadIn) + "raw_make_href: Lua error: ";
  const std::string inAsync = std::string(kHostFailureLeadIn) + "raw_async_submit_page: Lua error: ";
  const Case cases[] = {
      {R"(raw_submit_page("GET"))", inSubmit + "Not enough parameters to submit_page"},
      {R"(raw_async_submit_page("GET"))", inAsync + "Not enough parameters to async_submit_page"},
      {R"(raw_submit_page({}, "/main.php"))", inSubmit + "Wrong paramater 1"},
      {R"(raw_submit_page("GET", true))", inSubmit + "Wrong paramater 2"},
      {R"(raw_make_href())", inHref + "Wrong paramater 1"},
      {R"(raw_submit_page("GET", "/main.php?x=1"))", inSubmit + "submit page error: unknown url /main.php?x=1"},
      {R"(raw_submit_page("GET", "main.php"))", inSubmit + "submit page error: unknown url main.php"},
      {R"(raw_submit_page("GET", "/a b.php"))", inSubmit + "submit page error: unknown url \"/a b.php\""},
      {R"(raw_submit_page("get", "/main.php"))",
       inSubmit + "submit page error: unknown method \"get\", should be GET or POST"},
      {R"(raw_submit_page("POST", "/main.php"))", inSubmit + "submit page error: parameters Nothing not recognized."},
      {R"(raw_submit_page("GET", "/main.php", "a=1"))", inSubmit + "ERROR: param 3 not a table parameter (TSTRING)"},
      {R"(raw_make_href("/main.php", 5))", inHref + "ERROR: param 2 not a table parameter (TNUMBER)"},
      {R"(raw_submit_page("GET", "/main.php", {"a=1"}))", inSubmit + "Wrong types for params table"},
      {R"(raw_submit_page("GET", "/main.php", {{key="a"}}))", inSubmit + "key or value missing from param table"},
      {R"(raw_submit_page("GET", "/main.php", {{key="a", value=1}}))",
       inSubmit + "Table keys/values are not strings: (TSTRING,TNUMBER)"},
      {R"(raw_make_href("/main.php", {{key="a", value="1", [1]="x"}}))",
       inHref + "Table keys/values are not strings: (TNUMBER,TSTRING)"},
      // A URI is shown with its password masked; a text that does not parse is shown as it was given.
      {R"(raw_submit_page("GET", "http://u:secret@h.example/main.php?x=1"))",
       inSubmit + "submit page error: unknown url http://u:...@h.example/main.php?x=1"},
      {R"(raw_make_href("http://u:secret@h.example/main.php?x=1"))",
       inHref + "make_href error: unknown url http://u:...@h.example/main.php?x=1"},
      {R"(raw_make_href("http://u:secret@h.example/a b"))",
       inHref + "make_href error: unknown url \"http://u:secret@h.example/a b\""},
      // The url is checked before the method.
      {R"(raw_submit_page("PUT", "nope"))", inSubmit + "submit page error: unknown url nope"},
  };
  test::ConsoleCapture console;
  for (const Case& c : cases) {
    EXPECT_EQ(run("return " + c.call), "false|" + c.message) << c.call;
  }
  EXPECT_TRUE(requests().empty()) << "a refused call sent a request";
  EXPECT_EQ(console.lines().at(0), "ERROR: Lua error in raw_submit_page: Lua error: Not enough parameters to submit_page");
  for (const std::string& line : console.lines()) EXPECT_EQ(line.find("secret@h.example/main.php?"), std::string::npos);
}

TEST_F(PageSubmission, Links) {
  struct Case {
    std::string call;
    std::string link;
  };
  const Case cases[] = {
      {R"(raw_make_href("/inv_use.php", {{key="whichitem[]", value="1 2"}, {key="a", value="&"}}))",
       "/inv_use.php?whichitem%5B%5D=1+2&a=%26"},
      {R"(raw_make_href("http://elsewhere.example/main.php#top"))", "http://elsewhere.example/main.php#top"},
      {R"(raw_make_href("http://elsewhere.example/main.php#top", {{key="a", value="b"}}))", "/main.php?a=b"},
      {R"(raw_make_href("/main.php", {}))", "/main.php?"},
      {R"(raw_make_href("/m.php", {{key="v", value="#frag"}}))", "/m.php?v=#frag"},
      {R"(raw_make_href("http://u:secret@elsewhere.example/main.php#top"))",
       "http://u:...@elsewhere.example/main.php#top"},
      {R"(raw_make_href("http://u:secret@elsewhere.example/main.php", {{key="a", value="b"}}))", "/main.php?a=b"},
  };
  for (const Case& c : cases) EXPECT_EQ(run("return " + c.call), "true|" + c.link) << c.call;
  EXPECT_TRUE(requests().empty());
}

TEST_F(PageSubmission, PagesAndErrorPagesReachTheScriptAlike) {
  EXPECT_EQ(run(R"(return raw_submit_page("GET", "/main.php", {{key="a", value="1"}}))"),
            "true|page of /main.php?a=1|/main.php?a=1");
  EXPECT_EQ(run(R"(return raw_submit_page("GET", "/refused.php"))"), "true|error page|/error");
  const auto lua = context.luaLogLines();
  EXPECT_TRUE(test::anyLineContains(lua, "] > submit_page_func"));
  EXPECT_TRUE(test::anyLineContains(lua, "] < submit_page_func /main.php?a=1"));
  EXPECT_TRUE(test::anyLineContains(lua, "] raw_submit_page"));
}

TEST_F(PageSubmission, AsyncCallbackWaitsOnceAndAnswersAgain) {
  const std::string result = run(R"(
    local first = raw_async_submit_page("GET", "/one.php")
    local second = raw_async_submit_page("POST", "/two.php", {{key="k", value="v"}})
    local t2, u2 = second()
    local t1, u1 = first("ignored", 1)
    local t1b, u1b = first()
    return t1, u1, t2, u2, t1 == t1b and u1 == u1b)");
  EXPECT_EQ(result, "true|page of /one.php|/one.php|page of /two.php|/two.php|true");
  EXPECT_EQ(requests(), (std::vector<std::string>{"/one.php", "/two.php [(\"k\",\"v\")]"}));
  const auto lua = context.luaLogLines();
  EXPECT_TRUE(test::anyLineContains(lua, "] < async_submit_page_func requested"));
  EXPECT_TRUE(test::anyLineContains(lua, "] < async_submit_page_func result /one.php"));
}

TEST_F(PageSubmission, BlockedScriptingLoadsNothing) {
  context.ref.refGlobal.luaScriptingBlocked.set(true);
  const std::string blocked =
      "<html><body><tt style=\"color: darkorange\">Page loading blocked.</tt><br><br><a "
      "href=\"/custom-clear-lua-script-cache?pwd=0a1b\" style=\"color: green\">Reset</a></body></html>";
  EXPECT_EQ(run("return raw_submit_page()"), "true|" + blocked + "|/tavix-page-loading-blocked");
  EXPECT_EQ(run("keptCallback = raw_async_submit_page() return keptCallback()"),
            "true|" + blocked + "|/tavix-page-loading-blocked");
  // Once the block is lifted, pages load again; a callback made while blocked stays blocked.
  context.ref.refGlobal.luaScriptingBlocked.set(false);
  EXPECT_EQ(run("return raw_submit_page('GET', '/main.php')"), "true|page of /main.php|/main.php");
  EXPECT_EQ(run("return keptCallback()"), "true|" + blocked + "|/tavix-page-loading-blocked");
  EXPECT_EQ(requests(), std::vector<std::string>{"/main.php"});
}

// What an intercept script returns is its page, whichever text that is: the page it fetched last, an
// earlier one, a changed one, or one kept from an earlier run.
TEST_F(PageSubmission, AnInterceptScriptsPageIsTheTextItReturns) {
  context.writeScript("scripts/intercept.lua", R"(
local runs = {
  ["/last"] = function() return raw_submit_page("GET", "/a.php") end,
  ["/earlier"] = function()
    local a = raw_submit_page("GET", "/a.php")
    local b, u = raw_submit_page("GET", "/b.php")
    return a, u
  end,
  ["/same-twice"] = function()
    local a = raw_submit_page("GET", "/a.php")
    local b, u = raw_submit_page("GET", "/a.php")
    return a, u
  end,
  ["/changed"] = function()
    local a, u = raw_submit_page("GET", "/a.php")
    return a .. "!", u
  end,
  ["/keep"] = function()
    kept = raw_submit_page("GET", "/k.php")
    return "other", "/other.php"
  end,
  ["/kept"] = function() return kept, "/k.php" end,
  ["/three"] = function()
    local a, u = raw_submit_page("GET", "/a.php")
    return a, u, "more"
  end,
  ["/no-uri"] = function()
    local a = raw_submit_page("GET", "/a.php")
    return a, {}
  end,
}
return function(input) return runs[input.requestpath]() end
)");
  struct Case {
    std::string run;
    std::string outcome;  // the page and the URI text, or the error message
  };
  const std::string checkError = "Lua intercept call error, return values = ";
  const Case cases[] = {
      {"/last", "page of /a.php @ /a.php"},
      {"/earlier", "page of /a.php @ /b.php"},
      {"/same-twice", "page of /a.php @ /a.php"},
      {"/changed", "page of /a.php! @ /a.php"},
      {"/keep", "other @ /other.php"},
      {"/kept", "page of /k.php @ /k.php"},
      {"/three", checkError + "[Just \"page of /a.php\",Just \"/a.php\",Just \"more\"]"},
      {"/no-uri", checkError + "[Just \"page of /a.php\",Nothing]"},
  };
  for (const Case& c : cases) {
    auto intercepted = runInterceptScript(context.ref, Uri::parse(c.run), {}, "GET");
    const std::string shown = std::holds_alternative<ErrorPair>(intercepted)
                                  ? std::get<ErrorPair>(intercepted).message
                                  : std::get<1>(intercepted).first + " @ " + std::get<1>(intercepted).second.text();
    EXPECT_EQ(shown, c.outcome) << c.run;
  }
}

TEST(PageSubmissionPure, CheckSubmitArgs) {
  EXPECT_EQ(check_submit_args("GET", "/a.php", FormFields{{"x y", "1&2"}}),
            (std::pair<std::string, std::optional<FormFields>>("/a.php?x+y=1%262", std::nullopt)));
  EXPECT_EQ(check_submit_args("POST", "http://h/a.php", FormFields{}),
            (std::pair<std::string, std::optional<FormFields>>("/a.php", FormFields{})));
}

}  // namespace
}  // namespace tavix::lua
