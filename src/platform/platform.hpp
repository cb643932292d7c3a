// The operations whose form depends on the operating system (here Linux): process start-up, the
// platform name, opening the browser, atomic file writes and the working copy of a log database.
// Uses the console sink for its progress lines, libbz2 for compressed copies.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavix::platform {

namespace detail {
// Process-wide settings made once before the program's main operation runs: SIGPIPE is ignored, so
// a peer that closes its socket gives a write error instead of ending the process.
void startPlatform();

// Renames `from` over `to`, replacing it; throws on failure.
using RenameFunction = std::function<void(const std::string& from, const std::string& to)>;
void renameReplacing(const std::string& from, const std::string& to);

// writeFileAtomically with the rename step supplied by the caller (tests use it to reach the fallback).
void writeFileAtomicallyWith(const std::string& target, const std::string& directory, std::string_view text,
                             const RenameFunction& rename);
}  // namespace detail

// Runs the action with the platform set up and returns its result; a failure passes on unchanged.
// Linux has nothing to shut down afterwards.
template <class Action>
decltype(auto) withPlatformStartup(Action&& action) {
  detail::startPlatform();
  return std::invoke(std::forward<Action>(action));
}

// "linux"; part of the user agents.
const std::string& platformName();

// Starts `xdg-open http://localhost:PORT/` without a shell and without waiting for it; throws
// std::system_error when the command cannot be started.
void openBrowser(int port);

// Writes exactly the bytes of `text` to a new temporary file "temp-file<N>.tmp" in `directory`, then
// renames it over `target`, printing its progress lines. When the rename fails, prints a warning and
// writes `target` directly (the same bytes), then deletes the temporary file.
void writeFileAtomically(const std::string& target, const std::string& directory, std::string_view text);

// The whole file as bytes, or absent when it does not exist (and only then); any other failure to
// open or read it throws std::system_error ("cannot open <path>" / "cannot read <path>").
std::optional<std::string> readFileIfExists(const std::string& path);
// The whole file as bytes; a missing file throws as well.
std::string readWholeFile(const std::string& path);

// Writes exactly the bytes of `text` to `path` directly (created, or its content replaced); throws
// std::system_error.
void writeWholeFile(const std::string& path, std::string_view text);

// The working copy for the log parser, relative to the working directory.
inline constexpr const char* kLogParseCopyPath = "cache/files/temp-logparse-file.sqlite3";

// Copies `source` to the log-parse copy (decompressing it as bzip2 data when `compressed`) and
// returns the copy's path. A missing source or data that is not bzip2 throws.
std::string copyLogDbToTemp(const std::string& source, bool compressed);

}  // namespace tavix::platform
