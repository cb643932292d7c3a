// Feeds arbitrary bytes to the browser-request reader as a browser that sent them and closed its side.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/console.hpp"
#include "qel/http_lowlevel/message_reader.hpp"

using namespace tavix::qel::http_lowlevel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  HttpStream stream{Socket(fds[0])};
  Socket peer(fds[1]);
  // The input fits the socket buffer (-max_len), so this never blocks.
  sendAll(peer.get(), std::string_view(reinterpret_cast<const char*>(data), size));
  ::shutdown(peer.get(), SHUT_WR);

  auto result = receiveHTTP(stream);
  if (isError(result)) {
    const std::string printed = printConnError(std::get<ConnError>(result));
    if (printed.empty()) std::abort();
    return 0;
  }
  const Request& request = std::get<Request>(result);
  // A body delimited by Content-Length alone is exactly as long as the number says.
  if (findHeader(request.headers, "Transfer-Encoding") == nullptr) {
    if (const std::string* length = findHeader(request.headers, "Content-Length")) {
      const std::size_t digits = length->find_first_not_of(" \t\r\n\v\f");
      if (std::stoull(length->substr(digits)) != request.body.size()) std::abort();
    }
  }
  if (request.body.size() > size) std::abort();
  return 0;
}
