/*
 * Builds the Hysteria2 outbound from a decoded proxy entry and opens connections through it.
 * NewHysteria2 checks the entry, fills in defaults and translates it into a ClientConfig; nothing
 * is dialed at that point. The first dial makes the client through Owner, and later dials share
 * it. Each dial makes its own packet dialer from the call's context, runs the open on the client's
 * executor, and wraps the result for the caller's executor.
 */
#include "adapter/outbound/hysteria2.h"

#include "adapter/outbound/conn.h"
#include "adapter/outbound/dial.h"
#include "adapter/outbound/hysteria.h"
#include "adapter/outbound/options.h"
#include "adapter/outbound/resolve.h"
#include "common/net/owned_conn.h"
#include "common/structure/fields.h"
#include "common/utils/ranges.h"

namespace zentra::adapter::outbound {

namespace structure = common::structure;
namespace hy2 = transport::hysteria2;
namespace net = common::net;

// Ties each member to its key in the "proxy" tag, which the decoder uses to fill the struct. A new
// option needs both the member and a row here, or its key never reaches the member. The squash row
// takes the members of BasicOption from the same level of the entry, not from a nested map.
const structure::FieldTable<Hysteria2Option>& Hysteria2Option::Fields() {
  using O = Hysteria2Option;
  // Built once on the first call; initialisation of a local static is thread-safe, and the
  // returned reference stays valid afterwards.
  static const structure::FieldTable<O> t{
      structure::F<&O::Basic>("BasicOption", {{"proxy", ",squash"}}),
      structure::F<&O::Name>("Name", {{"proxy", "name"}}),
      structure::F<&O::Server>("Server", {{"proxy", "server"}}),
      structure::F<&O::Port>("Port", {{"proxy", "port,omitempty"}}),
      structure::F<&O::Ports>("Ports", {{"proxy", "ports,omitempty"}}),
      structure::F<&O::HopInterval>("HopInterval", {{"proxy", "hop-interval,omitempty"}}),
      structure::F<&O::Up>("Up", {{"proxy", "up,omitempty"}}),
      structure::F<&O::Down>("Down", {{"proxy", "down,omitempty"}}),
      structure::F<&O::Password>("Password", {{"proxy", "password,omitempty"}}),
      structure::F<&O::Obfs>("Obfs", {{"proxy", "obfs,omitempty"}}),
      structure::F<&O::ObfsPassword>("ObfsPassword", {{"proxy", "obfs-password,omitempty"}}),
      structure::F<&O::SNI>("SNI", {{"proxy", "sni,omitempty"}}),
      structure::F<&O::ECHOpts>("ECHOpts", {{"proxy", "ech-opts,omitempty"}}),
      structure::F<&O::SkipCertVerify>("SkipCertVerify", {{"proxy", "skip-cert-verify,omitempty"}}),
      structure::F<&O::Fingerprint>("Fingerprint", {{"proxy", "fingerprint,omitempty"}}),
      structure::F<&O::Certificate>("Certificate", {{"proxy", "certificate,omitempty"}}),
      structure::F<&O::PrivateKey>("PrivateKey", {{"proxy", "private-key,omitempty"}}),
      structure::F<&O::ALPN>("ALPN", {{"proxy", "alpn,omitempty"}}),
      structure::F<&O::CWND>("CWND", {{"proxy", "cwnd,omitempty"}}),
      structure::F<&O::UdpMTU>("UdpMTU", {{"proxy", "udp-mtu,omitempty"}}),
      structure::F<&O::InitialStreamReceiveWindow>("InitialStreamReceiveWindow",
                                                   {{"proxy", "initial-stream-receive-window,omitempty"}}),
      structure::F<&O::MaxStreamReceiveWindow>("MaxStreamReceiveWindow",
                                               {{"proxy", "max-stream-receive-window,omitempty"}}),
      structure::F<&O::InitialConnectionReceiveWindow>("InitialConnectionReceiveWindow",
                                                       {{"proxy", "initial-connection-receive-window,omitempty"}}),
      structure::F<&O::MaxConnectionReceiveWindow>("MaxConnectionReceiveWindow",
                                                   {{"proxy", "max-connection-receive-window,omitempty"}}),
  };
  return t;
}

Hysteria2::Hysteria2(BaseOption base, Hysteria2Option option, hy2::ClientConfig config)
    : Base(std::move(base)), option_(std::move(option)), config_(std::move(config)) {}

constant::ProxyInfo Hysteria2::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.dialer_proxy = option_.Basic.DialerProxy;
  return info;
}

// Hands the caller's executor to client_, along with a factory for the first use and the error for
// use after Close. The factory passes config_ without moving from it, so the settings stay
// readable in the adapter.
Task<Result<common::coro::Owned<hy2::Client>>> Hysteria2::Owner() {
  auto ex = co_await asio::this_coro::executor;
  co_return client_.Get(ex, [this] { return std::make_shared<hy2::Client>(config_); }, hy2::ErrClientClosed);
}

Task<Result<constant::ConnPtr>> Hysteria2::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  auto owner = co_await Owner();
  if (!owner) co_return Fail(owner.error());
  std::string host = !m.Host.empty() ? m.Host : m.DstIP.Unmap().String();
  // A colon means an IPv6 literal, which needs brackets to keep the port apart: 2001:db8::1 with
  // port 443 becomes [2001:db8::1]:443.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string address = host + ":" + std::to_string(m.DstPort);
  auto dialer = NewQuicPacketDialer(ctx, DialOptions(), option_.Basic.DialerProxy, prefer_);
  // The lambda may run on another executor, so it owns copies of the address, the dialer and the
  // flow instead of referring to this frame.
  auto dial = [address, dialer, flow = component::loopback::FlowOf(ctx)](hy2::Client& c) -> Task<Result<net::ConnPtr>> {
    return c.DialTCP(address, dialer, flow);
  };
  auto dialing = net::OpenOnOwner(*owner, std::move(dial));
  auto c = co_await std::move(dialing);
  if (!c) co_return Fail(c.error());
  // The connection is bound to the executor of this caller, which can differ from the one the
  // client lives on.
  auto ex = co_await asio::this_coro::executor;
  co_return NewConn(ex, std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria2::ListenPacketContext(const context::Context& ctx,
                                                                     const constant::Metadata& m) {
  // ResolveUDP needs metadata it can change, and m is const. A failed lookup returns here, before
  // Owner would create a client.
  constant::Metadata meta = m;
  if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
  auto owner = co_await Owner();
  if (!owner) co_return Fail(owner.error());
  auto dialer = NewQuicPacketDialer(ctx, DialOptions(), option_.Basic.DialerProxy, prefer_);
  auto dial = [dialer, flow = component::loopback::FlowOf(ctx)](hy2::Client& c) -> Task<Result<net::PacketConnPtr>> {
    return c.DialUDP(dialer, flow);
  };
  auto dialing = net::OpenOnOwner(*owner, std::move(dial));
  auto u = co_await std::move(dialing);
  if (!u) co_return Fail(u.error());
  auto ex = co_await asio::this_coro::executor;
  co_return NewPacketConn(ex, std::move(*u), *this);
}

// Closes the client through its holder and drops the client's own result, so removing the proxy
// reports success in every case.
Result<void> Hysteria2::Close() {
  client_.Close([](hy2::Client& c) { (void)c.Close("proxy removed"); });
  return {};
}

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option) {
  // A working copy: defaults are written into it below, and the adapter keeps the completed
  // version.
  Hysteria2Option o = option;
  const std::string addr = JoinServerAddr(o.Server, static_cast<std::uint16_t>(o.Port));
  hy2::ClientConfig c;
  if (!o.Obfs.empty()) {
    // The password is checked before the type, so an unknown type without a password reports the
    // missing password.
    if (o.ObfsPassword.empty()) return Fail(Error("missing obfs password"));
    if (o.Obfs != "salamander") return Fail(Errorf("unknown obfs type: {}", o.Obfs));
    c.salamander = o.ObfsPassword;
  }
  auto tls = NewClientTLSConfig(o.SNI.empty() ? o.Server : o.SNI, o.SkipCertVerify, o.Fingerprint, o.Certificate,
                                o.PrivateKey);
  if (!tls) return Fail(tls.error());
  c.quic.tls = **tls;
  // An absent list and an empty one both fall back to h3.
  c.quic.tls.next_protos = o.ALPN && !o.ALPN->empty() ? *o.ALPN : std::vector<std::string>{"h3"};
  auto ech = o.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  // QUIC's TLS has no Encrypted ClientHello: asking for it fails every dial clearly.
  c.quic.ech = *ech != nullptr;
  if (o.UdpMTU == 0) o.UdpMTU = static_cast<int>(hy2::kDefaultUDPMTU);
  auto& q = c.quic.config;
  // The keep-alive period of 10 s lies well inside the 30 s idle limit, so a quiet connection
  // still sends something before it would expire.
  q.max_idle_timeout = std::chrono::seconds(30);
  q.keep_alive_period = std::chrono::seconds(10);
  q.enable_datagrams = true;
  // The library's BBR carries the connection until the authentication picks.
  q.congestion = transport::quic::CongestionAlgo::kBbr;
  // Zero means unset, and each of the four windows falls back on its own: an initial stream window
  // of 1000 leaves the maximum at 8388608. Without settings, initial and maximum are equal.
  q.initial_stream_receive_window = o.InitialStreamReceiveWindow ? o.InitialStreamReceiveWindow : kHysteria2StreamWindow;
  q.max_stream_receive_window = o.MaxStreamReceiveWindow ? o.MaxStreamReceiveWindow : kHysteria2StreamWindow;
  q.initial_connection_receive_window =
      o.InitialConnectionReceiveWindow ? o.InitialConnectionReceiveWindow : kHysteria2ConnWindow;
  q.max_connection_receive_window = o.MaxConnectionReceiveWindow ? o.MaxConnectionReceiveWindow : kHysteria2ConnWindow;
  // Rates are in bytes per second: "100 Mbps" gives 100,000,000 / 8 = 12,500,000. Text that is no
  // rate gives 0 and not an error.
  c.send_bps = StringToBps(o.Up);
  c.recv_bps = StringToBps(o.Down);
  std::string ports;
  if (!o.Ports.empty()) {
    auto ranges = common::utils::NewUnsignedRanges<std::uint16_t>(o.Ports);
    if (!ranges) return Fail(ranges.error());
    // Spells every range out as single ports, so 1000-1002 becomes "1000,1001,1002". Returning
    // true keeps the iteration going.
    ranges->Range([&ports](std::uint16_t p) {
      if (!ports.empty()) ports += ',';
      ports += std::to_string(p);
      return true;
    });
  }
  if (!ports.empty()) {
    // Zero has to be handled before the minimum: unset becomes 30 s, while a given 2 is raised to
    // 5 s. The other order would turn unset into 5 s.
    if (o.HopInterval == 0) o.HopInterval = 30;
    if (o.HopInterval < 5) o.HopInterval = 5;
    c.server_ports = ports;
    c.hop_interval = std::chrono::seconds(o.HopInterval);
  }
  // Port may stay 0 only when the port list supplies somewhere to connect.
  if (o.Port == 0 && ports.empty()) return Fail(Error("invalid port"));
  c.server_addr = addr;
  c.password = o.Password;
  c.cwnd = o.CWND;
  c.udp_mtu = static_cast<std::size_t>(o.UdpMTU);
  // Reads the name, server and port from o, so it has to come before o is moved into the adapter.
  auto base = BaseOptionFrom(o.Name, constant::AdapterType::Hysteria2, true, o.Server, o.Port, o.Basic);
  return std::make_shared<Hysteria2>(std::move(base), std::move(o), std::move(c));
}

}  // namespace zentra::adapter::outbound
