// The tavix program: the proxy, or with "--runbotscript FILE" one bot script.
#include <string>
#include <vector>

#include "main/proxy.hpp"
#include "platform/console.hpp"
#include "platform/interrupt.hpp"

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the blocked signals.
  tavix::platform::installInterruptHandling();
  std::vector<std::string> args(argv + 1, argv + argc);
  tavix::platform::exitProcess(tavix::main::runProgram(args));
}
