// The chat relay: the browser's chat poll, the chat lines it sends and the icon request go to the game
// over the session's chat connection, pass the chat scripts and are recorded in the chat database.
// Uses the plain page fetch, the chat script runners and the chat database rows.
#pragma once

#include <optional>
#include <string_view>

#include "qel/http_lowlevel/message.hpp"
#include "qel/util_types.hpp"

namespace tavix::main {

// A sendchat.lua result beginning with this sends the rest in place of the typed line.
inline constexpr std::string_view kRawSendPrefix = "//tavix:sendgraf:";

// Answers "/newchatmessages.php", "/submitnewchat.php" and "/favicon.ico" as JSON, never loading the
// character state. A poll is recorded, then shown to chat.lua, whose text replaces the answer; a sent
// line passes sendchat.lua first and the game's answer is recorded and shown to sentchat.lua. Script
// errors are printed and the unchanged text or line is used; a failed fetch, a raw send for a request
// without a query, or a failing sentchat.lua fails the handler (the server answers its 500 page).
qel::http_lowlevel::Response chatRequestHandler(const Uri& uri, const std::optional<FormFields>& fields,
                                                const RefType& ref);

// The URI with its query written anew from its own pairs, each value named "graf" replaced by `graf`;
// fails when the URI has no query, as there is no line to replace.
Uri withGrafReplaced(const Uri& uri, std::string_view graf);

}  // namespace tavix::main
