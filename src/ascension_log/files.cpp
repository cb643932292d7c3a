#include "ascension_log/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/fd.hpp"

namespace tavix::ascension_log::detail {

namespace {

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The temporary file until it has been renamed: removed when the write does not get that far.
class TempFile {
 public:
  // The name can never be taken for a log or a parsed log of the directory's listings.
  explicit TempFile(const std::string& directory)
      : path_(directory + "/temp-fileXXXXXX.tmp"), fd_(::mkostemps(path_.data(), kSuffixLength, O_CLOEXEC)) {
    if (fd_.get() < 0) throwErrno("cannot create a temporary file in " + directory);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!renamed_) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  void close() {
    if (!fd_.closeNow()) throwErrno("cannot close " + path_);
  }
  void renameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) throwErrno("cannot rename " + path_ + " to " + target);
    renamed_ = true;
  }

 private:
  static constexpr int kSuffixLength = 4;  // ".tmp" after the six letters mkostemps fills in
  std::string path_;
  platform::Fd fd_;
  bool renamed_ = false;
};

void writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot write " + path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void syncDirectoryOf(const std::string& path) {
  const std::string directory = directoryOf(path);
  platform::Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) throwErrno("cannot flush the directory " + directory);
}

void writeFileInPlace(const std::string& target, std::string_view bytes, const BeforeRename& beforeRename) {
  TempFile temp(directoryOf(target));
  writeAll(temp.fd(), bytes, temp.path());
  // On the disk before it gets the target's name: after a crash the name holds all of it or nothing.
  if (::fsync(temp.fd()) != 0) throwErrno("cannot flush " + temp.path());
  temp.close();
  if (beforeRename) beforeRename(temp.path(), target);
  temp.renameTo(target);
  syncDirectoryOf(target);
}

}  // namespace tavix::ascension_log::detail
