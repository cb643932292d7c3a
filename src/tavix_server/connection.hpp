// One browser connection of the local server: reads exactly one request, answers /tavix-shutdown and
// /tavix-test itself, and queues every other request for the page worker or the chat worker, waiting
// for its answer. Uses the HTTP message layer, the response builders and the sessions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qel/http_lowlevel/message.hpp"
#include "qel/http_lowlevel/tcp.hpp"
#include "qel/util_types.hpp"
#include "tavix_server/databases.hpp"
#include "tavix_server/sessions.hpp"

namespace tavix::tavix_server {

// Filled once, by the worker, with the handler's response or its failure; taken once, by the
// connection thread that queued the item (which may move the response out).
using AnswerMailbox = Mailbox<std::shared_ptr<qel::http_lowlevel::Response>>;

struct RequestItem {
  Uri uri;  // normalised
  std::optional<FormFields> fields;
  RefType ref;
  AnswerMailbox answer;
};

using RequestItemQueue = BlockingQueue<RequestItem>;

// Page requests, handled one at a time in arrival order. A connection thread whose request finds none
// running or waiting handles it itself, so the page does not cross to another thread and back; a
// request that has to wait is handled by the page worker ("tvs:mvseq") once those before it are done.
// A handle: copies share the sequence.
class PageSequence {
 public:
  using Handler = std::function<void(RequestItem&)>;
  PageSequence();
  // What handling one item means: set once, before the first item; must not throw.
  void setHandler(Handler handle) const;
  // Handles the item here and now, or queues it for the page worker, and returns when it is handled
  // or queued.
  void submit(RequestItem item) const;
  // The page worker's loop: handles the queued items as their turn comes; never returns.
  void serveQueued() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// What every connection thread shares with the server entry.
struct ServerRunObjects {
  GlobalRefStuff global;
  LogChannel mainLogChannel;
  LogChannel dropLogChannel;
  PageSequence seqRequestChan;
  RequestItemQueue whenRequestChan;
  SessionMap sessions;
  DbOpener logDbOpener;
  DbOpener stateDbOpener;
};

// The plain-text headers of the server's own pages: Content-Type text/plain, then Cache-Control.
Headers plain_text_headers();

// A browser's request target made a reference from the root, so that a browser request can never make
// the proxy talk to another host: an absolute form (with a scheme) keeps only its path and query, and
// a "/" goes in front of a target that does not begin with one ("*", or the path that "http:h/x" or
// "h:80" leave). A run of leading slashes is left to normalise_request_uri.
Uri reduce_request_target(const Uri& uri);

// The URI as text with any run of leading slashes made one, parsed again ("//main.php" is
// "/main.php", not a host). After reduce_request_target the result names no scheme and no host
// however it is read again.
Uri normalise_request_uri(const Uri& uri);

// The form fields of a request body: absent when the body is empty, else the body decoded as form data.
std::optional<FormFields> request_form_fields(const std::string& body);

// Serves one request read from the stream and returns the response to write; the caller writes it
// and closes the stream.
qel::http_lowlevel::Response handle_connection(qel::http_lowlevel::HttpStream& stream, const ServerRunObjects& server);

}  // namespace tavix::tavix_server
