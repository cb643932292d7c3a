// The records every operation passes explicitly (the per-request context `RefType` and what it
// holds), the program's one exception type `TavixException`, and the script kinds `ScriptMode`.
// Uses the concurrency primitives and the URI type; types owned by higher layers are only declared.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/http_lowlevel/request_queue.hpp"
#include "qel/util/append_file.hpp"
#include "qel/util/concurrency.hpp"
#include "qel/util/uri.hpp"

namespace tavix {

namespace qel::util {
class Database;
}
namespace qel::http_lowlevel {
struct WorkerItem;
}
namespace state {
struct LoadedState;
}
namespace lua {
class CachedLuaState;
}

using Json = nlohmann::ordered_json;
using UtcTime = std::chrono::system_clock::time_point;
using FormFields = std::vector<std::pair<std::string, std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One pending write of a log queue, a plain record: a ready line, or the parts of a timing, HTTP or
// Lua line that the writer thread formats itself, so the request's thread spends no time on the text;
// or, rarely, any other action of no result, run in its turn. The discarding queue's reader drops
// entries unrun.
struct LogEntry {
  enum class Kind : std::uint8_t { line, timingStart, timingEnd, httpLine, luaLine, action };

  // The line as it is.
  static LogEntry ofLine(std::shared_ptr<AppendFile> file, std::string line) {
    LogEntry entry;
    entry.file = std::move(file);
    entry.text = std::move(line);
    return entry;
  }
  static LogEntry ofAction(std::function<void()> action) {
    LogEntry entry;
    entry.kind = Kind::action;
    entry.action = std::move(action);
    return entry;
  }

  Kind kind = Kind::line;
  std::shared_ptr<AppendFile> file;
  std::string text;        // the line, or the message of a formatted line
  std::string connTag;     // HTTP lines
  std::chrono::system_clock::time_point time{};  // timing and HTTP lines
  std::int64_t depth = 0;  // timing lines
  double ms = 0;           // timing end, HTTP and Lua lines
  std::function<void()> action;
};
using LogChannel = DrainQueue<LogEntry>;
using DbAction = std::function<void(qel::util::Database&)>;
// A write that a database writer batching marked writes may run in one transaction with the writes
// queued next to it, each in a savepoint of its own; any other action runs alone, outside a
// transaction (tavix_server/db_writers.hpp).
struct GroupableDbWrite {
  DbAction write;
  void operator()(qel::util::Database& db) const { write(db); }
};
using RequestQueue = qel::http_lowlevel::RequestQueue;
// A decoded status answer (the top-level object of /api.php), shared by its readers, which only read
// it: several read it on every page, and its inventory makes it large.
using StatusAnswer = std::shared_ptr<const Json>;
// Filled once by one status load with the status object or its failure.
using StatusMailbox = Mailbox<StatusAnswer>;

// ---------------------------------------------------------------------------------------------
// Failures

class TavixException : public std::exception {
 public:
  enum class Kind {
    UrlMismatchException,
    NotLoggedInException,
    InValhallaException,
    ApiPageException,
    HttpRequestException,
    StateException,
    InternalError,
    LuaError,
    NetworkError,
  };

  Kind kind() const { return kind_; }
  // The kind's own text field: the message, or the expected URL of a mismatch.
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& displayText() const { return display_; }

 private:
  TavixException(Kind kind, std::string message, std::string display)
      : kind_(kind), message_(std::move(message)), display_(std::move(display)) {}
  friend TavixException UrlMismatchException(std::string expected, const Uri& received);
  friend TavixException NotLoggedInException();
  friend TavixException InValhallaException();
  friend TavixException ApiPageException(std::string message);
  friend TavixException HttpRequestException(const Uri& uri, std::exception_ptr cause);
  friend TavixException StateException();
  friend TavixException InternalError(std::string message);
  friend TavixException LuaError(std::string message);
  friend TavixException NetworkError(std::string message);

  Kind kind_;
  std::string message_;
  std::string display_;
};

TavixException UrlMismatchException(std::string expected, const Uri& received);
TavixException NotLoggedInException();
TavixException InValhallaException();
TavixException ApiPageException(std::string message);
TavixException HttpRequestException(const Uri& uri, std::exception_ptr cause);
TavixException StateException();
TavixException InternalError(std::string message);
TavixException LuaError(std::string message);
TavixException NetworkError(std::string message);

// The display text of any failure: what() of a std::exception, a fixed text for anything else.
std::string displayText(const std::exception_ptr& error);

// ---------------------------------------------------------------------------------------------
// Script kinds, ordered as declared (WHENEVER lowest).

enum class ScriptMode { WHENEVER, PROCESS, PRINTER, AUTOMATE, INTERCEPT };
std::string_view scriptModeName(ScriptMode mode);
// The printed form of a kind (its name), found by the printed value format.
inline std::string_view printedName(ScriptMode mode) { return scriptModeName(mode); }

// ---------------------------------------------------------------------------------------------
// Pages

// A fetched page: body bytes, the final URI and the response headers in order.
struct Page {
  std::string body;
  Uri uri;
  Headers headers;
};

// What a pipeline stage yields: a page, or an error page answered without further stages.
struct PageResult {
  bool isError = false;
  Page page;
};

// ---------------------------------------------------------------------------------------------
// Context records

struct RefType;

using PageAction = std::function<PageResult()>;
using FetchAction = std::function<Page()>;
using StatusAction = std::function<StatusAnswer()>;

// A page action that can also hand its result over instead of a copy of it (a page may be megabytes),
// for whoever holds the action alone and runs it only once; after that, runs yield an emptied result.
struct HandingPageAction {
  PageAction run;
  PageAction handOver;
  PageResult operator()() const { return run(); }
};
// Runs a page action that the caller holds alone, once: its result handed over where it can be.
inline PageResult runPageActionOnce(const PageAction& action) {
  if (const auto* handing = action.target<HandingPageAction>()) return handing->handOver();
  return action();
}

struct LogRefStuff {
  LogChannel logChannel;
  LogChannel mainLogChannel;
};

struct ProcessingRefStuff {
  std::function<PageAction(const RefType&, const Uri&, const std::optional<FormFields>&)> pageFunction;
  std::function<std::pair<FetchAction, StatusAction>(const RefType&, const Uri&, const std::optional<FormFields>&,
                                                     bool refresh)>
      requestFunction;
  std::function<StatusAction(const RefType&)> statusFunction;
};

struct ConnectionType {
  std::optional<std::string> connCookie;
  std::string connUserAgent;
  Uri connServerUri;
  Cell<UtcTime> connLastRequestEnd;
  std::string connTag;
  RequestQueue connRequestChan = RequestQueue::unset();
};

using LuaStateCacheKey = std::pair<std::string, ScriptMode>;
using LuaStateCache = std::map<LuaStateCacheKey, std::shared_ptr<lua::CachedLuaState>>;

// The outcome of a completed status load: the failure, or the status object when `error` is null.
struct StatusOutcome {
  std::exception_ptr error;
  StatusAnswer status;
};

struct SessionDataType {
  Cell<StatusMailbox> apiStatusBoxRef;
  Cell<std::optional<StatusOutcome>> lastApiStatusResult;
  Cell<StatusAnswer> lastApiStatus;  // null until a load succeeds
  std::function<void(const RefType&, DbAction)> withLogDb;
  std::function<void(const RefType&, DbAction)> withStateDb;
  // Null until the state store has loaded the character's state.
  Cell<std::shared_ptr<const state::LoadedState>> loadedState;
  Cell<LuaStateCache> luaStateCache;
  Cell<std::optional<std::string>> lastStoredServerState;
};

struct ServerSessionType {
  RequestQueue chatConnChan = RequestQueue::unset();
  RequestQueue pageConnChan = RequestQueue::unset();
  Cell<UtcTime> chatLastRequestEnd;
  Cell<UtcTime> pageLastRequestEnd;
  SessionDataType serverSessionData;
};

struct OtherRefStuff {
  ConnectionType connection;
  SessionDataType sessionData;
};

// One lock per file name, made on first use and kept for the run: a user that reads a file, changes
// it and writes it back holds the file's lock across the three steps.
using FileLocks = Cell<std::map<std::string, std::shared_ptr<std::mutex>>>;

struct GlobalRefStuff {
  Cell<std::int64_t> timingDepth{0};
  Cell<bool> luaScriptingBlocked{false};
  std::shared_ptr<AppendFile> filesDownloadedLog;
  std::shared_ptr<AppendFile> timingLog;
  std::shared_ptr<AppendFile> luaLog;
  std::shared_ptr<AppendFile> httpLog;
  std::string shutdownSecretKey;
  Cell<bool> shutdownRequested{false};
  std::function<void(DbAction)> queueChatDbAction;
  // Serialises the read-change-write of each chat state file.
  FileLocks chatStateFileLocks;
  // What the end of a run waits for, so that nothing queued is lost: the page-load rows still being
  // prepared (each waits for the status load behind its page), and the chat writer's queue.
  WorkCounter pageLogJobs;
  // Page-load rows are queued in the order their pages were processed, although each waits for its
  // own status load on a thread of its own: the log is read back in that order.
  TurnOrder pageLogTurns;
  BlockingQueue<DbAction> chatDbQueue = BlockingQueue<DbAction>::unset();
};

struct RefType {
  LogRefStuff refLog;
  ProcessingRefStuff refProcessing;
  OtherRefStuff refOther;
  bool refStateLoaded = false;
  GlobalRefStuff refGlobal;
  bool refSkipPrinter = false;
};

// Accessors that reach a field through the context.
inline const ConnectionType& refConnection(const RefType& ref) { return ref.refOther.connection; }
inline const SessionDataType& refSessionData(const RefType& ref) { return ref.refOther.sessionData; }
inline const LogChannel& refLogChannel(const RefType& ref) { return ref.refLog.logChannel; }
inline const Cell<std::int64_t>& refTimingDepth(const RefType& ref) { return ref.refGlobal.timingDepth; }
inline const Cell<bool>& refLuaScriptingBlocked(const RefType& ref) { return ref.refGlobal.luaScriptingBlocked; }
inline void refQueueChatDbAction(const RefType& ref, DbAction action) {
  ref.refGlobal.queueChatDbAction(std::move(action));
}
inline void refWithLogDb(const RefType& ref, DbAction action) {
  refSessionData(ref).withLogDb(ref, std::move(action));
}
inline void refWithStateDb(const RefType& ref, DbAction action) {
  refSessionData(ref).withStateDb(ref, std::move(action));
}
inline const auto& refPageFunction(const RefType& ref) { return ref.refProcessing.pageFunction; }
inline const auto& refRequestFunction(const RefType& ref) { return ref.refProcessing.requestFunction; }
inline StatusAction refStatus(const RefType& ref) { return ref.refProcessing.statusFunction(ref); }
// The session's loaded-state cell; fails with InternalError when this request's state is not loaded.
const Cell<std::shared_ptr<const state::LoadedState>>& loadedStateRef(const RefType& ref);

}  // namespace tavix
