// Feeds arbitrary bytes to the browser-request reader as a browser that sent them and closed its side,
// and to the encoding of a request target on its own.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/console.hpp"
#include "qel/http_lowlevel/message_reader.hpp"

using namespace tavix::qel::http_lowlevel;

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The input taken as a request target: what comes out holds no byte a URI never allows, every "%" in it
// starts an escape, and a second pass leaves it as it is.
void checkTargetEncoding(std::string_view target) {
  const std::string encoded = encodeRequestTarget(target);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (static_cast<unsigned char>(c) >= 0x80 || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos)
      std::abort();
    if (c == '%' && (i + 2 >= encoded.size() || !isHex(encoded[i + 1]) || !isHex(encoded[i + 2]))) std::abort();
  }
  if (encodeRequestTarget(encoded) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkTargetEncoding(std::string_view(reinterpret_cast<const char*>(data), size));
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
