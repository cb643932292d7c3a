// A text log file opened for appending; written only by its log queue's writer thread.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/fd.hpp"

namespace tavix {

class AppendFile {
 public:
  // Opens (creating) the file for appending; throws std::system_error when it cannot.
  explicit AppendFile(std::string path);
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends the line and one line feed with one write. Throws std::system_error ("cannot write
  // <path>: <reason>") when the system does not take all of it.
  void appendLine(std::string_view line);
  // Appends whole lines, each with its line feed, with as few writes as the system allows;
  // `lineEnds` holds the offset just past each line. A line the system refuses (a full disk, an I/O
  // error) goes to `refused` with the reason appendLine would throw, and the lines after it are still
  // written.
  void appendLines(std::string_view text, std::span<const std::size_t> lineEnds,
                   const std::function<void(const std::system_error&)>& refused);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  platform::Fd fd_;
};

}  // namespace tavix
