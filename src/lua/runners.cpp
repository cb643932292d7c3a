#include "lua/runners.hpp"

#include "logging/logging.hpp"
#include "platform/console.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util/util.hpp"

namespace tavix::lua {

using logging::log_time_interval;
using platform::consoleLine;
using scripting::lua_modded::pushHostText;
using scripting::lua_modded::pushRawBytes;
using scripting::lua_modded::tobytestring;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields pageFields(const Uri& requested, const Uri& retrieved) {
  return {{"path", retrieved.path()},
          {"query", retrieved.query()},
          {"requestpath", requested.path()},
          {"requestquery", requested.query()}};
}

InputOperation inputOf(Fields fields, std::string_view text, const FormFields& params) {
  return [fields = std::move(fields), text, &params](lua_State* L) { pushInputTable(fields, text, params, L); };
}

// The "text" a run was given, held in the registry for the run so that no other string can take its
// place in memory: a result at the same address is then that very string, unchanged.
struct GivenText {
  const char* data = nullptr;
  int anchor = LUA_NOREF;
  bool returned = false;  // the run's one result was the given text
};

// Holds the given text from the input table at the top of the stack.
void holdGivenText(lua_State* L, GivenText& given) {
  lua_getfield(L, -1, "text");
  given.data = lua_tostring(L, -1);
  given.anchor = luaL_ref(L, LUA_REGISTRYINDEX);
}

// Lets go of the given text, on every way out of a run.
struct GivenTextRelease {
  lua_State* L;
  GivenText* given;
  void operator()() const {
    if (given == nullptr || given->anchor == LUA_NOREF) return;
    luaL_unref(L, LUA_REGISTRYINDEX, given->anchor);
    given->anchor = LUA_NOREF;
  }
  ~GivenTextRelease() { (*this)(); }
};

// The page text that raw_submit_page last handed to the script of an intercept run, held in the registry
// like a given text, and kept in C++ too.
struct HandedPage {
  lua_State* state = nullptr;  // the run's state
  const char* data = nullptr;
  int anchor = LUA_NOREF;
  std::string text;
  bool returned = false;  // the run's first result was that text
};

// The intercept run in progress on this thread, if any.
thread_local HandedPage* handedPageOfRun = nullptr;

// Makes `handed` the run's for its length, and lets go of its text in the state on every way out.
class HandedPageScope {
 public:
  HandedPageScope(lua_State* L, HandedPage* handed) : L_(L), handed_(handed), outer_(handedPageOfRun) {
    if (handed_ == nullptr) return;
    handed_->state = L;
    handedPageOfRun = handed_;
  }
  ~HandedPageScope() {
    if (handed_ == nullptr) return;
    handedPageOfRun = outer_;
    release();
  }
  // Lets go of the text in the state (before the run's garbage is collected, so that it goes too).
  void release() {
    if (handed_ == nullptr || handed_->anchor == LUA_NOREF) return;
    luaL_unref(L_, LUA_REGISTRYINDEX, handed_->anchor);
    handed_->anchor = LUA_NOREF;
  }
  HandedPageScope(const HandedPageScope&) = delete;
  HandedPageScope& operator=(const HandedPageScope&) = delete;

 private:
  lua_State* L_;
  HandedPage* handed_;
  HandedPage* outer_;
};

ErrorPair resultCheckError(std::string_view kind, const ScriptResults& results) {
  return ErrorPair{"Lua " + std::string(kind) + " call error, return values = " + qel::util::showValue(results), ""};
}

// Exactly one present text, else the result-check error of `kind`.
TextOutcome oneText(RunOutcome outcome, std::string_view kind) {
  if (auto* error = std::get_if<ErrorPair>(&outcome)) return std::move(*error);
  auto& results = std::get<ScriptResults>(outcome);
  if (results.size() == 1 && results[0]) return std::move(*results[0]);
  return resultCheckError(kind, results);
}

TextOutcome runPageScript(ScriptMode mode, const char* path, std::string_view kind, const RefType& ref,
                          const Uri& requested, const Uri& retrieved, std::string_view text, const FormFields& params) {
  return oneText(runLuaScript(mode, path, ref, inputOf(pageFields(requested, retrieved), text, params)), kind);
}

const FormFields kNoParams;

// Heap size of a state (kB) from which a run's garbage is collected at once.
constexpr int kCollectNowKb = 4096;

// runLuaScript; with `given`, a single result that is the given text itself is not copied out (it
// comes back as absent, with `given->returned` set); with `handed`, likewise a first result that is the
// page text raw_submit_page handed to the script last.
RunOutcome runScript(ScriptMode mode, const std::string& path, const RefType& ref, const InputOperation& input,
                     GivenText* given, HandedPage* handed = nullptr) {
  return withLuaInstance(mode, path, ref, [&](lua_State* L) -> RunOutcome {
    HandedPageScope handedScope(L, handed);
    GivenTextRelease release{L, given};
    log_time_interval(ref, "prepare for lua code", [&] {
      int top = lua_gettop(L);
      if (top > 1) {
        consoleLine("ERROR: Lua top is " + std::to_string(top));
        lua_pop(L, top - 1);
      }
      lua_getfield(L, LUA_GLOBALSINDEX, "tavix_stored_wrapped_function");
      input(L);
      if (given != nullptr) holdGivenText(L, *given);
    });
    int status = log_time_interval(ref, "run lua code: " + path, [&] { return lua_pcall(L, 1, LUA_MULTRET, 1); });
    RunOutcome outcome = log_time_interval(ref, "retrieving results", [&]() -> RunOutcome {
      if (auto failure = callFailure(L, status, LuaCallPhase::MainRun, path)) return std::move(*failure);
      const int top = lua_gettop(L);
      ScriptResults results;
      results.reserve(top > 1 ? top - 1 : 0);
      for (int i = 2; i <= top; ++i) {
        if (given != nullptr && top == 2 && lua_type(L, i) == LUA_TSTRING && lua_tostring(L, i) == given->data) {
          given->returned = true;
          results.emplace_back(std::nullopt);
        } else if (handed != nullptr && i == 2 && handed->anchor != LUA_NOREF && lua_type(L, i) == LUA_TSTRING &&
                   lua_tostring(L, i) == handed->data) {
          handed->returned = true;
          results.emplace_back(std::nullopt);
        } else if (lua_isstring(L, i) != 0) {
          results.emplace_back(tobytestring(L, i));
        } else {
          results.emplace_back(std::nullopt);
        }
      }
      lua_pop(L, top - 1);
      return results;
    });
    release();
    handedScope.release();
    // A run over a large page leaves the page's copies (the input, what the script made of it) as
    // garbage; collected now, they do not stay resident in each cached state until the collector gets
    // round to them.
    if (lua_gc(L, LUA_GCCOUNT, 0) >= kCollectNowKb) lua_gc(L, LUA_GCCOLLECT, 0);
    return outcome;
  });
}

// A page script over a page the caller holds: the page becomes the script's text, or stays as it is
// when the script returned the very text it was given.
std::optional<ErrorPair> runPageScriptOver(ScriptMode mode, const char* path, std::string_view kind, const RefType& ref,
                                           const Uri& requested, const Uri& retrieved, std::string& page,
                                           const FormFields& params) {
  GivenText given;
  RunOutcome outcome = runScript(mode, path, ref, inputOf(pageFields(requested, retrieved), page, params), &given);
  if (auto* error = std::get_if<ErrorPair>(&outcome)) return std::move(*error);
  if (given.returned) return std::nullopt;
  TextOutcome text = oneText(std::move(outcome), kind);
  if (auto* error = std::get_if<ErrorPair>(&text)) return std::move(*error);
  page = std::move(std::get<std::string>(text));
  return std::nullopt;
}

}  // namespace

RunOutcome runLuaScript(ScriptMode mode, const std::string& path, const RefType& ref, const InputOperation& input) {
  return runScript(mode, path, ref, input, nullptr);
}

void keepHandedPage(lua_State* L, int index, std::string& text) {
  HandedPage* handed = handedPageOfRun;
  if (handed == nullptr || handed->state != L) return;
  lua_pushvalue(L, index);
  if (handed->anchor != LUA_NOREF) luaL_unref(L, LUA_REGISTRYINDEX, handed->anchor);
  handed->data = lua_tostring(L, -1);
  handed->anchor = luaL_ref(L, LUA_REGISTRYINDEX);
  handed->text = std::move(text);
}

void pushInputTable(const Fields& fields, std::string_view text, const FormFields& params, lua_State* L) {
  lua_newtable(L);
  for (const auto& [key, value] : fields) {
    pushHostText(L, key);
    pushHostText(L, value);
    lua_settable(L, -3);
  }
  pushHostText(L, "text");
  pushRawBytes(L, text);
  lua_settable(L, -3);
  pushHostText(L, "raw_input_params");
  pushHostText(L, qel::util::showValue(params));
  lua_settable(L, -3);
}

TextOutcome runProcessPageScript(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                 std::string_view pageText, const FormFields& params) {
  return runPageScript(ScriptMode::PROCESS, "scripts/process-page.lua", "process", ref, requested, retrieved, pageText,
                       params);
}

TextOutcome runPrinterScript(const RefType& ref, const Uri& requested, const Uri& retrieved,
                             std::string_view pageText, const FormFields& params) {
  return runPageScript(ScriptMode::PRINTER, "scripts/printer.lua", "printer", ref, requested, retrieved, pageText,
                       params);
}

TextOutcome runChatScript(const RefType& ref, const Uri& requested, const Uri& retrieved, std::string_view chatText,
                          const FormFields& params) {
  return runPageScript(ScriptMode::WHENEVER, "scripts/chat.lua", "chat", ref, requested, retrieved, chatText, params);
}

std::optional<ErrorPair> runPrinterScriptOver(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                              std::string& page, const FormFields& params) {
  return runPageScriptOver(ScriptMode::PRINTER, "scripts/printer.lua", "printer", ref, requested, retrieved, page,
                           params);
}

std::optional<ErrorPair> runAutomateScriptOver(const RefType& ref, const Uri& requested, const Uri& retrieved,
                                               std::string& page, const FormFields& params) {
  return runPageScriptOver(ScriptMode::AUTOMATE, "scripts/automate.lua", "automate", ref, requested, retrieved, page,
                           params);
}

TextOutcome runAutomateScript(const RefType& ref, const Uri& requested, const Uri& retrieved,
                              std::string_view pageText, const FormFields& params) {
  return runPageScript(ScriptMode::AUTOMATE, "scripts/automate.lua", "automate", ref, requested, retrieved, pageText,
                       params);
}

TextOutcome runSendChatScript(const RefType& ref, const Uri& requested, const FormFields& params) {
  Fields fields = {{"requestpath", requested.path()}, {"requestquery", requested.query()}};
  return oneText(runLuaScript(ScriptMode::WHENEVER, "scripts/sendchat.lua", ref, inputOf(std::move(fields), "", params)),
                 "chat");
}

void runSentChatScript(const RefType& ref, std::string_view text) {
  runLuaScript(ScriptMode::WHENEVER, "scripts/sentchat.lua", ref, inputOf({}, text, kNoParams));
}

std::variant<ErrorPair, std::pair<std::string, Uri>> runInterceptScript(const RefType& ref, const Uri& requested,
                                                                        const FormFields& params,
                                                                        std::string_view requestType) {
  Fields fields = {{"requestpath", requested.path()},
                   {"requestquery", requested.query()},
                   {"request_type", std::string(requestType)}};
  HandedPage handed;
  RunOutcome outcome = runScript(ScriptMode::INTERCEPT, "scripts/intercept.lua", ref,
                                 inputOf(std::move(fields), "", params), nullptr, &handed);
  if (auto* error = std::get_if<ErrorPair>(&outcome)) return std::move(*error);
  auto& results = std::get<ScriptResults>(outcome);
  if (handed.returned) results[0] = std::move(handed.text);
  if (results.size() == 2 && results[0] && results[1]) {
    return std::make_pair(std::move(*results[0]), qel::util::mkUri(*results[1]));
  }
  return resultCheckError("intercept", results);
}

void runBotScript(const RefType& ref, const std::string& scriptPath) {
  runLuaScript(ScriptMode::INTERCEPT, scriptPath, ref, inputOf({}, "", kNoParams));
}

}  // namespace tavix::lua
