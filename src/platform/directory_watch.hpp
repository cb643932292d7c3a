// A kernel watch over a few entries of one directory: whether any of them (or the directory itself)
// may have changed, told without looking at the files.
#pragma once

#include <string>
#include <vector>

#include "platform/fd.hpp"

namespace tavix::platform {

class DirectoryWatch {
 public:
  // Watches the entries `names` of `directory`. A watch that cannot be set up (no such directory, no
  // watches left for this user) does not work, and `unchanged` says false.
  DirectoryWatch(const std::string& directory, std::vector<std::string> names);
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  bool working() const { return fd_.get() >= 0; }
  // True while nothing has happened to the entries or to the directory since the watch was set up.
  // Once it has seen something (or the kernel dropped events), it says false from then on: its user
  // looks at the files and sets up a new watch. Changes to other entries of the directory are let pass.
  bool unchanged();

 private:
  bool watched(const char* name) const;

  Fd fd_;
  std::vector<std::string> names_;
  bool changed_ = false;
};

}  // namespace tavix::platform
