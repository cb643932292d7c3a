// Headless Chromium for the browser tests: loads one address with a new empty profile and returns the
// DOM after the page's scripts ran (--dump-dom), every run with a deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tavix::test {

// The Debian package's launcher.
inline constexpr const char* kChromiumPath = "/usr/bin/chromium";

bool chromiumAvailable();

struct DumpedDom {
  std::optional<int> exitStatus;  // absent when the deadline passed (or a signal ended it)
  std::string dom;                // standard output: the serialised DOM
  std::string errors;             // standard error, for failure messages
};

// Runs Chromium headless on the URL and waits for it to end; at the deadline its whole process group
// is killed. Whatever happens, no process of that group is left running. With `settle`, the DOM is
// dumped once the page has had that much of the browser's virtual time, which stands still while a
// load is under way: what the page's scripts fetch after its load event has come in.
DumpedDom dumpDom(const std::string& url, std::chrono::milliseconds deadline = std::chrono::seconds(60),
                  std::optional<std::chrono::milliseconds> settle = std::nullopt);

}  // namespace tavix::test
