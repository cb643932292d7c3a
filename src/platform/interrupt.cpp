/*
 * Turns SIGINT and SIGTERM into a flag and a readable descriptor through one detached thread that
 * waits for them. The flag is never lowered and the descriptor never drained, so an interrupt
 * stays visible to later checks.
 */
#include "platform/interrupt.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

namespace tavix::platform {
namespace {

std::atomic<bool> interrupted{false};
std::atomic<int> wakeFd{-1};

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void installInterruptHandling() {
  // A repeated call does nothing once the descriptor exists.
  if (wakeFd.load() >= 0) return;
  sigset_t set = interruptSignals();
  // Must precede the thread below: `sigwait` needs the signals blocked, and the new thread
  // inherits this mask.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    throw std::system_error(rc, std::generic_category(), "cannot block SIGINT and SIGTERM");
  int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create the interrupt event");
  wakeFd.store(fd);
  std::thread([set, fd] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      // Raised before the write, so that a thread woken by the descriptor already finds the flag
      // set.
      interrupted.store(true);
      const std::uint64_t one = 1;
      // The counter only has to become non-zero; a full counter is readable already.
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  }).detach();
}

bool interruptRequested() { return interrupted.load(); }

int interruptFd() { return wakeFd.load(); }

void throwIfInterrupted() {
  if (interrupted.load()) throw UserInterrupt();
}

}  // namespace tavix::platform
