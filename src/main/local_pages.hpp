// The proxy's own pages behind the pwd check: the Lua state cache reset, the ascension-log page, the
// settings page and the automation script. The request handler runs them behind its state guard.
// Uses the game status, the state store, the ascension-log page and the script runners.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "qel/http_lowlevel/message.hpp"
#include "qel/util_types.hpp"

namespace tavix::main {

using LocalPage = std::function<qel::http_lowlevel::Response()>;

// True for the four paths the proxy answers itself.
bool isLocalPagePath(std::string_view path);

// Runs `page` when the first "pwd" of the request parameters equals the game status's pwd exactly;
// otherwise answers "Invalid pwd field" and does nothing else.
qel::http_lowlevel::Response pwdCheck(const Uri& uri, const FormFields& params, const RefType& loaded,
                                      const LocalPage& page);

// The local page of `uri` (one of isLocalPagePath) behind its pwd check. `loaded` is the context after
// the state load; failures (an unknown settings action, a failing log page or script runner) pass on.
qel::http_lowlevel::Response localPage(const Uri& uri, const std::optional<FormFields>& fields, const RefType& loaded);

}  // namespace tavix::main
