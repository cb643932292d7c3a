// Stand-in request and chat handlers: a plain relay through the session's workers, without scripts,
// state or local pages, until the request pipeline and the chat relay are built (they replace this
// file with the real `proxyRequestHandler` and `chatRequestHandler`).
#pragma once

#include <optional>

#include "qel/http_lowlevel/message.hpp"
#include "qel/util_types.hpp"

namespace tavix::main {

// Stand-in: fetches the URI through the context's page worker and answers its body unchanged as HTML.
qel::http_lowlevel::Response proxyRequestHandler(const Uri& uri, const std::optional<FormFields>& fields,
                                                 const RefType& ref);

// Stand-in: fetches the URI through the context's chat worker and answers its body as JSON.
qel::http_lowlevel::Response chatRequestHandler(const Uri& uri, const std::optional<FormFields>& fields,
                                                const RefType& ref);

}  // namespace tavix::main
