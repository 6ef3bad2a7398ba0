#pragma once
// HTTP/3 (RFC 9114) over the engine's QUIC connections, on nghttp3: a client
// connection for requests and a server loop for a handler, both speaking in
// the heads of `common/http`. Like the QUIC connection under it, an HTTP/3
// connection lives on that connection's executor.

#include <memory>
#include <string>

#include "common/http/http.h"
#include "transport/quic/quic.h"

namespace zentra::transport::quic::http3 {

/// A request for `ClientConn::RoundTrip`. `head.target` is the path with its
/// query; `authority` goes into ":authority".
struct Request {
  common::http::RequestHead head;
  std::string scheme = "https";
  std::string authority;
  std::string body;
  /// The whole exchange fails with a time-out after this; none when zero.
  common::net::Deadline until{};
};

struct Limits {
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_body = 16 << 20;
};

class ClientConnImpl;

/// The client side of one HTTP/3 connection; requests run at once, each on a
/// stream of its own.
class ClientConn {
 public:
  /// HTTP/3 on `conn` (its control and QPACK streams are opened now).
  static Result<std::shared_ptr<ClientConn>> New(ConnectionPtr conn, Limits limits = {});
  ~ClientConn();
  Task<Result<common::http::Response>> RoundTrip(Request request);
  /// Whether the QUIC connection under it is still open.
  bool Usable() const;
  /// Closes the QUIC connection with H3_NO_ERROR; fails when its
  /// CONNECTION_CLOSE could not be sent.
  Result<void> Close();
  ConnectionPtr Quic() const;

 private:
  explicit ClientConn(std::shared_ptr<ClientConnImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<ClientConnImpl> impl_;
};
using ClientConnPtr = std::shared_ptr<ClientConn>;

/// Serves HTTP/3 requests on `conn` with `handler` until the connection
/// closes. Request heads and bodies are bounded by `limits`.
Task<void> ServeConn(ConnectionPtr conn, common::http::Handler handler, Limits limits = {});

/// A handler whose answer may take I/O (a reverse proxy); it runs on the
/// connection's executor, one task per request.
using AsyncHandler = std::function<Task<common::http::ServerResponse>(common::http::ServerRequest)>;
/// `ServeConn` with an asynchronous handler.
Task<void> ServeConnAsync(ConnectionPtr conn, AsyncHandler handler, Limits limits = {});

/// The ALPN token of HTTP/3.
inline constexpr const char* kAlpn = "h3";

}  // namespace zentra::transport::quic::http3
