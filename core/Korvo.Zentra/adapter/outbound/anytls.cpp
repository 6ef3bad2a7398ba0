/*
 * Carries TCP and UDP traffic through a single AnyTLS client owned by the adapter. The constructor
 * turns the parsed options into a client configuration, including the callback the client uses to
 * dial the server. A stream request asks the client for a stream to the destination, while a
 * packet request first resolves the address and then wraps a stream to a marker address as a
 * packet connection. Both kinds of connection are built with a reference to the adapter, and
 * closing the adapter closes the client.
 */
#include "adapter/outbound/anytls.h"

#include "adapter/outbound/conn.h"
#include "adapter/outbound/dial.h"
#include "common/coro/io_pool.h"
#include "common/net/packet_conn.h"
#include "common/structure/fields.h"
#include "transport/uot/uot.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::adapter::outbound {

namespace structure = common::structure;
namespace net = common::net;

const structure::FieldTable<AnyTLSOption>& AnyTLSOption::Fields() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. A new option has to be added here as well as in the struct to be read from a
  // configuration.
  static const structure::FieldTable<AnyTLSOption> t{
      structure::F<&AnyTLSOption::Basic>("BasicOption", {{"proxy", ",squash"}}),
      structure::F<&AnyTLSOption::Name>("Name", {{"proxy", "name"}}),
      structure::F<&AnyTLSOption::Server>("Server", {{"proxy", "server"}}),
      structure::F<&AnyTLSOption::Port>("Port", {{"proxy", "port"}}),
      structure::F<&AnyTLSOption::Password>("Password", {{"proxy", "password"}}),
      structure::F<&AnyTLSOption::ALPN>("ALPN", {{"proxy", "alpn,omitempty"}}),
      structure::F<&AnyTLSOption::SNI>("SNI", {{"proxy", "sni,omitempty"}}),
      structure::F<&AnyTLSOption::ECHOpts>("ECHOpts", {{"proxy", "ech-opts,omitempty"}}),
      structure::F<&AnyTLSOption::ClientFingerprint>("ClientFingerprint", {{"proxy", "client-fingerprint,omitempty"}}),
      structure::F<&AnyTLSOption::SkipCertVerify>("SkipCertVerify", {{"proxy", "skip-cert-verify,omitempty"}}),
      structure::F<&AnyTLSOption::Fingerprint>("Fingerprint", {{"proxy", "fingerprint,omitempty"}}),
      structure::F<&AnyTLSOption::Certificate>("Certificate", {{"proxy", "certificate,omitempty"}}),
      structure::F<&AnyTLSOption::PrivateKey>("PrivateKey", {{"proxy", "private-key,omitempty"}}),
      structure::F<&AnyTLSOption::UDP>("UDP", {{"proxy", "udp,omitempty"}}),
      structure::F<&AnyTLSOption::IdleSessionCheckInterval>(
          "IdleSessionCheckInterval", {{"proxy", "idle-session-check-interval,omitempty"}}),
      structure::F<&AnyTLSOption::IdleSessionTimeout>("IdleSessionTimeout",
                                                      {{"proxy", "idle-session-timeout,omitempty"}}),
      structure::F<&AnyTLSOption::MinIdleSession>("MinIdleSession", {{"proxy", "min-idle-session,omitempty"}}),
  };
  return t;
}

namespace {

// The arguments are taken by value because the coroutine can be suspended for long: its frame then
// owns them, whatever happens to the caller's copies.
Task<Result<net::ConnPtr>> AnyTLSDialServer(context::Context ctx, component::dialer::Options options,
                                            std::string proxy, std::string addr) {
  auto d = component::dialer::NewDialer(options);
  co_return co_await DialServer(ctx, d, std::move(proxy), std::move(addr));
}

}  // namespace

AnyTLS::AnyTLS(BaseOption base, AnyTLSOption option, component::ech::ConfigPtr ech)
    : Base(std::move(base)), option_(std::move(option)) {
  // The server address doubles as the TLS host name when no sni is configured.
  tls_.Host = option_.SNI.empty() ? option_.Server : option_.SNI;
  tls_.SkipCertVerify = option_.SkipCertVerify;
  tls_.FingerPrint = option_.Fingerprint;
  tls_.Certificate = option_.Certificate;
  tls_.PrivateKey = option_.PrivateKey;
  tls_.ClientFingerprint = option_.ClientFingerprint;
  tls_.NextProtos = option_.ALPN;
  tls_.ECH = std::move(ech);
  transport::anytls::ClientConfig c;
  c.password = option_.Password;
  // The interval options are plain counts of seconds, so a value of 30 becomes 30 s.
  c.idle_session_check_interval = std::chrono::seconds(option_.IdleSessionCheckInterval);
  c.idle_session_timeout = std::chrono::seconds(option_.IdleSessionTimeout);
  c.min_idle_session = option_.MinIdleSession;
  // tls_ must be complete by this line, since it is assigned to the configuration only once.
  c.tls = tls_;
  c.sweep_executor = common::coro::IoPool::Get().Next().get_executor();
  // The server through the adapter's dialer, or through the proxy named by
  // dialer-proxy.
  c.dial = [options = DialOptions(), proxy = option_.Basic.DialerProxy, addr = addr_](const context::Context& ctx) {
    // The callback works on its own copies of the options, proxy name and address and does not
    // capture the adapter, so it reads none of its members when the client dials.
    return AnyTLSDialServer(ctx, options, proxy, addr);
  };
  client_ = std::make_unique<transport::anytls::Client>(std::move(c));
}

// A destructor cannot report the result, so it is dropped. After an explicit Close this reaches
// the client a second time.
AnyTLS::~AnyTLS() { (void)Close(); }

Result<void> AnyTLS::Close() { return client_->Close(); }

constant::ProxyInfo AnyTLS::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.smux = false;
  info.dialer_proxy = option_.Basic.DialerProxy;
  return info;
}

Task<Result<constant::ConnPtr>> AnyTLS::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  const std::string host = !m.Host.empty() ? m.Host : m.DstIP.IsValid() ? m.DstIP.String() : "<nil>";
  const net::Addr destination{"tcp", host, m.DstPort};
  auto c = co_await client_->CreateProxy(ctx, destination);
  if (!c) co_return Fail(c.error());
  auto ex = co_await asio::this_coro::executor;
  co_return NewConn(ex, std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> AnyTLS::ListenPacketContext(const context::Context& ctx,
                                                                  const constant::Metadata& m) {
  // Resolution writes the address into the metadata, and m is const, so a copy is resolved and
  // used from here on.
  constant::Metadata meta = m;
  // The base's resolution names its failure "can't resolve ip: ..." itself.
  if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
  // The packets ride one stream to the UDP-over-TCP marker: the version 2
  // request (not connect) goes with the first datagram, and every datagram
  // carries its own destination.
  const net::Addr marker{"tcp", std::string(transport::uot::kMagicV2), 0};
  auto stream = co_await client_->CreateProxy(ctx, marker);
  if (!stream) co_return Fail(stream.error());
  net::Addr destination{"udp", meta.DstIP.Unmap().String(), meta.DstPort};
  auto pc = transport::uot::NewClientConn(std::move(*stream), 2, std::move(destination));
  auto safe = net::NewThreadSafePacketConn(std::move(pc));
  auto ex = co_await asio::this_coro::executor;
  co_return NewPacketConn(ex, std::move(safe), *this);
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option) {
  // Parsed before anything is built, so bad ECH options give an error and no adapter or client is
  // created.
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  auto base = BaseOptionFrom(option.Name, constant::AdapterType::AnyTLS, option.UDP, option.Server, option.Port,
                             option.Basic);
  return std::make_shared<AnyTLS>(std::move(base), option, std::move(*ech));
}

}  // namespace zentra::adapter::outbound
