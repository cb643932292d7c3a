// The ascension logs of the characters: the list page of /custom-logs, parsing one log with the
// user's parse script and uploading the result to the log server, and the bzip2 compression of the
// logs of earlier ascensions after a login. Uses qel/util (directories, SQLite, regex, printed values),
// the platform's log copy, the single HTTP request of qel/http, zlib, bzip2 and OpenSSL's Base64.
//
// The parse script runs in the Lua layer above this one, so the caller hands it in as a LogParser:
// the local page passes lua::runParseLogScript.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qel/util/sqlite.hpp"

namespace tavix::ascension_log {

// What a parse script declares about the log it parsed (set_log_info).
struct ParsedLogInfo {
  std::int64_t logPlayerId = 0;
  std::string logCharacterName;
  std::int64_t logAscension = 0;
  std::string logSecretKey;  // md5Hex of the key text the script passed
  friend bool operator==(const ParsedLogInfo&, const ParsedLogInfo&) = default;
};

// The outcome of one parse: the parsed log as JSON text (empty when the script failed) and what the
// script declared, if anything.
struct ParseLogResult {
  std::string jsonText;
  std::optional<ParsedLogInfo> info;
};

// Runs the parse script over an open log database.
using LogParser = std::function<ParseLogResult(qel::util::Database&)>;

// ---------------------------------------------------------------------------------------------
// The log page

// /custom-logs after its pwd check. Without `which`: the list page of every log in the log directory.
// With it: `which` must be the key ("<character>-<number>") of a log the list offers now, else
// InternalError before any file is touched; the log (its compressed file when there is one) is copied
// to the working copy, parsed and uploaded, and the result is parseAndUploadLog's page. Failures of the
// copy, the script set-up and the upload are raised.
std::string ascension_logs_page(const std::optional<std::string>& which, const std::string& pwd,
                                const LogParser& parser);

// Parses the database at `databasePath` (the working copy) and, when the script declared its log and
// produced JSON text, writes logs/parsed/parsed-log-<logKey>.json and uploads it to the log server
// (TAVIX_LOG_SERVER). Returns the upload page or the one-line message of what went wrong.
std::string parseAndUploadLog(const std::string& databasePath, const std::string& logKey, const LogParser& parser);

// The upload form's base64gzippedjsonlog value: Base64 of the gzip stream of the bytes.
std::string base64GzippedText(const std::string& bytes);

// ---------------------------------------------------------------------------------------------
// Compression of old logs

// A sequence of byte pieces produced one at a time: the next piece, or absent at the end.
using PieceSource = std::function<std::optional<std::string>()>;
// The wait before each piece is taken.
using Pause = std::function<void()>;

inline constexpr std::chrono::milliseconds kPiecePause{100};
// Sleeps kPiecePause.
void pieceWait();

// Takes every piece of the sequence, calling `pause` before each one, and returns them joined; a
// sequence without pieces returns at once.
std::string forcePaced(const PieceSource& source, const Pause& pause = pieceWait);

// What tests replace in a compression run; an empty member keeps the real behaviour.
struct CompressionHooks {
  Pause pause;
  // Makes the compressed pieces of the plain file at the path (real: bzip2 of its bytes).
  std::function<PieceSource(const std::string& plainPath)> compressor;
  // Called when the compressed bytes are complete in the temporary file, before it is renamed to
  // the target (a failure here stands for a crash between write and rename).
  std::function<void(const std::string& tempPath, const std::string& target)> beforeRename;
  // Called when another run holds this character's lock and this run is about to wait for it.
  std::function<void()> waitingForLock;
};

// After a login: compresses the plain logs of ascensions 1 .. currentAscension-1 of the character
// with bzip2 (written to a temporary file, then renamed), verifies each against its plain file and
// removes the plain file, and then its journal, only when they are equal. Each log is first opened
// once as a database, so that a journal left by a crash is rolled back; a file that is not a database
// is compressed as it is. Runs of one character take turns. A failure ends the run and is raised (the
// caller's labelled thread reports it).
void compress_old_logs(const std::string& characterName, std::int64_t currentAscension);
void compress_old_logs(const std::string& characterName, std::int64_t currentAscension,
                       const CompressionHooks& hooks);

}  // namespace tavix::ascension_log
