#pragma once
// The gost plug-in carrier of the ss adapter: a WebSocket stream, optionally
// over TLS, optionally carrying one stream of a stream-multiplexer (smux
// version 1) session of its own.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/buf/conn.h"
#include "common/net/contract/forward_conn.h"
#include "context/context.h"
#include "transport/smux/smux.h"
#include "transport/stream-tls/stream_tls.h"

namespace zentra::transport::gost_plugin {

namespace net = common::net;
using net::Task;

struct Option {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  stream_tls::ECHConfigPtr ECHConfig;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool Mux = false;
};

/// The plug-in's stream over `conn` (closed on failure).
Task<Result<net::ConnPtr>> NewGostWebsocket(const context::Context& ctx, net::ConnPtr conn, const Option& option);

/// The one stream of a stream-multiplexer session (smux version 1) that a
/// plug-in connection opens on its WebSocket; closing it closes the stream,
/// then the session.
class MuxConn final : public net::ForwardConn<common::buf::ExtendedConn> {
 public:
  MuxConn(net::ConnPtr stream, smux::SessionPtr session);
  ~MuxConn() override;
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override { return inner_->Read(into); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override { return inner_->Write(from); }
  Result<void> Close() override;

 private:
  smux::SessionPtr session_;
};

/// The session settings of the plug-in: version 1, keep-alive off, frames of
/// 32768 bytes, receive buffer 4 MiB, stream buffer 64 KiB.
smux::Config MuxConfig();

}  // namespace zentra::transport::gost_plugin
