/*
 * Turns a response record into the bytes for the browser: status line, headers and blank line as
 * one block, the body as another. The record must already hold whatever headers the answer needs,
 * since they are written as they stand.
 */
#include "qel/http_lowlevel/message_writer.hpp"

namespace tavix::qel::http_lowlevel {

namespace {
constexpr std::string_view kVersionHeader = "X-HTTP-Version";
}

std::string renderResponseHead(const Response& response) {
  const std::string* version = findHeader(response.headers, kVersionHeader);
  std::string out;
  out.append(version != nullptr ? *version : std::string("HTTP/1.1"))
      .append(" ")
      .append(response.code.text())
      .append(" ")
      .append(response.reason)
      .append("\r\n");
  for (const auto& [name, value] : response.headers) {
    // The value already stands in the status line, so no copy goes out as a header.
    if (headerNameEquals(name, kVersionHeader)) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

void writeResponse(HttpStream& stream, const Response& response) {
  // Head and body leave in one send; each block's failure is still its own.
  stream.writeBlocks(renderResponseHead(response), response.body);
}

}  // namespace tavix::qel::http_lowlevel
