// An owned file descriptor: closed when its holder goes, however the holder's scope ends.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavix::platform {

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now. False (errno set) when the close reports a failure, such as a write the kernel
  // could not complete; an interrupted close has still released the descriptor.
  bool closeNow() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0 || errno == EINTR;
  }

 private:
  int fd_;
};

}  // namespace tavix::platform
