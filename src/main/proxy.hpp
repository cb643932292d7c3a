// Start-up and the command line: the proxy mode (working directories, then the local server with the
// request and chat handlers) and the bot-script mode, and the process's exit status.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::main {

inline constexpr std::string_view kRequiredScript = "scripts/process-page.lua";
// Created in this order, relative to the working directory, when the required script is there.
inline constexpr std::array<std::string_view, 9> kProxyDirectories = {
    "cache",     "cache/data",  "cache/files",
    "logs",      "logs/chat",   "logs/scripts",
    "logs/info", "logs/parsed", "scripts/custom-autoload"};
inline constexpr int kDefaultPort = 18481;

// Exit statuses of the process.
inline constexpr int kExitNormal = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitInterrupt = 252;

// The local port: TAVIX_PORT read as an integer, 18481 when unset. Read where the port is first used:
// a text that is not an integer (or not a port number) fails there.
int proxyPort();

// The proxy mode: the scripts check and the directories, then the server until it shuts down. Every
// failure of the server, the user's interrupt included, is printed as "mainError: <text>".
void runProxyMode();

// Runs the mode the arguments (without the program name) name, then prints
// "INFO: Done! (main finished)". Exactly "--runbotscript FILE" is the bot-script mode.
void tavixMain(const std::vector<std::string>& args);

// tavixMain inside the platform start-up, with the outermost catch: returns the exit status (a
// failure's text goes to standard error).
int runProgram(const std::vector<std::string>& args);

}  // namespace tavix::main
