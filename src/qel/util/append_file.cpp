#include "qel/util/append_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavix {

AppendFile::AppendFile(std::string path)
    : path_(std::move(path)), fd_(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) {
  if (fd_.get() < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path_);
}

void AppendFile::appendLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text += '\n';
  const std::size_t end = text.size();
  appendLines(text, std::span<const std::size_t>(&end, 1), [](const std::system_error& error) { throw error; });
}

void AppendFile::appendLines(std::string_view text, std::span<const std::size_t> lineEnds,
                             const std::function<void(const std::system_error&)>& refused) {
  std::size_t offset = 0;
  std::size_t line = 0;  // the first line not wholly written yet
  while (offset < text.size()) {
    const ssize_t n = ::write(fd_.get(), text.data() + offset, text.size() - offset);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : EIO;
    // The line the system stopped in is lost (a part of it may be in the file); writing goes on with
    // the next one.
    while (line < lineEnds.size() && lineEnds[line] <= offset) ++line;
    refused(std::system_error(error, std::generic_category(), "cannot write " + path_));
    offset = line < lineEnds.size() ? lineEnds[line] : text.size();
    ++line;
  }
}

}  // namespace tavix
