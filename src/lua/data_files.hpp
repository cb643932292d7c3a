// The host functions that hand the data files of cache/data to the scripts: get_recipes (the recipes
// text), get_fallback_choicespoilers and get_pulverize_groups (printed lists read with
// readDataFile). They read their file on every call and keep nothing. Uses the printed value format.
#pragma once

#include <string>

#include "platform/platform.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util_types.hpp"
#include "scripting/lua_modded/lua_modded.hpp"

namespace tavix::lua {

inline constexpr const char* kRecipesPath = "cache/data/recipes";
inline constexpr const char* kChoiceSpoilersPath = "cache/data/choice-spoilers";
inline constexpr const char* kPulverizeGroupsPath = "cache/data/pulverize-groups";

namespace detail {
// "=== ERROR ===", "Error reading data file: <path>", the file's whole text, "=== ERROR ===".
void printDataFileError(const std::string& path, const std::string& text);
}  // namespace detail

// The one printed T that the file at `path` holds. A file that does not read as T prints the four
// error lines and raises InternalError "Failed to read data file: <path>"; a missing or unreadable
// file raises its file error.
template <class T>
T readDataFile(const std::string& path) {
  std::string text = platform::readWholeFile(path);
  if (auto value = qel::util::readMaybe<T>(text)) return std::move(*value);
  detail::printDataFileError(path, text);
  throw InternalError("Failed to read data file: " + path);
}

// Raw host functions; arguments are ignored. Each pushes one value and returns 1.
int get_recipes(lua_State* L);                  // the recipes file as one string
int get_fallback_choicespoilers(lua_State* L);  // choice number → {spoiler texts...}
int get_pulverize_groups(lua_State* L);         // {{label = text, items = {[item] = true...}}...}

}  // namespace tavix::lua
