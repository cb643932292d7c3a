// Chat database rows: each chat answer the chat relay passes on becomes one row per message in the
// public, private, other or unrecognized table, or one oldchat row when it is not a message list.
// Rows are queued on the run's chat database writer (refQueueChatDbAction); nothing here waits.
#pragma once

#include <string_view>

#include "qel/util_types.hpp"

namespace tavix::logging {

// Queues the rows of one chat answer, in message order. Never fails: an answer that is not a JSON
// object with a "msgs" array becomes one oldchat row holding the whole text.
void log_chat_messages(const RefType& ref, std::string_view answer);

// Classifies one element of "msgs" and queues its row; prints a warning for what it cannot place.
void handle_msg(const RefType& ref, const Json& message);

}  // namespace tavix::logging
