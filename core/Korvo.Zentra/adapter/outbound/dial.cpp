/*
 * Holds the steps adapters share for reaching their server. Common settings become dialer options,
 * and a server dialer is chosen, optionally routed through another named proxy. Over that dialer a
 * TCP connection is opened, which a kind can then upgrade with its own protocol or TLS. The full
 * path ends by wrapping the upgraded stream as a handed-out connection. Failures come back as
 * errors, with the server address added where the connect or handshake fails.
 */
#include "adapter/outbound/dial.h"

#include "adapter/outbound/conn.h"
#include "common/netip/addr.h"
#include "component/ca/ca.h"
#include "component/proxydialer/proxydialer.h"
#include "component/tls/conn.h"
#include "transport/stream-tls/stream_tls.h"

namespace zentra::adapter::outbound {

namespace net = common::net;

component::dialer::Options DialOptionsOf(const std::string& iface, std::int32_t rmark, constant::DNSPrefer prefer,
                                         bool tfo, bool mptcp) {
  namespace d = component::dialer;
  d::Options opts;
  if (!iface.empty()) opts.push_back(d::WithInterface(iface));
  if (rmark != 0) opts.push_back(d::WithRoutingMark(rmark));
  // The flag of the single-stack option selects the family: true for IPv4, false for IPv6. Dual
  // stack adds no option and leaves the dialer's own behaviour.
  switch (prefer) {
    case constant::DNSPrefer::IPv4Only: opts.push_back(d::WithOnlySingleStack(true)); break;
    case constant::DNSPrefer::IPv6Only: opts.push_back(d::WithOnlySingleStack(false)); break;
    case constant::DNSPrefer::IPv4Prefer: opts.push_back(d::WithPreferIPv4()); break;
    case constant::DNSPrefer::IPv6Prefer: opts.push_back(d::WithPreferIPv6()); break;
    case constant::DNSPrefer::DualStack: break;
  }
  if (tfo) opts.push_back(d::WithTFO(true));
  if (mptcp) opts.push_back(d::WithMPTCP(true));
  return opts;
}

Result<std::shared_ptr<component::tls::Config>> NewClientTLSConfig(const std::string& server_name, bool skip_verify,
                                                                   const std::string& fingerprint,
                                                                   const std::string& certificate,
                                                                   const std::string& private_key) {
  auto cfg = std::make_shared<component::tls::Config>();
  cfg->insecure_skip_verify = skip_verify;
  cfg->server_name = server_name;
  component::ca::Option opt;
  // The config moves into the option here, so its verification flag and server name have to be set
  // beforehand.
  opt.TLSConfig = std::move(cfg);
  opt.Fingerprint = fingerprint;
  opt.Certificate = certificate;
  opt.PrivateKey = private_key;
  return component::ca::GetTLSConfig(std::move(opt));
}

// Without a proxy name the result merely borrows the caller's dialer, which must therefore outlive
// it. With a name, the borrowed dialer becomes the one the named proxy is built on.
Result<std::shared_ptr<constant::Dialer>> ServerDialer(constant::Dialer& dialer, const std::string& dialer_proxy) {
  auto d = component::proxydialer::Borrow(dialer);
  if (dialer_proxy.empty()) return d;
  auto pd = component::proxydialer::NewByName(dialer_proxy, std::move(d));
  if (!pd) return Fail(pd.error());
  return std::shared_ptr<constant::Dialer>(std::move(*pd));
}

// The strings are taken by value so that they live in the coroutine frame across the suspensions.
Task<Result<net::ConnPtr>> DialServer(const context::Context& ctx, constant::Dialer& dialer, std::string dialer_proxy,
                                      std::string addr) {
  auto d = ServerDialer(dialer, dialer_proxy);
  // A failed proxy lookup is passed on without the "connect error" prefix, since no connection to
  // the server was attempted.
  if (!d) co_return Fail(d.error());
  const std::string network = "tcp";
  auto c = co_await (*d)->DialContext(ctx, network, addr);
  if (!c) co_return Fail(Errorf("{} connect error: {}", addr, c.error()));
  co_return c;
}

Task<Result<net::ConnPtr>> TLSClientHandshake(const context::Context& ctx, net::ConnPtr c,
                                              const component::tls::Config& config, std::string addr) {
  auto tc = co_await transport::stream_tls::FinishHandshake(ctx, component::tls::Client(std::move(c), config));
  if (!tc) co_return Fail(Errorf("{} connect error: {}", addr, tc.error()));
  co_return tc;
}

// The adapter is held by plain reference across three awaits or so, and the caller has to keep it
// alive until the task ends.
Task<Result<constant::ConnPtr>> DialUpgraded(const context::Context& ctx, constant::Dialer& dialer, Base& adapter,
                                             std::string dialer_proxy, const constant::Metadata& m) {
  const std::string addr = adapter.Addr();
  auto c = co_await DialServer(ctx, dialer, dialer_proxy, addr);
  // Passed on as it is, because DialServer has already put the address into a connect error.
  if (!c) co_return Fail(c.error());
  auto up = co_await adapter.StreamConnContext(ctx, std::move(*c), m);
  if (!up) co_return Fail(up.error());
  // The wrapper needs this coroutine's executor for the deadline layer it puts around streams that
  // are neither sockets nor pipes.
  auto ex = co_await asio::this_coro::executor;
  co_return NewConn(ex, std::move(*up), adapter);
}

// The dialer proxy name is not carried over, as BaseOption has no field for it; the dial functions
// take it as a separate argument. XUDP stays false unless the caller sets it afterwards.
BaseOption BaseOptionFrom(std::string name, constant::AdapterType type, bool udp, const std::string& server, int port,
                          const BasicOption& basic) {
  auto b = BaseOption::Of(std::move(name), type, udp, common::netip::JoinHostPort(server, std::to_string(port)));
  b.TFO = basic.TFO;
  b.MPTCP = basic.MPTCP;
  b.Interface = basic.Interface;
  b.RoutingMark = basic.RoutingMark;
  b.Prefer = constant::NewDNSPrefer(basic.IPVersion);
  return b;
}

}  // namespace zentra::adapter::outbound
