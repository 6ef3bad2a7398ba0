#pragma once
// A small HTTP server over the engine's connections: its settings, and the
// HTTP/1.1 and HTTP/2 sessions that the HTTPS listener runs on TLS connections.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http/http.h"
#include "component/tls/conn.h"

namespace zentra::component::tls {

using Headers = std::vector<std::pair<std::string, std::string>>;

using HttpRequest = common::http::ServerRequest;
using HttpResponse = common::http::ServerResponse;

struct HttpServer {
  std::function<HttpResponse(const HttpRequest&)> handler;
  std::chrono::nanoseconds read_header_timeout{0};
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
};

/// The handshake time-out: the smallest positive one of the server's
/// read-header, read and write time-outs; none when none is positive.
std::optional<std::chrono::nanoseconds> HandshakeTimeout(const HttpServer& server);

/// HTTP/1.1 requests on `conn` until the peer or a request closes it.
Task<void> ServeHttp1(common::net::Conn& conn, const HttpServer& server);
/// One HTTP/2 session on `conn`, until it ends.
Task<void> ServeHttp2(common::net::Conn& conn, const HttpServer& server);

}  // namespace zentra::component::tls
