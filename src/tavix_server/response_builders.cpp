/*
 * Builds response records in memory: the fixed-status builders all end in make_response, and the
 * HTML and redirect ones first put the default headers behind the caller's.
 */
#include "tavix_server/response_builders.hpp"

namespace tavix::tavix_server {

namespace {

// Appends without looking for a header of the same name, so a caller that passes its own
// Cache-Control gets two entries, its own first.
void appendDefaultHeaders(Headers& headers) {
  headers.emplace_back("Content-Type", "text/html; charset=UTF-8");
  headers.emplace_back("Cache-Control", "no-cache");
}

}  // namespace

Response make_response(ResponseCode code, Headers headers, std::string body) {
  return Response{code, "", std::move(headers), std::move(body)};
}

Response make_html_response(std::string body, Headers extraHeaders) {
  appendDefaultHeaders(extraHeaders);
  return make_response(ResponseCode::of(200), std::move(extraHeaders), std::move(body));
}

Response make_ok_response(std::string body, Headers headers) {
  return make_response(ResponseCode::of(200), std::move(headers), std::move(body));
}

Response make_redirect_response(std::string body, Headers extraHeaders) {
  appendDefaultHeaders(extraHeaders);
  return make_response(ResponseCode::of(302), std::move(extraHeaders), std::move(body));
}

}  // namespace tavix::tavix_server
