#include "main/page_stage.hpp"

#include <atomic>
#include <memory>
#include <utility>
#include <variant>

#include "hardcoded_game_stuff/message_box.hpp"
#include "logging/logging.hpp"
#include "lua/runners.hpp"
#include "main/request_handler.hpp"
#include "platform/console.hpp"
#include "qel/http/http.hpp"
#include "qel/util/threads.hpp"
#include "qel/util/util.hpp"
#include "state/loaded_state.hpp"

namespace tavix::main {
namespace {

void append(FormFields& to, std::optional<FormFields> from) {
  if (from) to.insert(to.end(), std::make_move_iterator(from->begin()), std::make_move_iterator(from->end()));
}

// What the page-load row of one page needs.
struct LogJob {
  std::shared_ptr<const RefType> ref;
  StatusAction statusBefore;
  StatusAction statusAfter;
  logging::LocalTime time;
  std::optional<logging::LoggedState> stateBefore;
  Uri requested;
  std::optional<FormFields> fields;
  Uri retrieved;
  std::string pageText;
  std::optional<logging::LoggedState> stateAfter;
};

// The page's row: the status before the page and the one loaded behind it (waited for, unless they
// are in already), then, when a turn to wait for is given, that turn, then the row.
void writeRow(LogJob& job, const TurnOrder::Ticket* turn) {
  try {
    StatusOutcome before{nullptr, job.statusBefore()};
    StatusOutcome after;
    try {
      after.status = job.statusAfter();
    } catch (const std::exception&) {
      after.error = std::current_exception();
    }
    if (turn != nullptr) turn->waitTurn();
    logging::log_page_result(*job.ref, std::move(before), job.time, std::move(job.stateBefore), job.requested,
                             std::move(job.fields), job.retrieved, std::move(job.pageText), std::move(after),
                             std::move(job.stateAfter));
  } catch (const TavixException& e) {
    platform::consoleLine("processpage logging error: " + e.displayText());
  }
}

// One piece of counted work, from its making until the last copy of its holder goes.
class CountedWork {
 public:
  explicit CountedWork(WorkCounter counter) : counter_(std::move(counter)) { counter_.begin(); }
  CountedWork(const CountedWork&) = delete;
  CountedWork& operator=(const CountedWork&) = delete;
  ~CountedWork() { counter_.end(); }

 private:
  WorkCounter counter_;
};

// Records the page load once the status loads before and after the page are in, in page order.
// Where the status actions show which mailboxes they read, nothing waits: the row is written by
// whoever fills the later of them (the session worker, right after it decodes the status behind the
// page) or, when its turn has not come yet, by whoever finishes the row before it. Otherwise a
// "proxy:logresult" thread waits for them.
void logWhenStatusIsIn(const RefType& ref, LogJob job) {
  // Counted from before the caller has its page, so that the end of the run waits for this row.
  auto counted = std::make_shared<CountedWork>(ref.refGlobal.pageLogJobs);
  std::shared_ptr<TurnOrder::Ticket> turn = ref.refGlobal.pageLogTurns.draw();
  const auto* before = job.statusBefore.target<StatusOfMailbox>();
  const auto* after = job.statusAfter.target<qel::http::QueuedStatusAction>();
  if (before == nullptr || after == nullptr) {
    qel::util::forkLabelled("proxy:logresult", [job = std::make_shared<LogJob>(std::move(job)), counted, turn] {
      writeRow(*job, turn.get());
      turn->finish();
    });
    return;
  }
  const StatusMailbox beforeBox = before->mailbox;
  // The page is in, so the request's outcome is: this does not wait.
  const StatusMailbox afterBox = after->statusBox();
  auto shared = std::make_shared<LogJob>(std::move(job));
  beforeBox.whenFilled([afterBox, shared, counted, turn] {
    afterBox.whenFilled([shared, counted, turn] {
      turn->runInTurn(
          [shared, counted] { qel::util::runLabelled("proxy:logresult", [&] { writeRow(*shared, nullptr); }); });
    });
  });
}

// The "proxy:process" work: fetch, process-page.lua, the page-load row on its way, and the result.
PageResult processFetched(const RefType& ref, const Uri& uri, const std::optional<FormFields>& fields,
                          const FetchAction& fetch, LogJob job) {
  try {
    // The page stage holds the request's only page action and runs it once: it takes the page.
    const auto* queued = fetch.target<qel::http::QueuedPageAction>();
    Page fetched = logging::log_time_interval(ref, "fetchpage: " + uri.text(),
                                              [&] { return queued != nullptr ? queued->takePage() : fetch(); });
    lua::TextOutcome processed = logging::log_time_interval(ref, "processing: " + uri.text(), [&] {
      return lua::runProcessPageScript(ref, uri, fetched.uri, fetched.body, scriptParameters({uri, fetched.uri}, fields));
    });
    job.stateAfter = stateForLog(ref);
    job.retrieved = fetched.uri;

    PageResult result;
    if (auto* error = std::get_if<lua::ErrorPair>(&processed)) {
      const std::string text = error->message + "\n" + error->traceback;
      platform::consoleLine("Error processing page[" + uri.text() + "]: " + text);
      result.isError = true;
      result.page.body = hardcoded_game_stuff::add_error_message_to_page("process-page.lua error: " + text, fetched.body);
      job.pageText = std::move(fetched.body);
    } else {
      result.page.body = std::move(std::get<std::string>(processed));
      job.pageText = std::move(fetched.body);
    }
    result.page.uri = std::move(fetched.uri);
    result.page.headers = std::move(fetched.headers);
    logWhenStatusIsIn(ref, std::move(job));
    return result;
  } catch (const std::exception&) {
    const std::string text = displayText(std::current_exception());
    platform::consoleLine("Exception while processing page[" + uri.text() + "]: " + text);
    PageResult result;
    result.isError = true;
    result.page.body =
        hardcoded_game_stuff::add_error_message_to_page("process-page.lua exception: " + text, "{ Tavix page processing. }");
    result.page.uri = qel::util::mkUri("/error");
    return result;
  }
}

}  // namespace

std::optional<logging::LoggedState> stateForLog(const RefType& ref) {
  if (!qel::util::canReadState(ref)) return std::nullopt;
  const std::shared_ptr<const state::LoadedState> loaded = loadedStateRef(ref).get();
  if (!loaded) throw InternalError("the request's state is loaded but the session holds none");
  const state::StateMaps& maps = loaded->maps;
  return logging::LoggedState{maps.session, maps.character, maps.ascension, maps.day};
}

FormFields scriptParameters(std::initializer_list<std::reference_wrapper<const Uri>> uris,
                            const std::optional<FormFields>& fields) {
  FormFields params;
  for (const Uri& uri : uris) append(params, qel::util::uriParams(uri));
  append(params, fields);
  return params;
}

namespace {

// One page's fetch and processing. Whoever needs the result first does the work: the caller that waits
// for the page (so the page does not cross to another thread and back), or, when nobody has begun by the
// time the game server's answer is in, a labelled thread started then.
struct Processing {
  std::shared_ptr<const RefType> ref;
  Uri uri;
  std::optional<FormFields> fields;
  FetchAction fetch;
  LogJob job;
  std::atomic<bool> begun{false};
  Mailbox<std::shared_ptr<PageResult>> result;
};

void runIfNotBegun(Processing& work) {
  if (work.begun.exchange(true, std::memory_order_acq_rel)) return;
  // Waiters must never wait for ever, whatever ends this work.
  struct FillOnExit {
    const Mailbox<std::shared_ptr<PageResult>>& box;
    ~FillOnExit() { box.tryFail(std::make_exception_ptr(InternalError("page processing ended without a result"))); }
  } guard{work.result};
  work.result.tryPut(
      std::make_shared<PageResult>(processFetched(*work.ref, work.uri, work.fields, work.fetch, std::move(work.job))));
  work.fetch = nullptr;
}

// Run where the answer to the page's request comes in; must not throw.
void startUnlessBegun(const std::shared_ptr<Processing>& work) {
  if (work->begun.load(std::memory_order_acquire)) return;
  qel::util::runLabelled("proxy:process",
                         [&] { qel::util::forkLabelled("proxy:process", [work] { runIfNotBegun(*work); }); });
}

}  // namespace

PageAction processPage(const RefType& ref, const Uri& uri, const std::optional<FormFields>& fields) {
  auto work = std::make_shared<Processing>();
  LogJob& job = work->job;
  job.statusBefore = ref.refProcessing.statusFunction(ref);
  job.time = logging::currentLocalTime();
  job.stateBefore = stateForLog(ref);
  logging::log_downloaded_file(ref, uri, fields);
  auto [fetch, statusAfter] = refRequestFunction(ref)(ref, uri, fields, true);
  work->ref = std::make_shared<const RefType>(ref);
  work->uri = uri;
  work->fields = fields;
  work->fetch = std::move(fetch);
  job.ref = work->ref;
  job.statusAfter = std::move(statusAfter);
  job.requested = uri;
  job.fields = fields;

  if (const auto* queued = work->fetch.target<qel::http::QueuedPageAction>()) {
    // The caller that waits for the page does the work itself; a thread is needed only when nobody
    // has begun by the time the game server's answer is in. (A copy: once the answer is in, the work
    // may begin and drop the fetch.)
    const auto whenReplied = queued->whenReplied;
    whenReplied([work] { startUnlessBegun(work); });
  } else {
    qel::util::forkLabelled("proxy:process", [work] { runIfNotBegun(*work); });
  }
  return HandingPageAction{[work] {
                             runIfNotBegun(*work);
                             return *work->result.read();
                           },
                           [work] {
                             runIfNotBegun(*work);
                             return std::move(*work->result.read());
                           }};
}

PageAction fetchOnly(const RefType& ref, const Uri& uri, const std::optional<FormFields>& fields) {
  FetchAction fetch = refRequestFunction(ref)(ref, uri, fields, false).first;
  return [fetch = std::move(fetch)] { return PageResult{false, fetch()}; };
}

}  // namespace tavix::main
