// A place for ascension-log tests: a temporary directory that is both the working directory (with
// scripts/, cache/files/ and logs/parsed/) and TAVIX_DIRECTORY (whose logs/raw/ holds the logs), a
// fake log server, and makers of real log databases and bzip2 files.
#pragma once

#include <bzlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/util/sqlite.hpp"
#include "support/fake_game_server.hpp"
#include "support/temp_dir.hpp"

namespace tavix::test {

inline constexpr const char* kPageLoadsTable =
    "CREATE TABLE pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, requestedurl "
    "TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

// The bzip2 stream of the bytes (900 k blocks, as the program writes them).
inline std::string bzip2(const std::string& bytes) {
  std::vector<char> out(bytes.size() + bytes.size() / 100 + 600);
  auto outSize = static_cast<unsigned>(out.size());
  const int rc = BZ2_bzBuffToBuffCompress(out.data(), &outSize, const_cast<char*>(bytes.data()),
                                          static_cast<unsigned>(bytes.size()), 9, 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("bzip2 failed in the test");
  return std::string(out.data(), outSize);
}

// The bytes the bzip2 stream holds.
inline std::string bunzip2(const std::string& compressed, std::size_t expectedSize) {
  std::vector<char> out(expectedSize + 1);
  auto outSize = static_cast<unsigned>(out.size());
  const int rc = BZ2_bzBuffToBuffDecompress(out.data(), &outSize, const_cast<char*>(compressed.data()),
                                            static_cast<unsigned>(compressed.size()), 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("bunzip2 failed in the test: " + std::to_string(rc));
  return std::string(out.data(), outSize);
}

class LogWorld {
 public:
  LogWorld() : cwd_(dir_.path()), base_("TAVIX_DIRECTORY", dir_.path()), noProxy_("TAVIX_USE_PROXY_SERVER", std::nullopt) {
    for (const char* d : {"scripts", "cache/files", "logs/parsed", "logs/raw"})
      std::filesystem::create_directories(dir_.file(d));
  }

  std::string file(const std::string& relative) const { return dir_.file(relative); }
  std::string logFile(const std::string& name) const { return dir_.file("logs/raw/" + name); }

  // A log database at the path whose one row carries the character's game status.
  static void makeLog(const std::string& path, const std::string& character, int playerId, int ascensions,
                      const std::string& pagetext = "page") {
    qel::util::Database db = qel::util::Database::open(path);
    qel::util::runDbCommand(db, kPageLoadsTable, {});
    qel::util::runDbCommand(
        db,
        "INSERT INTO pageloads(time, statusafter, sessionid, requestedurl, retrievedurl, pagetext) "
        "VALUES ('2026-01-01 00:00:00 UTC', ?1, 's', '/main.php', '/main.php', ?2);",
        // What the program records: the game's whole status answer, the character in its "status" member.
        {"{\"status\":{\"name\":\"" + character + "\",\"playerid\":\"" + std::to_string(playerId) +
             "\",\"ascensions\":\"" + std::to_string(ascensions) + "\"},\"inventory\":{}}",
         pagetext});
  }

 private:
  TempDir dir_;
  ScopedCwd cwd_;
  ScopedEnv base_;
  ScopedEnv noProxy_;
};

}  // namespace tavix::test
