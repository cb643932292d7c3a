/*
 * Wraps the Linux calls the program needs for files, the browser and process start-up, and turns
 * their failures into exceptions that name the path or action. The atomic write goes through a new
 * temporary file that is renamed over the target, with a plain overwrite as the fallback when the
 * rename fails. The log copy is either a file copy or a bzip2 decompression, both into one fixed
 * path. Descriptors and streams are held by owning types, so an exception on the way still closes
 * them.
 */
#include "platform/platform.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/console.hpp"
#include "platform/fd.hpp"

// POSIX leaves the declaration of this variable to the program; `openBrowser` hands it on as the
// child's environment.
extern char** environ;

namespace tavix::platform {
namespace {

// Attempts at finding a free temporary-file name before giving up.
constexpr int kTempFileAttempts = 100;
// Piece size for reading and writing the compressed log copy.
constexpr std::size_t kCopyChunk = 64 * 1024;
constexpr std::size_t kReadChunk = 4096;
// "BZh" and the block-size digit that open every bzip2 stream.
constexpr std::size_t kBzMagicSize = 4;

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// One `write` may take only part of the bytes, so the loop drops what was taken and goes on: of 10
// bytes with 4 written, the next call gets the remaining 6. Empty text makes no call.
void writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot write " + path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Numbers are unique within the process, since the counter is atomic and only goes up. The random
// start below 1000000 makes a clash with files of another run less likely; `createTempFile` deals
// with those that still happen.
std::uint64_t nextTempNumber() {
  static std::atomic<std::uint64_t> counter{std::random_device{}() % 1000000};
  return counter.fetch_add(1);
}

// Creates a new file "temp-file<N>.tmp" in the directory (exclusively); returns its path and descriptor.
std::pair<std::string, int> createTempFile(const std::string& directory) {
  std::string prefix = directory;
  // "cache" and "cache/" both give "cache/temp-file7.tmp" for number 7; an empty directory gives a
  // path relative to the working directory.
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  for (int attempt = 0; attempt < kTempFileAttempts; ++attempt) {
    std::string path = prefix + "temp-file" + std::to_string(nextTempNumber()) + ".tmp";
    // `O_EXCL` makes the open fail if the name exists, so a file of another process is never taken
    // over.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {path, fd};
    // Only a name already in use is worth another attempt; any other error would come back with
    // the next number.
    if (errno != EEXIST) throwErrno("cannot create a temporary file in \"" + directory + "\"");
  }
  throw std::runtime_error("cannot find a free temporary file name in \"" + directory + "\"");
}

struct FileCloser {
  // The result of this close is lost, which is why `decompressBzip2` closes its output by hand.
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openFile(const std::string& path, const char* mode) {
  File f(std::fopen(path.c_str(), mode));
  if (!f) throwErrno("cannot open " + path);
  return f;
}

// Owns one libbz2 decompression state. It cannot be copied because the library's internal state
// points back to the `bz_stream` it was set up with.
class BzDecompressor {
 public:
  BzDecompressor() { init(); }
  BzDecompressor(const BzDecompressor&) = delete;
  BzDecompressor& operator=(const BzDecompressor&) = delete;
  ~BzDecompressor() { BZ2_bzDecompressEnd(&stream_); }
  // Starts over for the next stream of a multi-stream file.
  void restart() {
    BZ2_bzDecompressEnd(&stream_);
    init();
  }
  bz_stream& stream() { return stream_; }

 private:
  void init() {
    // Clears the input and output pointers too, so a caller of `restart` has to save unread input
    // first. The null allocator fields make libbz2 use its default memory functions.
    stream_ = bz_stream{};
    int rc = BZ2_bzDecompressInit(&stream_, 0, 0);
    if (rc != BZ_OK) throw std::runtime_error("bzip2: cannot start decompression (" + std::to_string(rc) + ")");
  }
  bz_stream stream_{};
};

std::string bzErrorText(int rc) {
  switch (rc) {
    case BZ_DATA_ERROR_MAGIC: return "not bzip2 data";
    case BZ_DATA_ERROR: return "corrupt data";
    case BZ_MEM_ERROR: return "out of memory";
    default: return "error " + std::to_string(rc);
  }
}

// Decompresses piece by piece, so memory use does not grow with the file. Each round refills the
// input if it is used up, decompresses into an empty output buffer and writes what came out.
void decompressBzip2(const std::string& source, const std::string& target) {
  File in = openFile(source, "rb");
  File out = openFile(target, "wb");
  BzDecompressor dec;
  std::vector<char> inBuf(kCopyChunk);
  std::vector<char> outBuf(kCopyChunk);
  // The reference stays good across `restart`, which resets the same object in place.
  bz_stream& s = dec.stream();
  // A file may hold several streams one after the other (parallel compressors make them); bytes after
  // the last one that do not start a stream are ignored, as the bzip2 tool does.
  bool firstStream = true;
  std::size_t streamBytes = 0;  // input consumed by the current stream
  bool eof = false;
  for (;;) {
    // Input is read only when the previous piece is used up, as a call may stop early because the
    // output buffer is full.
    if (s.avail_in == 0 && !eof) {
      std::size_t n = std::fread(inBuf.data(), 1, inBuf.size(), in.get());
      if (std::ferror(in.get())) throwErrno("cannot read " + source);
      if (n == 0) eof = true;
      s.next_in = inBuf.data();
      s.avail_in = static_cast<unsigned>(n);
    }
    if (s.avail_in == 0 && eof) {
      // Input has run out in the middle of a stream. That is an error if no stream was completed
      // yet, which covers an empty file, or if the current one got past its opening bytes. After a
      // complete stream, 3 leftover bytes "BZh" are ignored (3 < 4), while a lone "BZh9" counts as
      // a cut-off stream.
      if (firstStream || streamBytes >= kBzMagicSize)
        throw std::runtime_error("bzip2: unexpected end of data in " + source);
      break;
    }
    s.next_out = outBuf.data();
    s.avail_out = static_cast<unsigned>(outBuf.size());
    unsigned before = s.avail_in;
    int rc = BZ2_bzDecompress(&s);
    // The library lowers `avail_in` by what it consumed: 1000 before and 200 after add 800.
    streamBytes += before - s.avail_in;
    // Bytes after a complete stream that open no new one end the loop normally; in the first
    // stream the same code falls through to the error below.
    if (rc == BZ_DATA_ERROR_MAGIC && !firstStream) break;
    if (rc != BZ_OK && rc != BZ_STREAM_END) throw std::runtime_error("bzip2: " + bzErrorText(rc) + " in " + source);
    std::size_t produced = outBuf.size() - s.avail_out;
    if (produced > 0 && std::fwrite(outBuf.data(), 1, produced, out.get()) != produced)
      throwErrno("cannot write " + target);
    if (rc == BZ_STREAM_END) {
      firstStream = false;
      streamBytes = 0;
      // The piece may already hold the start of the next stream. Its position and size are saved
      // because `restart` clears them; without this the rest of the piece would be lost.
      char* rest = s.next_in;
      unsigned restSize = s.avail_in;
      dec.restart();
      s.next_in = rest;
      s.avail_in = restSize;
    }
  }
  if (std::fflush(out.get()) != 0) throwErrno("cannot write " + target);
  // `release` gives up ownership before the close, so the stream is not closed a second time, and
  // a failed close is reported.
  if (std::fclose(out.release()) != 0) throwErrno("cannot close " + target);
}

}  // namespace

// Truncates the target and writes in place, so a reader can meet an empty or partly written file
// in the meantime. `writeFileAtomicallyWith` uses it only as a fallback.
void writeWholeFile(const std::string& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throwErrno("cannot open " + path);
  writeAll(fd.get(), text, path);
  // Closed explicitly because the destructor of `Fd` would drop an error.
  if (!fd.closeNow()) throwErrno("cannot close " + path);
}

namespace detail {

void startPlatform() {
  struct sigaction action {};
  // With SIGPIPE ignored, writing to a connection the other side has closed fails with EPIPE and
  // does not end the process.
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGPIPE, &action, nullptr) != 0) throwErrno("cannot ignore SIGPIPE");
}

void renameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throwErrno("cannot rename " + from + " to " + to);
}

// The rename step is a parameter, so the fallback can be exercised with a function that throws.
// The temporary file should lie on the target's file system, since `rename` cannot cross from one
// to another.
void writeFileAtomicallyWith(const std::string& target, const std::string& directory, std::string_view text,
                             const RenameFunction& rename) {
  consoleLine("DEBUG: writing file " + target + " (" + std::to_string(text.size()) + " chars)");
  auto [tempPath, rawFd] = createTempFile(directory);
  Fd fd(rawFd);
  // The file is written as bytes; the line keeps the console text users know.
  consoleLine("  encoding: (Nothing,Just UTF-8,Nothing)");
  writeAll(fd.get(), text, tempPath);
  consoleLine("  wrote file data: " + tempPath);
  // The file is closed, and the close checked, before the rename, so a reported write failure
  // leaves the old target untouched.
  if (!fd.closeNow()) throwErrno("cannot close " + tempPath);
  consoleLine("  closed file: " + tempPath);
  try {
    rename(tempPath, target);
    return;
  } catch (const std::exception& e) {
    consoleLine(platformName() + " file write error: " + e.what());
  }
  consoleLine("  perfoming an unsafe non-atomic write instead");
  writeWholeFile(target, text);
  // Reached only after a failed rename, when the temporary file is still there under its own name.
  if (::unlink(tempPath.c_str()) != 0) throwErrno("cannot delete " + tempPath);
}

}  // namespace detail

const std::string& platformName() {
  static const std::string name = "linux";
  return name;
}

void openBrowser(int port) {
  std::string program = "xdg-open";
  std::string url = "http://localhost:" + std::to_string(port) + "/";
  char* argv[] = {program.data(), url.data(), nullptr};
  pid_t pid = 0;
  // `posix_spawnp` returns the error number itself, so `rc` and not `errno` goes into the
  // exception.
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start xdg-open");
  // Reaped in the background so no zombie stays; its exit status does not matter.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Only a missing file gives an empty optional; an existing file of length 0 gives an empty string,
// and other errors, such as a denied permission, throw.
std::optional<std::string> readFileIfExists(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  }
  std::string text;
  char buffer[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string readWholeFile(const std::string& path) {
  if (auto text = readFileIfExists(path)) return std::move(*text);
  // The error code is given outright, because `errno` may have changed since the failed open.
  throw std::system_error(ENOENT, std::generic_category(), "cannot open " + path);
}

void writeFileAtomically(const std::string& target, const std::string& directory, std::string_view text) {
  detail::writeFileAtomicallyWith(target, directory, text, detail::renameReplacing);
}

// Every call writes to the same path, so a new copy replaces the last one, and a caller must be
// done with its copy before the next call.
std::string copyLogDbToTemp(const std::string& source, bool compressed) {
  const std::string target = kLogParseCopyPath;
  if (compressed) {
    decompressBzip2(source, target);
  } else {
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
  }
  return target;
}

}  // namespace tavix::platform
