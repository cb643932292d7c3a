#include "lua/call_outcome.hpp"

#include <exception>

#include "platform/console.hpp"

namespace tavix::lua {

using platform::consoleLine;
using scripting::lua_modded::tostring;

namespace {

enum class MessageForm {
  ErrorText,    // the error value's text alone
  Setup,        // "error <status> setting up state (<path>):\n<text>"
  Load,         // "error <status> loading code (<path>):\n<text>"
  LoadingCode,  // "error running loading code (<path>):\n<text>"
  Run,          // "error running code (<path>):\n<text>"
};

struct PhaseForm {
  const char* consoleWord;     // null: no console lines
  const char* tracebackLabel;  // null: no traceback is read
  int tracebackIndex;          // where the pushed traceback is read
  MessageForm message;
  bool leaveHandlerAlone;  // trim the stack to the error handler at position 1
};

PhaseForm formOf(LuaCallPhase phase) {
  switch (phase) {
    case LuaCallPhase::MainSetup:
      return {"luasetup", nullptr, 0, MessageForm::Setup, false};
    case LuaCallPhase::MainLoad:
      return {"luaload", nullptr, 0, MessageForm::Load, false};
    case LuaCallPhase::MainLoadingCode:
      return {"lualoadcall", "traceback: ", 3, MessageForm::LoadingCode, false};
    case LuaCallPhase::MainRun:
      return {"lua-call", "call-traceback: ", 3, MessageForm::Run, true};
    case LuaCallPhase::DatafileSetup:
      return {"luadatafilesetup", nullptr, 0, MessageForm::ErrorText, false};
    case LuaCallPhase::DatafileLoad:
      return {"luadatafileload", nullptr, 0, MessageForm::ErrorText, false};
    case LuaCallPhase::DatafileRun:
      return {"luadatafile", "traceback: ", -1, MessageForm::ErrorText, false};
    case LuaCallPhase::ParseLogSetup:
      return {"lualogsetup", nullptr, 0, MessageForm::ErrorText, false};
    case LuaCallPhase::ParseLogRun:
      return {"lualog", "traceback: ", -1, MessageForm::ErrorText, false};
    case LuaCallPhase::TimedCall:
      break;
  }
  return {nullptr, nullptr, 0, MessageForm::ErrorText, false};
}

std::string composedMessage(MessageForm form, int status, std::string_view path, const std::string& text) {
  const std::string where = "(" + std::string(path) + "):\n" + text;
  switch (form) {
    case MessageForm::Setup:
      return "error " + std::to_string(status) + " setting up state " + where;
    case MessageForm::Load:
      return "error " + std::to_string(status) + " loading code " + where;
    case MessageForm::LoadingCode:
      return "error running loading code " + where;
    case MessageForm::Run:
      return "error running code " + where;
    case MessageForm::ErrorText:
      break;
  }
  return text;
}

struct SetupCall {
  const std::function<void(lua_State*)>* steps;
  std::exception_ptr failure;
};

// Run by lua_cpcall with the SetupCall as its light userdata. A Lua error passes through to
// lua_cpcall (it is no std::exception); a C++ failure is kept for the caller.
int runSetupSteps(lua_State* L) {
  auto* call = static_cast<SetupCall*>(lua_touserdata(L, 1));
  lua_pop(L, 1);
  try {
    (*call->steps)(L);
  } catch (const std::exception&) {
    call->failure = std::current_exception();
  }
  return 0;
}

}  // namespace

std::optional<ErrorPair> callFailure(lua_State* L, int status, LuaCallPhase phase, std::string_view path) {
  if (status == 0) return std::nullopt;
  const PhaseForm form = formOf(phase);
  const std::string word = form.consoleWord != nullptr ? form.consoleWord : "";
  if (!word.empty()) {
    consoleLine(word + " error!");
    consoleLine(word + " error, top = " + std::to_string(lua_gettop(L)));
  }
  const std::string text = tostring(L, -1);
  if (!word.empty()) consoleLine(word + " error: " + text);
  std::string traceback;
  if (form.tracebackLabel != nullptr) {
    lua_getfield(L, LUA_GLOBALSINDEX, "tavix_debug_traceback");
    traceback = tostring(L, form.tracebackIndex);
    consoleLine(form.tracebackLabel + traceback);
  }
  if (form.leaveHandlerAlone) lua_settop(L, 1);
  return ErrorPair{composedMessage(form.message, status, path, text), traceback};
}

int protectedSetup(lua_State* L, const std::function<void(lua_State*)>& steps) {
  SetupCall call{&steps, nullptr};
  const int status = lua_cpcall(L, runSetupSteps, &call);
  if (call.failure) std::rethrow_exception(call.failure);
  return status;
}

}  // namespace tavix::lua
