// Stand-in chat handler: a plain relay through the session's chat worker, without the chat scripts
// or the chat database, until the chat relay is built (it replaces this file with the real
// `chatRequestHandler`).
#pragma once

#include <optional>

#include "qel/http_lowlevel/message.hpp"
#include "qel/util_types.hpp"

namespace tavix::main {

// Stand-in: fetches the URI through the context's chat worker and answers its body as JSON.
qel::http_lowlevel::Response chatRequestHandler(const Uri& uri, const std::optional<FormFields>& fields,
                                                const RefType& ref);

}  // namespace tavix::main
