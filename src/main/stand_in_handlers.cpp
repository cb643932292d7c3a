/*
 * Passes a chat request on to the game and hands back only the body, leaving out the fetched
 * page's own headers and address.
 */
#include "main/stand_in_handlers.hpp"

#include <utility>

#include "qel/http/http.hpp"
#include "tavix_server/response_builders.hpp"

namespace tavix::main {

qel::http_lowlevel::Response chatRequestHandler(const Uri& uri, const std::optional<FormFields>& fields,
                                                const RefType& ref) {
  // One request through the context's worker, no status refresh.
  Page page = qel::http::httpRequest(ref, uri, fields, false).first();
  // The content type is fixed, whatever type the game's answer had.
  return tavix_server::make_ok_response(std::move(page.body), {{"Content-Type", "application/json; charset=UTF-8"},
                                                               {"Cache-Control", "no-cache"}});
}

}  // namespace tavix::main
