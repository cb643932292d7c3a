// The console sink: the one place every console line goes through. Lines are written whole under
// a mutex; tests install their own sink to capture what the program prints.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tavix::platform {

using ConsoleSink = std::function<void(std::string_view line)>;

// Prints one line (a line feed is added) on standard output.
void consoleLine(std::string_view line);
// Prints one line on standard error, bypassing any installed sink.
void consoleErrorLine(std::string_view line);

// Replaces the sink; returns the previous one. An empty sink restores standard output.
ConsoleSink setConsoleSink(ConsoleSink sink);

// Flushes standard output and error, then ends the process at once (detached threads never race
// static destructors).
[[noreturn]] void exitProcess(int status);

}  // namespace tavix::platform
