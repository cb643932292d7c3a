// The user's interrupt: Ctrl-C (SIGINT) and SIGTERM interrupt the program's main task. The signals
// are received by one thread, which raises a flag and wakes whoever waits on `interruptFd`; the main
// task turns that into the failure `UserInterrupt` where it waits.
#pragma once

#include <exception>

namespace tavix::platform {

class UserInterrupt : public std::exception {
 public:
  const char* what() const noexcept override { return "user interrupt"; }
};

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread started after it, and
// starts the thread that receives them. Call once from main before any other thread starts.
void installInterruptHandling();

// True once an interrupt has arrived.
bool interruptRequested();

// A descriptor that becomes readable once an interrupt has arrived (for poll), or -1 when interrupt
// handling is not installed (poll ignores it then).
int interruptFd();

// Throws UserInterrupt once an interrupt has arrived.
void throwIfInterrupted();

}  // namespace tavix::platform
