// The HTTP wire of the program: message records and reading errors, the request and response readers,
// the response writer, request building, the session worker and dispatch, TCP sockets and the
// program's own TLS client. Include this header for all of it, or the topic headers below.
#pragma once

#include "qel/http_lowlevel/message.hpp"
#include "qel/http_lowlevel/message_reader.hpp"
#include "qel/http_lowlevel/message_writer.hpp"
#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/http_lowlevel/tcp.hpp"
#include "qel/http_lowlevel/tls_client.hpp"
