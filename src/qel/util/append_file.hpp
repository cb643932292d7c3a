// A text log file opened for appending; written only by its log queue's writer thread.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace tavix {

class AppendFile {
 public:
  // Opens (creating) the file for appending; throws std::system_error when it cannot.
  explicit AppendFile(std::string path);
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends the line and one line feed, and flushes.
  void appendLine(std::string_view line);
  const std::string& path() const { return path_; }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::string path_;
  std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace tavix
