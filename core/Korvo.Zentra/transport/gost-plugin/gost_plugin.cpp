/*
 * Opens the gost plug-in's stream: a WebSocket made by the v2ray plug-in and, if asked for, a
 * single smux stream inside it. The connection moves down through these layers, and with
 * multiplexing the caller gets a MuxConn that owns the session along with its stream. MuxConfig
 * fixes the settings of that session.
 */
#include "transport/gost-plugin/gost_plugin.h"

#include "transport/v2ray-plugin/v2ray_plugin.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::gost_plugin {

smux::Config MuxConfig() {
  smux::Config c;
  c.Version = 1;
  c.KeepAlive = false;
  c.KeepAliveInterval = std::chrono::seconds(10);
  c.KeepAliveTimeout = std::chrono::seconds(30);
  // A longer write is split: 40000 bytes leave as frames of 32768 and 7232 bytes.
  c.MaxFrameSize = 32768;
  c.MaxReceiveBuffer = 4194304;
  c.MaxStreamBuffer = 65536;
  return c;
}

MuxConn::MuxConn(net::ConnPtr stream, smux::SessionPtr session)
    : ForwardConn(std::move(stream)), session_(std::move(session)) {}

MuxConn::~MuxConn() { (void)Close(); }

// An empty session_ marks the connection as closed, so a second call, such as the destructor's
// after an explicit Close, does nothing. The result is that of closing the stream, which comes
// before its session.
Result<void> MuxConn::Close() {
  if (!session_) return {};
  auto r = inner_->Close();
  session_->Close();
  session_.reset();
  return r;
}

Task<Result<net::ConnPtr>> NewGostWebsocket(const context::Context& ctx, net::ConnPtr conn, const Option& option) {
  // The WebSocket part is the v2ray plug-in's without its framing switches.
  const v2ray_plugin::Option ws{.Host = option.Host,
                                .Port = option.Port,
                                .Path = option.Path,
                                .Headers = option.Headers,
                                .TLS = option.TLS,
                                .ECHConfig = option.ECHConfig,
                                .SkipCertVerify = option.SkipCertVerify,
                                .Fingerprint = option.Fingerprint,
                                .Certificate = option.Certificate,
                                .PrivateKey = option.PrivateKey};
  auto stream = co_await v2ray_plugin::NewV2rayObfs(ctx, std::move(conn), ws);
  if (!stream) co_return Fail(stream.error());
  if (!option.Mux) co_return std::move(*stream);
  // A session of its own with exactly one stream.
  auto ex = co_await asio::this_coro::executor;
  auto session = smux::Session::Client(ex, std::move(*stream), MuxConfig());
  auto one = co_await session->OpenStream();
  // The session has already taken over the WebSocket stream, so closing the session is the cleanup
  // left here.
  if (!one) {
    session->Close();
    co_return Fail(one.error());
  }
  co_return net::ConnPtr(std::make_unique<MuxConn>(std::move(*one), std::move(session)));
}

}  // namespace zentra::transport::gost_plugin
