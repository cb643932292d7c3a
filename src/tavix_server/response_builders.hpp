// The builders of every answer the local server sends to the browser: the status, the reason (always
// empty), the header names as given and their order. They do no I/O; writeResponse puts the record on
// the wire.
#pragma once

#include <string>

#include "qel/http_lowlevel/message.hpp"
#include "qel/util_types.hpp"

namespace tavix::tavix_server {

using qel::http_lowlevel::Response;
using qel::http_lowlevel::ResponseCode;

// The status and the headers as given, nothing added.
Response make_response(ResponseCode code, Headers headers, std::string body);
// 200; the extra headers, then "Content-Type: text/html; charset=UTF-8" and "Cache-Control: no-cache".
Response make_html_response(std::string body, Headers extraHeaders);
// 200 with exactly the given headers.
Response make_ok_response(std::string body, Headers headers);
// 302; the extra headers (the caller's Location among them), then the two default headers.
Response make_redirect_response(std::string body, Headers extraHeaders);

}  // namespace tavix::tavix_server
