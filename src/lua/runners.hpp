// The script runners the pipeline, the chat handler and the bot mode call: runLuaScript (state,
// input table, protected call, results or error pair) and one runner per script with its input
// fields and result check. Page and chat texts cross into scripts and back as raw bytes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lua/lua_state.hpp"
#include "qel/util_types.hpp"

namespace tavix::lua {

// Pushes the input table of a run onto the given state.
using InputOperation = std::function<void(lua_State*)>;

// Runs the function the script's loading code stored, with the table `input` pushes as its argument,
// in a state from withLuaInstance. A failed call prints its four console lines and gives the error
// pair; exceptions (unreadable script, an error value that is not text, a failing input) pass on.
RunOutcome runLuaScript(ScriptMode mode, const std::string& path, const RefType& ref, const InputOperation& input);

// Pushes the input table: the fields in order, then "text" (raw bytes), then "raw_input_params" (the
// printed form of params). Pushes one table.
void pushInputTable(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view text,
                    const FormFields& params, lua_State* L);

// The page or message a script returned, or the error pair.
using TextOutcome = std::variant<ErrorPair, std::string>;

TextOutcome runProcessPageScript(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                 std::string_view pageText, const FormFields& params);
TextOutcome runPrinterScript(const RefType& ref, const Uri& requested, const Uri& retrieved,
                             std::string_view pageText, const FormFields& params);
TextOutcome runChatScript(const RefType& ref, const Uri& requested, const Uri& retrieved, std::string_view chatText,
                          const FormFields& params);
TextOutcome runAutomateScript(const RefType& ref, const Uri& requested, const Uri& retrieved,
                              std::string_view pageText, const FormFields& params);
// The printer and automation scripts over a page the caller holds, to keep or to change: on success the
// page becomes the script's text (left as it is, without a copy back, when the script returned the
// very text it was given); on failure it stays the page and the error pair comes back.
std::optional<ErrorPair> runPrinterScriptOver(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                              std::string& page, const FormFields& params);
std::optional<ErrorPair> runAutomateScriptOver(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                               std::string& page, const FormFields& params);
TextOutcome runSendChatScript(const RefType& ref, const Uri& requested, const FormFields& params);
// The outcome is discarded; only runLuaScript's console lines show a failure.
void runSentChatScript(const RefType& ref, std::string_view text);
// The page text and its URI, or the error pair; a second value that is not a URI reference raises.
std::variant<ErrorPair, std::pair<std::string, Uri>> runInterceptScript(const RefType& ref, const Uri& requested,
                                                                        const FormFields& params,
                                                                        std::string_view requestType);
// For raw_submit_page: the page text just pushed at `index` is the one an intercept run on this thread
// hands its script; the run keeps `text` (taken) as well, so that when the script returns that very
// text, it is not copied out of Lua again. Does nothing outside such a run, or on another state.
void keepHandedPage(lua_State* L, int index, std::string& text);
// Runs a bot script under INTERCEPT; the outcome is discarded.
void runBotScript(const RefType& ref, const std::string& scriptPath);

}  // namespace tavix::lua
