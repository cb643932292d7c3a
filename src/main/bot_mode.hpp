// The bot-script mode: one Lua bot script run against the game server after a challenge-response
// login of its own, without the local server. Its log-file writes are dropped except the HTTP log.
#pragma once

#include <string>
#include <string_view>

namespace tavix::main {

// The bot's credentials come from the environment only; nothing is built in.
inline constexpr const char* kBotLoginVariable = "TAVIX_BOT_LOGIN";
inline constexpr const char* kBotPasswordMd5Variable = "TAVIX_BOT_PASSWORD_MD5";

// "tavix/<version> (<platform>) BotScript/0.1 (<script path as given>)".
std::string botUserAgent(std::string_view scriptPath);

// Logs in to the bot server (TAVIX_BOT_SERVER, else the game's main address), loads the status (the
// state load fails: the bot mode has no databases) and runs the script. Fails, with nothing caught,
// when the credentials are missing, the login fails or the script cannot be run.
void runBotMode(const std::string& scriptPath);

}  // namespace tavix::main
