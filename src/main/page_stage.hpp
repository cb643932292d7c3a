// The page stage: `processPage` fetches a page with a status refresh, runs process-page.lua over it
// (in the thread that waits for the page, or in one of its own, "proxy:process", when nobody waits by
// the time the answer is in) and records the load in the ascension's page-load log once the status
// load behind the page is in, in page order; `fetchOnly` is the plain fetch the chat relay uses. Both
// are page functions of the context (ProcessingRefStuff::pageFunction).
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>

#include "logging/page_log.hpp"
#include "qel/util_types.hpp"

namespace tavix::main {

// Returns as soon as the request is queued. The action waits for
// the page result (a failed fetch or script shows as an error page, never as a failure) and may run
// any number of times. Fails itself only when the status action, the state snapshot or the queuing
// fails.
PageAction processPage(const RefType& ref, const Uri& uri, const std::optional<FormFields>& fields);

// The page as fetched, without status refresh, script, thread or log row; the action fails when the
// fetch fails.
PageAction fetchOnly(const RefType& ref, const Uri& uri, const std::optional<FormFields>& fields);

// What a page-load row keeps of the session's loaded state: absent when this request's state is not
// loaded; fails when it is said to be loaded but the session holds none.
std::optional<logging::LoggedState> stateForLog(const RefType& ref);

// The parameters a script is given: the query pairs of each URI in order (the requested one, then the
// retrieved one where there is a page), then the form fields; an absent query or absent fields add
// nothing.
FormFields scriptParameters(std::initializer_list<std::reference_wrapper<const Uri>> uris,
                            const std::optional<FormFields>& fields);

}  // namespace tavix::main
