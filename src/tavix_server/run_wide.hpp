// The run-wide record `GlobalRefStuff` and the run's logging: the main and the discarding log queue
// with their threads, the four text logs under logs/info/, the shutdown key, and the chat database
// with its five tables and its writer. Made once per run, before the server accepts anything.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "qel/util/append_file.hpp"
#include "qel/util_types.hpp"

namespace tavix::tavix_server {

// The chat tables, created at every start in this order; existing tables and rows are kept.
inline constexpr std::array<std::string_view, 5> kChatTableStatements = {
    "CREATE TABLE IF NOT EXISTS public(mid INTEGER PRIMARY KEY NOT NULL, time INTEGER NOT NULL, channel TEXT NOT "
    "NULL, playerid INTEGER NOT NULL, msg TEXT NOT NULL, rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS private(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time INTEGER NOT NULL, "
    "playerid INTEGER NOT NULL, msg TEXT NOT NULL, rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS other(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time INTEGER NOT NULL, msg "
    "TEXT NOT NULL, rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS unrecognized(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, rawjson TEXT NOT "
    "NULL);",
    "CREATE TABLE IF NOT EXISTS oldchat(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, text TEXT NOT NULL);",
};

inline constexpr std::string_view kChatDbKind = "sqlite3 chatlog";
inline constexpr std::string_view kChatDbFileName = "chat-log.sqlite3";

struct LogChannels {
  LogChannel mainLogChannel;
  LogChannel dropLogChannel;
  GlobalRefStuff globalRefStuff;
};

// Starts "tvs:droplogchan" and "tvs:logchan", then builds the run-wide record. Fails (threads already
// started keep running) when a log file, the chat database or one of its tables cannot be made.
LogChannels start_log_channels();

// "logs/info/<name>" under the working directory, opened for appending (created when missing).
std::shared_ptr<AppendFile> open_log_file(std::string_view name);

// The run-wide record: counters and flags, the four log files, a new shutdown key, and the chat
// database opened, its tables created and its writer "tvs:chatlogchan" started.
GlobalRefStuff make_global_ref_stuff();

// 16 bytes from the secure random source as 32 lower-case hex digits; a new key at every call.
std::string make_shutdown_secret_key();

}  // namespace tavix::tavix_server
