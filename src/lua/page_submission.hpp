// The page-submission host functions: raw_submit_page (load a page and wait), raw_async_submit_page
// (start the load, return a callback that waits), raw_make_href (a link by the same rules), with the
// checks of their parameter tables and the page shown while page loading is blocked. Pages are loaded
// through the bound context's page function, so they pass the page stage like browser pages.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qel/util_types.hpp"
#include "scripting/lua_modded/lua_modded.hpp"

namespace tavix::lua {

// Where a page function returns the blocked page.
inline constexpr std::string_view kBlockedPageUrl = "/tavix-page-loading-blocked";

// The parameters argument at `position`: absent for none or nil, else the {key=..., value=...}
// elements of the table up to its first nil element. Raises LuaError with the texts of a bad table.
std::optional<FormFields> read_params_arg(lua_State* L, int position);

// The fields of the table at `index` in traversal order (names as text, values as bytes); raises
// LuaError "Table keys/values are not strings: (<tag>,<tag>)" at the first field that is not two strings.
FormFields read_string_table(lua_State* L, int index);

// The request a page function makes for (method, url, parameters): the request URL text and the form
// fields. Pure; raises LuaError with the "submit page error: ..." texts.
std::pair<std::string, std::optional<FormFields>> check_submit_args(std::string_view method, std::string_view url,
                                                                    const std::optional<FormFields>& params);

// Waits for a loaded page (or the page stage's error page) and yields its text and final URI; may run
// any number of times, loading nothing again.
using SubmissionWait = std::function<std::pair<std::string, Uri>()>;

// Checks the arguments, then queues the load through the context's page function and returns at once.
SubmissionWait start_page_submission(const RefType& ref, std::string_view method, std::string_view url,
                                     const std::optional<FormFields>& params);

// Pushes the blocked page's text and URL (the reset link carries the session's pwd); returns 2.
int page_loading_blocked(const RefType& ref, lua_State* L);

// The raw host functions, bound to the context of the state's request. Each reads its own arguments.
int raw_submit_page(const RefType& ref, lua_State* L);        // pushes the page text and final URL
int raw_async_submit_page(const RefType& ref, lua_State* L);  // pushes async_submit_page_callback
int raw_make_href(const RefType& ref, lua_State* L);          // pushes the link text

}  // namespace tavix::lua
