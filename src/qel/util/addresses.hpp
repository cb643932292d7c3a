// The outside addresses that are settings rather than fixed facts: neutral placeholders kept here, in
// one place, each overridable by an environment variable (tests point them at loopback).
#pragma once

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tavix::qel::util {

// The game's main address: the default game server and the bot mode's server.
inline constexpr std::string_view kDefaultGameServer = "https://www.example.net";
// The base (scheme and host) of the data-file download addresses.
inline constexpr std::string_view kDefaultDatafileSource = "https://data.example.net";
// The paths of the data-file downloads below the data-file source. Only the last segment of each is
// fixed (it is the name the file is saved under); the rest is a placeholder.
// The side files, in download order: a game client's main source file, a game bot service's XML
// list, two user scripts, and three files of the author's web site.
inline constexpr std::array<std::string_view, 7> kDatafileSidePaths = {"/client/source/client-main.txt",
                                                                       "/bot-service/list.xml",
                                                                       "/user-scripts/source/67792.user.js",
                                                                       "/user-scripts/source/68727.user.js",
                                                                       "/author/mallprices.json",
                                                                       "/author/consumable-advgain.json",
                                                                       "/author/zones.json"};
// The game client's data directory; each game data file's name is appended to it.
inline constexpr std::string_view kDatafileDataDirectory = "/client/data/";
// The log server: ascension-log uploads and the latest-version text.
inline constexpr std::string_view kDefaultLogServer = "https://logs.example.net";

namespace addresses_detail {
inline std::string setting(const char* variable, std::string_view placeholder) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') return value;
  return std::string(placeholder);
}
}  // namespace addresses_detail

// TAVIX_BOT_SERVER, else the game's main address.
inline std::string botServerAddress() { return addresses_detail::setting("TAVIX_BOT_SERVER", kDefaultGameServer); }
// TAVIX_DATAFILE_SOURCE: replaces the scheme and host of every data-file download address.
inline std::string datafileSourceBase() {
  return addresses_detail::setting("TAVIX_DATAFILE_SOURCE", kDefaultDatafileSource);
}
// TAVIX_LOG_SERVER, else the placeholder log server.
inline std::string logServerAddress() { return addresses_detail::setting("TAVIX_LOG_SERVER", kDefaultLogServer); }

}  // namespace tavix::qel::util
