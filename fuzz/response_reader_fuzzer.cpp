// Feeds arbitrary bytes to the response reader as a server's answer. The first byte chooses the
// request's method and the reader's flags; the rest is what the server sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/console.hpp"
#include "qel/http_lowlevel/message_reader.hpp"

using namespace tavix::qel::http_lowlevel;

namespace {

// The connection operations over a fixed byte sequence; running out of input fails as a TLS session
// that ended would.
class BytesConn final : public ConnFunctionsBundle {
 public:
  explicit BytesConn(std::string_view input) : input_(input) {}
  std::string connGetBlock(std::size_t n) override {
    if (input_.size() - pos_ < n) throw std::runtime_error("ended");
    std::string out(input_.substr(pos_, n));
    pos_ += n;
    return out;
  }
  std::string connGetLine() override {
    const auto at = input_.find('\n', pos_);
    if (at == std::string_view::npos) throw std::runtime_error("ended");
    std::string out(input_.substr(pos_, at + 1 - pos_));
    pos_ = at + 1;
    return out;
  }
  void connPut(std::string_view text) override { sent_ += text.size(); }
  void connFlush() override {}
  std::string connGetContents() override {
    std::string out(input_.substr(pos_));
    pos_ = input_.size();
    return out;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string_view input_;
  std::size_t pos_ = 0;
  std::size_t sent_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    tavix::platform::setConsoleSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  BytesConn conn(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  Request request;
  request.uri = tavix::Uri::parse("https://s/p");
  request.method = (flags & 1) ? RequestMethod::Kind::HEAD : RequestMethod::Kind::POST;
  request.headers = {{"Host", "s"}};
  request.body = "a=1";
  try {
    auto result = switchResponse(conn, (flags & 2) != 0, (flags & 4) != 0, readResponseHead(conn), request);
    if (isError(result)) {
      if (printConnError(std::get<ConnError>(result)).empty()) std::abort();
    } else if (std::get<Response>(result).body.size() > size) {
      std::abort();
    }
  } catch (const std::runtime_error&) {
    // the input ended inside a line or a block
  }
  if (conn.consumed() > size - 1) std::abort();
  return 0;
}
