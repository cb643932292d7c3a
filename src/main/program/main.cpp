// The tavix program: the proxy, or with "--runbotscript FILE" one bot script.
#include <malloc.h>

#include <string>
#include <vector>

#include "main/proxy.hpp"
#include "platform/console.hpp"
#include "platform/interrupt.hpp"

int main(int argc, char** argv) {
  // A large page passes through several copies that live a moment each; their memory is kept for the
  // next page instead of being mapped afresh (and faulted in page by page) for every copy.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Before any thread starts, so that every thread inherits the blocked signals.
  tavix::platform::installInterruptHandling();
  std::vector<std::string> args(argv + 1, argv + argc);
  tavix::platform::exitProcess(tavix::main::runProgram(args));
}
