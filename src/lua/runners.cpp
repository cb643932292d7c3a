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

// A Lua string held in the registry for a run, so that no other string can take its place in memory:
// a result at the same address is then that very string, unchanged (Lua keeps one copy of each text).
struct HeldString {
  const char* data = nullptr;
  int anchor = LUA_NOREF;
  bool returned = false;  // a result of the run was this string, left in Lua instead of copied out

  // Holds the string at the top of the stack, and pops it; one held before is let go.
  void holdTop(lua_State* L) {
    release(L);
    data = lua_tostring(L, -1);
    anchor = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  void release(lua_State* L) {
    if (anchor == LUA_NOREF) return;
    luaL_unref(L, LUA_REGISTRYINDEX, anchor);
    anchor = LUA_NOREF;
  }
  bool isAt(lua_State* L, int index) const {
    return anchor != LUA_NOREF && lua_type(L, index) == LUA_TSTRING && lua_tostring(L, index) == data;
  }
};

// The page text that raw_submit_page last handed to the script of an intercept run: held in the
// state, and kept in C++ too.
struct HandedPage {
  lua_State* state = nullptr;  // the run's state
  HeldString held;
  std::string text;
};

// The intercept run in progress on this thread, if any.
thread_local HandedPage* handedPageOfRun = nullptr;

// For the length of a run: what it holds in its state (the "text" it was given, the page handed to
// it) is let go on every way out, and makes `handed` the thread's.
class RunHolds {
 public:
  RunHolds(lua_State* L, HeldString* given, HandedPage* handed)
      : L_(L), given_(given), handed_(handed), outer_(handedPageOfRun) {
    if (handed_ == nullptr) return;
    handed_->state = L;
    handedPageOfRun = handed_;
  }
  ~RunHolds() {
    if (handed_ != nullptr) handedPageOfRun = outer_;
    release();
  }
  // Lets go early: before the run's garbage is collected, so that what was held goes too.
  void release() {
    if (given_ != nullptr) given_->release(L_);
    if (handed_ != nullptr) handed_->held.release(L_);
  }
  RunHolds(const RunHolds&) = delete;
  RunHolds& operator=(const RunHolds&) = delete;

 private:
  lua_State* L_;
  HeldString* given_;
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

// runLuaScript; with `given`, a single result that is the "text" the run was given is not copied out
// (it comes back as absent, with `given->returned` set); with `handed`, likewise a first result that is
// the page text raw_submit_page handed to the script last.
RunOutcome runScript(ScriptMode mode, const std::string& path, const RefType& ref, const InputOperation& input,
                     HeldString* given, HandedPage* handed = nullptr) {
  return withLuaInstance(mode, path, ref, [&](lua_State* L) -> RunOutcome {
    RunHolds holds(L, given, handed);
    log_time_interval(ref, "prepare for lua code", [&] {
      int top = lua_gettop(L);
      if (top > 1) {
        consoleLine("ERROR: Lua top is " + std::to_string(top));
        lua_pop(L, top - 1);
      }
      lua_getfield(L, LUA_GLOBALSINDEX, "tavix_stored_wrapped_function");
      input(L);
      if (given != nullptr) {
        lua_getfield(L, -1, "text");
        given->holdTop(L);
      }
    });
    int status = log_time_interval(ref, "run lua code: " + path, [&] { return lua_pcall(L, 1, LUA_MULTRET, 1); });
    RunOutcome outcome = log_time_interval(ref, "retrieving results", [&]() -> RunOutcome {
      if (auto failure = callFailure(L, status, LuaCallPhase::MainRun, path)) return std::move(*failure);
      const int top = lua_gettop(L);
      ScriptResults results;
      results.reserve(top > 1 ? top - 1 : 0);
      for (int i = 2; i <= top; ++i) {
        // The given text as the one result, or the handed page as the first, is not copied out.
        HeldString* same = nullptr;
        if (given != nullptr && top == 2 && given->isAt(L, i)) same = given;
        if (handed != nullptr && i == 2 && handed->held.isAt(L, i)) same = &handed->held;
        if (same != nullptr) {
          same->returned = true;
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
    holds.release();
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
  HeldString given;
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
  handed->held.holdTop(L);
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
  if (handed.held.returned) results[0] = std::move(handed.text);
  if (results.size() == 2 && results[0] && results[1]) {
    return std::make_pair(std::move(*results[0]), qel::util::mkUri(*results[1]));
  }
  return resultCheckError("intercept", results);
}

void runBotScript(const RefType& ref, const std::string& scriptPath) {
  runLuaScript(ScriptMode::INTERCEPT, scriptPath, ref, inputOf({}, "", kNoParams));
}

}  // namespace tavix::lua
