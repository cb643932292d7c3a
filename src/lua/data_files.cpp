#include "lua/data_files.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "lua/json_xml.hpp"
#include "platform/console.hpp"

namespace tavix::lua {

using scripting::lua_modded::pushHostText;
using scripting::lua_modded::StackValue;

namespace {

// One choice entry: (name, value) text pairs, of which "choice number" and "spoilers" count.
using ChoiceEntry = std::vector<std::pair<std::string, std::string>>;
// One item group: its label and item numbers.
using ItemGroup = std::pair<std::string, std::vector<std::int64_t>>;

// The value of the first pair named `name`, or none.
const std::string* firstNamed(const ChoiceEntry& entry, std::string_view name) {
  for (const auto& [key, value] : entry) {
    if (key == name) return &value;
  }
  return nullptr;
}

// The entry's choice number and spoiler texts, or InternalError naming the whole entry.
std::pair<std::int64_t, std::vector<std::string>> readChoiceEntry(const ChoiceEntry& entry) {
  const std::string* number = firstNamed(entry, "choice number");
  const std::string* spoilers = firstNamed(entry, "spoilers");
  std::optional<std::int64_t> n = number ? qel::util::readMaybe<std::int64_t>(*number) : std::nullopt;
  std::optional<std::vector<std::string>> texts =
      n && spoilers ? qel::util::readMaybe<std::vector<std::string>>(*spoilers) : std::nullopt;
  if (!texts) throw InternalError("Invalid choice spoiler, id: " + qel::util::showValue(entry));
  return {*n, std::move(*texts)};
}

}  // namespace

namespace detail {
void printDataFileError(const std::string& path, const std::string& text) {
  platform::consoleLine("=== ERROR ===");
  platform::consoleLine("Error reading data file: " + path);
  platform::consoleLine(text);
  platform::consoleLine("=== ERROR ===");
}
}  // namespace detail

int get_recipes(lua_State* L) {
  pushHostText(L, platform::readWholeFile(kRecipesPath));
  return 1;
}

int get_fallback_choicespoilers(lua_State* L) {
  auto entries = readDataFile<std::vector<ChoiceEntry>>(kChoiceSpoilersPath);
  lua_newtable(L);
  const int table = lua_gettop(L);
  for (const ChoiceEntry& entry : entries) {
    auto [number, texts] = readChoiceEntry(entry);
    std::vector<std::pair<std::int64_t, std::string>> fields;
    fields.reserve(texts.size());
    std::int64_t index = 1;
    for (std::string& text : texts) fields.emplace_back(index++, std::move(text));
    StackValue<std::int64_t>::push(L, number);
    lua_newtable(L);
    setTableFields(L, fields);
    lua_settable(L, table);  // a later entry with the same number replaces the earlier one
  }
  return 1;
}

int get_pulverize_groups(lua_State* L) {
  auto groups = readDataFile<std::vector<ItemGroup>>(kPulverizeGroupsPath);
  lua_newtable(L);
  const int table = lua_gettop(L);
  std::int64_t index = 1;
  for (const auto& [label, items] : groups) {
    StackValue<std::int64_t>::push(L, index++);
    lua_newtable(L);
    const int group = lua_gettop(L);
    pushHostText(L, "label");
    pushHostText(L, label);
    lua_settable(L, group);
    pushHostText(L, "items");
    lua_newtable(L);
    std::vector<std::pair<std::int64_t, bool>> members;
    members.reserve(items.size());
    for (std::int64_t item : items) members.emplace_back(item, true);
    setTableFields(L, members);
    lua_settable(L, group);
    lua_settable(L, table);
  }
  return 1;
}

}  // namespace tavix::lua
