// What the host functions read of the game server and the log server: the session's status and
// inventory, the character's name, an item's API data, and a plain GET of an outside address.
//
// STAND-INS until the game-client library lands (qel/api and qel/http): the bodies in
// game_services.cpp do the same work through the context's statusFunction and requestFunction and
// the wire layer's buildRequest/httpDispatch. When that library exists, each body becomes one call of
// its getStatusObject, getInventoryCounts, getApiInfo(ref).apiName, getApiItemInfo and simpleHttpGet.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qel/util_types.hpp"

namespace tavix::lua {

// The member "status" of the session's status answer (waits for a pending load; raises its failure).
Json statusObject(const RefType& ref);
// The member "inventory" as (item id, count) pairs in member order.
std::vector<std::pair<std::int64_t, std::int64_t>> inventoryCounts(const RefType& ref);
// The character's name from the status answer.
std::string characterName(const RefType& ref);
// Queues the item request at once; the action waits for the answer and yields it as JSON (the same
// answer each time it runs, without a new request).
std::function<Json()> apiItemInfo(std::int64_t itemId, const RefType& ref);
// One GET of an absolute URI without cookie, sent directly; the body whatever the status code.
std::string simpleHttpGet(std::string_view userAgent, const Uri& uri);

}  // namespace tavix::lua
