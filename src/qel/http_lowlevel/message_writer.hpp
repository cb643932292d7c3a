// Writing answers to the browser: the response record as a head block and a body block, nothing
// added (no Content-Length, no Connection); the caller closes the stream right after.
#pragma once

#include <string>

#include "qel/http_lowlevel/message.hpp"
#include "qel/http_lowlevel/tcp.hpp"

namespace tavix::qel::http_lowlevel {

// Status line (the first "X-HTTP-Version" header's value in place of "HTTP/1.1"), the headers in
// record order except every "X-HTTP-Version", the empty line.
std::string renderResponseHead(const Response& response);

// Writes the head and then the body, each as one block (sent together while the socket takes them
// whole). Never fails: a write the stream cannot complete is dropped.
void writeResponse(HttpStream& stream, const Response& response);

}  // namespace tavix::qel::http_lowlevel
