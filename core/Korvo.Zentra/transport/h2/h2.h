#pragma once
// The HTTP/2 carrier: one proxied stream as the body of one "PUT" request and
// its response, on an HTTP/2 connection of its own (usually over TLS that
// agreed on "h2").

#include <memory>
#include <string>
#include <vector>

#include "common/buf/conn.h"
#include "common/http2/session.h"
#include "context/context.h"

namespace zentra::transport::h2 {

namespace net = common::net;
using net::Task;

struct H2Config {
  std::vector<std::string> Hosts;  ///< candidate authorities, one picked per request
  std::string Path;
};

inline const Error ErrNoHosts{"http2: no host to send the request to"};

/// Most time `Close` waits for the server to end the response.
inline constexpr auto kShutdownWait = std::chrono::seconds(2);

class H2Conn final : public common::buf::ExtendedConn, public net::Wrapper, public net::HalfCloser {
 public:
  H2Conn(const asio::any_io_executor& ex, std::shared_ptr<common::http2::Session> session,
         std::shared_ptr<const H2Config> cfg);
  ~H2Conn() override;

  /// The first read or write sends the request (once, whichever comes
  /// first) and waits for the response headers; any status is read as the
  /// download.
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  /// Ends the request body (END_STREAM; at once, or right after the request
  /// goes out when none went yet) and reads on: the response goes on until
  /// the server ends it. Later writes fail.
  Result<void> CloseWrite() override;
  /// Ends the request body, shuts the HTTP/2 connection down (GOAWAY, up to
  /// `kShutdownWait` for the response to end) and closes the connection.
  Result<void> Close() override;
  net::Addr LocalAddr() const override { return session_->Conn().LocalAddr(); }
  net::Addr RemoteAddr() const override { return session_->Conn().RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return session_->Conn().SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return session_->Conn().SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return session_->Conn().SetWriteDeadline(at); }
  net::Layer* Upstream() const override { return &session_->Conn(); }

 private:
  Task<Result<void>> Establish();
  static Task<void> ShutDown(std::shared_ptr<common::http2::Session> session);

  asio::any_io_executor ex_;
  std::shared_ptr<common::http2::Session> session_;
  std::shared_ptr<const H2Config> cfg_;
  common::http2::StreamPtr stream_;
  bool establishing_ = false;
  bool closed_ = false;
  bool write_shut_ = false;
  net::deadline::Notifier established_;
};

/// Sets up the HTTP/2 client connection over `conn` (preface and SETTINGS go
/// out now); no request is sent yet. `conn` is closed on failure.
Task<Result<net::ConnPtr>> StreamH2Conn(const context::Context& ctx, net::ConnPtr conn, H2Config cfg);

}  // namespace zentra::transport::h2
