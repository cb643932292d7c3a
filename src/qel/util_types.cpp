#include "qel/util_types.hpp"

namespace tavix {

TavixException UrlMismatchException(std::string expected, const Uri& received) {
  std::string display = "Error loading URL: " + expected + ", received: " + received.text();
  return TavixException(TavixException::Kind::UrlMismatchException, std::move(expected), std::move(display));
}
TavixException NotLoggedInException() {
  return TavixException(TavixException::Kind::NotLoggedInException, "", "Not logged in");
}
TavixException InValhallaException() {
  return TavixException(TavixException::Kind::InValhallaException, "", "In valhalla");
}
TavixException ApiPageException(std::string message) {
  std::string display = "Error loading API: " + message;
  return TavixException(TavixException::Kind::ApiPageException, std::move(message), std::move(display));
}
TavixException HttpRequestException(const Uri& uri, std::exception_ptr cause) {
  std::string display =
      "Network connection error while loading " + uri.path() + " (exception: " + displayText(cause) + ")";
  return TavixException(TavixException::Kind::HttpRequestException, uri.text(), std::move(display));
}
TavixException StateException() {
  return TavixException(TavixException::Kind::StateException, "", "Error loading state");
}
TavixException InternalError(std::string message) {
  std::string display = "Internal error: " + message;
  return TavixException(TavixException::Kind::InternalError, std::move(message), std::move(display));
}
TavixException LuaError(std::string message) {
  std::string display = "Lua error: " + message;
  return TavixException(TavixException::Kind::LuaError, std::move(message), std::move(display));
}
TavixException NetworkError(std::string message) {
  std::string display = "Network error: " + message;
  return TavixException(TavixException::Kind::NetworkError, std::move(message), std::move(display));
}

std::string displayText(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string_view scriptModeName(ScriptMode mode) {
  switch (mode) {
    case ScriptMode::WHENEVER: return "WHENEVER";
    case ScriptMode::PROCESS: return "PROCESS";
    case ScriptMode::PRINTER: return "PRINTER";
    case ScriptMode::AUTOMATE: return "AUTOMATE";
    case ScriptMode::INTERCEPT: return "INTERCEPT";
  }
  return "?";
}

const Cell<std::shared_ptr<const state::LoadedState>>& loadedStateRef(const RefType& ref) {
  if (!ref.refStateLoaded) throw InternalError("Invalid state while trying to read");
  return refSessionData(ref).loadedState;
}

}  // namespace tavix
