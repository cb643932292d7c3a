// Compression of the logs of earlier ascensions: a journal left by a crash rolled back first, bzip2
// in paced pieces, put in place whole, verified against the plain file before the plain file (and its
// journal) goes.
#include <bzlib.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ascension_log/ascension_log.hpp"
#include "ascension_log/files.hpp"
#include "platform/console.hpp"
#include "platform/fd.hpp"
#include "qel/util/file_name.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util/sqlite.hpp"

namespace tavix::ascension_log {

using platform::consoleLine;

namespace {

constexpr const char* kLogKind = "sqlite3 log";
// The largest piece the compressor hands out.
constexpr std::size_t kCompressedPieceSize = 16376;
// Pieces in which the plain file is read and the compressed file is read back.
constexpr std::size_t kReadPieceSize = 64 * 1024;
constexpr int kBlockSize900k = 9;

// SQLite names a database's rollback journal after it.
constexpr const char* kJournalSuffix = "-journal";

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// Opens the log once as a database and reads its schema. SQLite rolls a hot journal (a write cut short
// by a crash) back into the file when it first reads it, so the bytes compressed afterwards are a
// whole database. A file that is not a database is left as it is; anything else (the file is locked
// past the busy timeout, cannot be read or written) is a failure of the run, as compressing a log
// that may still need its journal would keep a torn copy.
void rollBackInterruptedWrite(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db.get(), static_cast<int>(qel::util::busyTimeout().count()));
    rc = sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK || rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) return;
  const std::string message = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
  throw std::runtime_error("cannot open " + path + " as a database to roll back its journal: " + message);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openForReading(const std::string& path) {
  File file(std::fopen(path.c_str(), "rbe"));
  if (!file) throwErrno("cannot open " + path);
  return file;
}

// Up to `size` bytes of the file (fewer only at its end).
std::string readPiece(std::FILE* file, std::size_t size, const std::string& path) {
  std::string piece(size, '\0');
  const std::size_t got = std::fread(piece.data(), 1, size, file);
  if (got < size && std::ferror(file)) throwErrno("cannot read " + path);
  piece.resize(got);
  return piece;
}

// The file's bytes in pieces of kReadPieceSize.
PieceSource filePieces(const std::string& path) {
  auto file = std::make_shared<File>(openForReading(path));
  return [file, path]() -> std::optional<std::string> {
    std::string piece = readPiece(file->get(), kReadPieceSize, path);
    if (piece.empty()) return std::nullopt;
    return piece;
  };
}

class BzCompressor {
 public:
  explicit BzCompressor(const std::string& path) : path_(path), file_(openForReading(path)) {
    const int rc = BZ2_bzCompressInit(&stream_, kBlockSize900k, 0, 0);
    if (rc != BZ_OK) throw std::runtime_error("bzip2: cannot start compression (" + std::to_string(rc) + ")");
  }
  BzCompressor(const BzCompressor&) = delete;
  BzCompressor& operator=(const BzCompressor&) = delete;
  ~BzCompressor() { BZ2_bzCompressEnd(&stream_); }

  // The next piece of at most kCompressedPieceSize bytes, absent after the end of the stream.
  std::optional<std::string> next() {
    if (finished_) return std::nullopt;
    std::string piece(kCompressedPieceSize, '\0');
    stream_.next_out = piece.data();
    stream_.avail_out = static_cast<unsigned>(piece.size());
    while (stream_.avail_out > 0 && !finished_) {
      if (stream_.avail_in == 0 && !inputDone_) {
        input_ = readPiece(file_.get(), kReadPieceSize, path_);
        inputDone_ = input_.empty();
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<unsigned>(input_.size());
      }
      const int rc = BZ2_bzCompress(&stream_, inputDone_ ? BZ_FINISH : BZ_RUN);
      if (rc == BZ_STREAM_END) {
        finished_ = true;
      } else if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
        throw std::runtime_error("bzip2: compression failed (" + std::to_string(rc) + ") for " + path_);
      }
    }
    piece.resize(piece.size() - stream_.avail_out);
    if (piece.empty()) return std::nullopt;
    return piece;
  }

 private:
  std::string path_;
  File file_;
  bz_stream stream_{};
  std::string input_;
  bool inputDone_ = false;
  bool finished_ = false;
};

PieceSource bzip2Pieces(const std::string& path) {
  auto compressor = std::make_shared<BzCompressor>(path);
  return [compressor] { return compressor->next(); };
}

class BzDecompressor {
 public:
  BzDecompressor() {
    const int rc = BZ2_bzDecompressInit(&stream_, 0, 0);
    if (rc != BZ_OK) throw std::runtime_error("bzip2: cannot start decompression (" + std::to_string(rc) + ")");
  }
  BzDecompressor(const BzDecompressor&) = delete;
  BzDecompressor& operator=(const BzDecompressor&) = delete;
  ~BzDecompressor() { BZ2_bzDecompressEnd(&stream_); }
  bz_stream& stream() { return stream_; }

 private:
  bz_stream stream_{};
};

// Whether the compressed bytes decompress to exactly the bytes of the plain file, which is read
// piece by piece alongside. Data that does not decompress is a failure of the run.
bool decompressesTo(std::string& compressed, const std::string& plainPath, const std::string& compressedPath) {
  File plain = openForReading(plainPath);
  BzDecompressor decompressor;
  bz_stream& s = decompressor.stream();
  s.next_in = compressed.data();
  s.avail_in = static_cast<unsigned>(compressed.size());
  std::string out(kReadPieceSize, '\0');
  bool same = true;
  for (;;) {
    s.next_out = out.data();
    s.avail_out = static_cast<unsigned>(out.size());
    const int rc = BZ2_bzDecompress(&s);
    if (rc != BZ_OK && rc != BZ_STREAM_END)
      throw std::runtime_error("bzip2: " + compressedPath + " does not decompress (" + std::to_string(rc) + ")");
    const std::size_t produced = out.size() - s.avail_out;
    if (same && produced > 0) same = readPiece(plain.get(), produced, plainPath) == out.substr(0, produced);
    if (rc == BZ_STREAM_END) break;
    if (produced == 0 && s.avail_in == 0)
      throw std::runtime_error("bzip2: " + compressedPath + " ends before its stream does");
  }
  // Bytes after the stream, or plain bytes that the stream did not give back, make the two different.
  return same && s.avail_in == 0 && readPiece(plain.get(), 1, plainPath).empty();
}

// The character's lock: held for a whole run, so that two runs never work on one log at once. A
// file lock, released by the system however the run ends.
class CharacterLock {
 public:
  CharacterLock(const std::string& characterName, const std::function<void()>& waitingForLock)
      : fd_(::open(qel::util::pathForKind(kLogKind, characterName + ".compress-lock").c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_.get() < 0) throwErrno("cannot open the compression lock of " + characterName);
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK) throwErrno("cannot lock the compression lock of " + characterName);
    if (waitingForLock) waitingForLock();
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throwErrno("cannot lock the compression lock of " + characterName);
    }
  }

 private:
  platform::Fd fd_;
};

void compressOne(const std::string& path, const CompressionHooks& hooks) {
  const std::string target = path + ".bz2";
  if (std::filesystem::exists(target)) {
    consoleLine("Error: " + qel::util::showText(target) + " already exists.");
    return;
  }
  consoleLine("INFO: compressing " + path);
  rollBackInterruptedWrite(path);
  const Pause& pause = hooks.pause ? hooks.pause : Pause(pieceWait);
  const std::string compressed = forcePaced(hooks.compressor ? hooks.compressor(path) : bzip2Pieces(path), pause);
  detail::writeFileInPlace(target, compressed, hooks.beforeRename);
  consoleLine("INFO: compressed " + path);

  std::string readBack = forcePaced(filePieces(target), pause);
  if (!decompressesTo(readBack, path, target)) {
    consoleLine("ERROR: compressed file is different from the original.");
    return;
  }
  consoleLine("INFO: compression ok, removing file " + path);
  std::filesystem::remove(path);
  // Only once the log is gone: until then the journal belongs to it.
  std::filesystem::remove(path + kJournalSuffix);
}

}  // namespace

void pieceWait() { std::this_thread::sleep_for(kPiecePause); }

std::string forcePaced(const PieceSource& source, const Pause& pause) {
  std::string all;
  while (std::optional<std::string> piece = source()) {
    pause();
    all += *piece;
  }
  return all;
}

void compress_old_logs(const std::string& characterName, std::int64_t currentAscension) {
  compress_old_logs(characterName, currentAscension, CompressionHooks{});
}

void compress_old_logs(const std::string& characterName, std::int64_t currentAscension,
                       const CompressionHooks& hooks) {
  if (currentAscension <= 1) return;
  const std::string& name = qel::util::checkedFileNamePart(characterName, "an ascension log");
  CharacterLock lock(name, hooks.waitingForLock);
  for (std::int64_t n = 1; n < currentAscension; ++n) {
    const std::string path =
        qel::util::pathForKind(kLogKind, name + "-" + std::to_string(n) + ".ascension-log.sqlite3");
    if (!std::filesystem::exists(path)) continue;
    compressOne(path, hooks);
  }
}

}  // namespace tavix::ascension_log
