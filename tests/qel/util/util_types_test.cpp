// The shared records: failure display texts, the loaded-state guard, script kinds, and contexts
// derived by copying that keep sharing their cells.
#include "qel/util_types.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tavix {
namespace {

struct DisplayCase {
  TavixException error;
  TavixException::Kind kind;
  std::string display;
};

TEST(TavixExceptionTest, DisplayTextOfEveryKind) {
  const Uri received = Uri::parse("https://www.example.test:8443/login.php?loginid=abc&x=1");
  const std::vector<DisplayCase> cases = {
      {UrlMismatchException("/api.php", received), TavixException::Kind::UrlMismatchException,
       "Error loading URL: /api.php, received: https://www.example.test:8443/login.php?loginid=abc&x=1"},
      {NotLoggedInException(), TavixException::Kind::NotLoggedInException, "Not logged in"},
      {InValhallaException(), TavixException::Kind::InValhallaException, "In valhalla"},
      {ApiPageException("bad json"), TavixException::Kind::ApiPageException, "Error loading API: bad json"},
      {HttpRequestException(Uri::parse("http://h.test/api.php?what=status&for=tavix"),
                            std::make_exception_ptr(std::runtime_error("connection refused"))),
       TavixException::Kind::HttpRequestException,
       "Network connection error while loading /api.php (exception: connection refused)"},
      {StateException(), TavixException::Kind::StateException, "Error loading state"},
      {InternalError("x"), TavixException::Kind::InternalError, "Internal error: x"},
      {LuaError("boom"), TavixException::Kind::LuaError, "Lua error: boom"},
      {NetworkError("reset"), TavixException::Kind::NetworkError, "Network error: reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.displayText(), c.display);
    EXPECT_STREQ(c.error.what(), c.display.c_str());
    // One catch takes every kind.
    try {
      throw c.error;
    } catch (const TavixException& caught) {
      EXPECT_EQ(caught.displayText(), c.display);
    }
  }
}

TEST(TavixExceptionTest, HttpRequestExceptionNestsTheCauseDisplayText) {
  const auto inner = HttpRequestException(Uri::parse("/game.php"), std::make_exception_ptr(NetworkError("eof")));
  EXPECT_EQ(inner.displayText(), "Network connection error while loading /game.php (exception: Network error: eof)");
}

TEST(TavixExceptionTest, LibraryFailuresAreNotTavixExceptions) {
  bool caughtAsTavix = false;
  try {
    throw std::runtime_error("disk full");
  } catch (const TavixException&) {
    caughtAsTavix = true;
  } catch (const std::exception& e) {
    EXPECT_EQ(displayText(std::current_exception()), "disk full");
  }
  EXPECT_FALSE(caughtAsTavix);
}

TEST(LoadedStateRefTest, FailsWhenNotLoadedEvenIfTheSessionHoldsAState) {
  RefType ref;
  // A non-null state pointer without needing the state type: the guard must not look at it.
  auto holder = std::make_shared<int>(7);
  std::shared_ptr<const state::LoadedState> someState(holder,
                                                      reinterpret_cast<const state::LoadedState*>(holder.get()));
  ref.refOther.sessionData.loadedState.set(someState);

  ref.refStateLoaded = false;
  try {
    loadedStateRef(ref);
    FAIL() << "loadedStateRef succeeded on a context whose state is not loaded";
  } catch (const TavixException& e) {
    EXPECT_EQ(e.kind(), TavixException::Kind::InternalError);
    EXPECT_EQ(e.displayText(), "Internal error: Invalid state while trying to read");
  }

  RefType loaded = ref;
  loaded.refStateLoaded = true;
  const auto& cell = loadedStateRef(loaded);
  EXPECT_TRUE(cell.sameCell(ref.refOther.sessionData.loadedState));
  EXPECT_EQ(cell.get(), someState);
}

TEST(ScriptModeTest, NamesAndOrder) {
  const std::vector<std::pair<ScriptMode, std::string>> inOrder = {
      {ScriptMode::WHENEVER, "WHENEVER"}, {ScriptMode::PROCESS, "PROCESS"},     {ScriptMode::PRINTER, "PRINTER"},
      {ScriptMode::AUTOMATE, "AUTOMATE"}, {ScriptMode::INTERCEPT, "INTERCEPT"},
  };
  for (std::size_t i = 0; i < inOrder.size(); ++i) {
    EXPECT_EQ(scriptModeName(inOrder[i].first), inOrder[i].second);
    if (i > 0) {
      EXPECT_LT(inOrder[i - 1].first, inOrder[i].first) << inOrder[i].second;
    }
  }
  // Usable in an ordered map key next to a script file name.
  LuaStateCacheKey a{"x.lua", ScriptMode::WHENEVER};
  LuaStateCacheKey b{"x.lua", ScriptMode::PROCESS};
  EXPECT_LT(a, b);
}

TEST(RefTypeTest, DerivedContextsShareTheSessionCells) {
  RefType request;
  RefType derivedA = request;
  derivedA.refStateLoaded = true;
  RefType derivedB = request;
  derivedB.refSkipPrinter = true;

  // A status mailbox installed through one context is the one seen through the other.
  StatusMailbox box;
  refSessionData(derivedA).apiStatusBoxRef.set(box);
  EXPECT_TRUE(refSessionData(derivedB).apiStatusBoxRef.get().sameMailbox(box));
  box.tryPut(std::make_shared<const Json>(Json{{"name", "someone"}}));
  EXPECT_EQ((*refSessionData(derivedB).apiStatusBoxRef.get().read())["name"], "someone");

  refSessionData(derivedB).lastStoredServerState.set(std::string("stored"));
  EXPECT_EQ(refSessionData(request).lastStoredServerState.get(), "stored");

  // Run-wide cells too.
  refLuaScriptingBlocked(derivedA).set(true);
  EXPECT_TRUE(refLuaScriptingBlocked(derivedB).get());
  refTimingDepth(derivedB).modify([](std::int64_t& d) { ++d; });
  EXPECT_EQ(refTimingDepth(request).get(), 1);
  EXPECT_TRUE(refLogChannel(derivedA).sameQueue(refLogChannel(derivedB)));
  EXPECT_TRUE(refConnection(derivedA).connRequestChan.sameQueue(refConnection(derivedB).connRequestChan));
}

}  // namespace
}  // namespace tavix
