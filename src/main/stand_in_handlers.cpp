#include "main/stand_in_handlers.hpp"

#include <utility>

#include "qel/http/http.hpp"
#include "tavix_server/response_builders.hpp"

namespace tavix::main {
namespace {

// Stand-in relay: one request through the context's worker, no status refresh.
Page relay(const Uri& uri, const std::optional<FormFields>& fields, const RefType& ref) {
  return qel::http::queueHttpRequest(ref, uri, fields, false).page();
}

}  // namespace

qel::http_lowlevel::Response proxyRequestHandler(const Uri& uri, const std::optional<FormFields>& fields,
                                                 const RefType& ref) {
  return tavix_server::make_html_response(relay(uri, fields, ref).body, {});
}

qel::http_lowlevel::Response chatRequestHandler(const Uri& uri, const std::optional<FormFields>& fields,
                                                const RefType& ref) {
  return tavix_server::make_ok_response(
      relay(uri, fields, ref).body,
      {{"Content-Type", "application/json; charset=UTF-8"}, {"Cache-Control", "no-cache"}});
}

}  // namespace tavix::main
