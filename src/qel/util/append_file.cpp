#include "qel/util/append_file.hpp"

#include <cerrno>
#include <system_error>

namespace tavix {

AppendFile::AppendFile(std::string path) : path_(std::move(path)), file_(std::fopen(path_.c_str(), "ab")) {
  if (!file_) throw std::system_error(errno, std::generic_category(), "cannot open " + path_);
}

void AppendFile::appendLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), file_.get());
  std::fputc('\n', file_.get());
  std::fflush(file_.get());
}

}  // namespace tavix
