#include "platform/directory_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tavix::platform {

namespace {

// Everything that can change what a path in the directory names or holds, and the directory itself
// going away or moving (the watch then ends with IN_IGNORED).
constexpr std::uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

int watchDescriptor(const std::string& directory) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  if (::inotify_add_watch(fd, directory.c_str(), kEvents) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

DirectoryWatch::DirectoryWatch(const std::string& directory, std::vector<std::string> names)
    : fd_(watchDescriptor(directory)), names_(std::move(names)) {}

bool DirectoryWatch::watched(const char* name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

bool DirectoryWatch::unchanged() {
  if (!working() || changed_) return false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) {
      changed_ = true;  // a watch that cannot be read vouches for nothing
      return false;
    }
    for (const char* at = buffer; at < buffer + n;) {
      inotify_event event;
      std::memcpy(&event, at, sizeof event);
      const char* name = at + sizeof event;
      at += sizeof event + event.len;
      // No name: the directory itself, or the kernel's queue ran over.
      if (event.len == 0 || watched(name)) changed_ = true;
    }
    if (changed_) return false;
  }
}

}  // namespace tavix::platform
