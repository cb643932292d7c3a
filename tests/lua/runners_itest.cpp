// The script runners: input tables, raw bytes in and out, result checks with their exact texts, and
// script errors with their console lines.
#include <gtest/gtest.h>

#include "lua/runners.hpp"
#include "lua_fixture.hpp"
#include "qel/util/printed_value.hpp"

namespace tavix::lua {
namespace {

using test::anyLineContains;
using test::ConsoleCapture;
using test::LuaTestContext;

// Used where a test does not care about the address. It has no query, so the field test below sees
// "query=" with nothing after it.
const Uri kPage = Uri::parse("/main.php");

// Folds both alternatives into one string, so a single comparison covers success and failure. The
// error form puts "|" between message and traceback, so an expected text that ends in "|" also
// demands an empty traceback.
std::string textOf(const TextOutcome& outcome) {
  if (auto* error = std::get_if<ErrorPair>(&outcome)) return "ERROR: " + error->message + "|" + error->traceback;
  return std::get<std::string>(outcome);
}

TEST(Runners, PageBytesCrossUnchanged) {
  LuaTestContext context;
  context.useFixture("pass_through.lua", "scripts/process-page.lua");
  std::string page;
  // Four rounds of the 256 byte values make a 1024-byte page with NUL bytes and bytes above 127.
  // Cutting at the first NUL or re-encoding the text would change it, and the comparison would
  // fail.
  for (int round = 0; round < 4; ++round) {
    for (int b = 0; b < 256; ++b) page.push_back(static_cast<char>(b));
  }
  EXPECT_EQ(textOf(runProcessPageScript(context.ref, kPage, kPage, page, {})), page);
}

// One fixture is installed under both script names, so the same return values meet both checks.
// The shape reaches it as the page text for the printer and as the request type for the intercept
// script.
TEST(Runners, ResultChecksOfTheOneTextAndInterceptRunners) {
  LuaTestContext context;
  context.useFixture("results.lua", "scripts/printer.lua");
  context.useFixture("results.lua", "scripts/intercept.lua");
  struct Case {
    std::string shape;
    std::string printer;    // as textOf shows it
    std::string intercept;  // the page and the URI text, or the error
  };
  const std::string printerError = "ERROR: Lua printer call error, return values = ";
  const std::string interceptError = "ERROR: Lua intercept call error, return values = ";
  // The printer needs exactly one text and the intercept script two, a page and a URI. A number
  // counts as text: 5 passes the printer as "5" but is one value too few for intercept. A table
  // shows as Nothing and fails both.
  const Case cases[] = {
      {"nothing", printerError + "[]|", interceptError + "[]|"},
      {"number", "5", interceptError + "[Just \"5\"]|"},
      {"table", printerError + "[Nothing]|", interceptError + "[Nothing]|"},
      {"two", printerError + "[Just \"a\",Just \"b\"]|", "a @ b"},
      {"intercept", printerError + "[Just \"page\",Just \"/fight.php?action=attack\"]|", "page @ /fight.php?action=attack"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textOf(runPrinterScript(context.ref, kPage, kPage, c.shape, {})), c.printer) << c.shape;
    auto intercepted = runInterceptScript(context.ref, kPage, {}, c.shape);
    // The fixed "|" matches the ending of the expected error texts; only the message of an
    // intercept error is compared here. On success, index 1 of the variant is the pair of page and
    // URI.
    std::string shown = std::holds_alternative<ErrorPair>(intercepted)
                            ? "ERROR: " + std::get<ErrorPair>(intercepted).message + "|"
                            : std::get<1>(intercepted).first + " @ " + std::get<1>(intercepted).second.text();
    EXPECT_EQ(shown, c.intercept) << c.shape;
  }
  // Two texts pass the count check, but the second must still parse as a URI. That failure leaves
  // the runner as an exception and not as an ErrorPair, so the line after the call is reached only
  // if nothing was thrown.
  try {
    runInterceptScript(context.ref, kPage, {}, "badurl");
    ADD_FAILURE() << "a bad URI succeeded";
  } catch (const std::invalid_argument& error) {
    // The URI parser's failure, naming the text.
    EXPECT_TRUE(std::string_view(error.what()).ends_with(": http://[")) << error.what();
  }
}

TEST(Runners, TheSendChatRunnerChecksWithTheChatKindWord) {
  LuaTestContext context;
  context.useFixture("results.lua", "scripts/sendchat.lua");
  context.writeScript("scripts/sendchat.lua", "return function(input) return input.text, 'x' end");
  // The input text of this runner is empty, hence the leading Just "". The second value breaks the
  // one-text rule, and the message says "chat", not the script's name.
  EXPECT_EQ(textOf(runSendChatScript(context.ref, kPage, {})),
            "ERROR: Lua chat call error, return values = [Just \"\",Just \"x\"]|");
}

TEST(Runners, AScriptErrorPrintsFourLinesGivesTheErrorPairAndLeavesACleanStack) {
  LuaTestContext context;
  context.useFixture("raises.lua", "scripts/automate.lua");
  // The second pass runs on the state the first one left in the cache. A leftover stack value
  // would add a "Lua top is" line to the console and break the exact comparison below.
  for (int run = 0; run < 2; ++run) {
    ConsoleCapture console;
    TextOutcome outcome = runAutomateScript(context.ref, kPage, kPage, "", {});
    ASSERT_TRUE(std::holds_alternative<ErrorPair>(outcome));
    const ErrorPair& error = std::get<ErrorPair>(outcome);
    const std::string text = "[string \"-- Raises an error with a text message on e...\"]:3: boom in run";
    EXPECT_EQ(error.message, "error running code (scripts/automate.lua):\n" + text);
    EXPECT_NE(error.traceback.find("stack traceback:"), std::string::npos);
    EXPECT_NE(error.traceback.find(":3: in function"), std::string::npos) << error.traceback;
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"lua-call error!", "lua-call error, top = 2",
                                                          "lua-call error: " + text, "call-traceback: " + error.traceback}));
  }
  // Both runs used one cached state, so the error did not make the runner drop it or add another.
  EXPECT_EQ(context.cachedStates(), 1u);
}

TEST(Runners, ValuesLeftOnTheStackAreTrimmedBeforeTheNextRun) {
  LuaTestContext context;
  context.useFixture("three_values.lua", "scripts/printer.lua");
  // One capture spans both runs, and a single line is expected: the first run starts on a clean
  // stack, and the second reports the three values it finds before trimming them. The results are
  // "ran" both times.
  ConsoleCapture console;
  EXPECT_EQ(textOf(runPrinterScript(context.ref, kPage, kPage, "", {})), "ran");
  EXPECT_EQ(textOf(runPrinterScript(context.ref, kPage, kPage, "", {})), "ran");
  EXPECT_EQ(console.lines(), std::vector<std::string>{"ERROR: Lua top is 3"});
}

// The fixture returns the fields it received as text, so a field the runner leaves out is missing
// from the expected string, such as path and query for sendchat.
TEST(Runners, InputTablesOfEachRunner) {
  LuaTestContext context;
  for (const char* script : {"process-page", "chat", "sendchat", "sentchat", "intercept"}) {
    context.useFixture("fields.lua", std::string("scripts/") + script + ".lua");
  }
  // The two addresses differ in path and query so that swapping them would show: path and query
  // come from the retrieved page, requestpath and requestquery from the requested one.
  const Uri requested = Uri::parse("/main.php?x=1");
  const Uri retrieved = Uri::parse("/fight.php?action=attack");
  const FormFields params = {{"action", "use"}, {"which", "2"}};
  const std::string printedParams = "raw_input_params=[(\"action\",\"use\"),(\"which\",\"2\")]";
  EXPECT_EQ(textOf(runProcessPageScript(context.ref, requested, retrieved, "T", params)),
            "path=/fight.php;query=?action=attack;" + printedParams + ";requestpath=/main.php;requestquery=?x=1;text=T");
  EXPECT_EQ(textOf(runChatScript(context.ref, retrieved, kPage, "msg", {})),
            "path=/main.php;query=;raw_input_params=[];requestpath=/fight.php;requestquery=?action=attack;text=msg");
  EXPECT_EQ(textOf(runSendChatScript(context.ref, requested, params)),
            printedParams + ";requestpath=/main.php;requestquery=?x=1;text=");
  // The fixture's single text fails the two-value check, and the error message quotes it. That
  // makes the message a view of the input table; showValue adds the same escaping of the inner
  // quotes.
  auto intercepted = runInterceptScript(context.ref, requested, params, "POST");
  ASSERT_TRUE(std::holds_alternative<ErrorPair>(intercepted));  // one text is not a page and a URI
  EXPECT_EQ(std::get<ErrorPair>(intercepted).message,
            "Lua intercept call error, return values = " +
                qel::util::showValue(ScriptResults{printedParams + ";request_type=POST;requestpath=/main.php;requestquery=?x=1;text="}));
  // The sent-chat runner discards its outcome; its input is the text and no parameters.
  context.writeScript("scripts/sentchat.lua",
                      "return function(input) local f = io.open('sent.txt', 'w') f:write(tostring(input.path), ' ', "
                      "input.raw_input_params, ' ', input.text) f:close() end");
  // The script writes to a relative path and the test reads from the context's directory, so this
  // depends on that directory being the current one. The missing path prints as nil.
  runSentChatScript(context.ref, "hello");
  EXPECT_EQ(test::readFile(context.dir() + "/sent.txt"), "nil [] hello");
}

TEST(Runners, ABotScriptRunsUnderTheInterceptKind) {
  LuaTestContext context;
  // A bot script is installed and run by its own name, outside the scripts directory. What it saw
  // is read back from the file it writes.
  context.useFixture("bot.lua", "mybot.lua");
  runBotScript(context.ref, "mybot.lua");
  EXPECT_EQ(test::readFile(context.dir() + "/bot-ran.txt"), "userdata [] nil");
}

TEST(Runners, AnErrorValueThatIsNotTextLeavesTheRunnerAsAnException) {
  LuaTestContext context;
  // The error value is a table, which cannot be turned into the message text. With any other input
  // the script returns nothing, so the second call runs to its end and fails only the result
  // check, with "[]".
  context.writeScript("scripts/printer.lua", "return function(input) if input.text == 'raise' then error({}) end end");
  ConsoleCapture console;
  EXPECT_THROW(runPrinterScript(context.ref, kPage, kPage, "raise", {}), scripting::lua_modded::UserError);
  // The cached state still holds the error value; the next run trims it.
  EXPECT_EQ(textOf(runPrinterScript(context.ref, kPage, kPage, "", {})), "ERROR: Lua printer call error, return values = []|");
  // The first three lines belong to the raising run: the third reports the failed conversion where
  // a text error would give its message and traceback. The last one comes from the next run, which
  // finds two values on the stack.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                  "lua-call error!", "lua-call error, top = 2",
                                  "log:retrieving results exception: user error (bad argument #1 to 'tostring' (string expected))",
                                  "ERROR: Lua top is 2"}));
}

}  // namespace
}  // namespace tavix::lua
