/*
 * Carries TCP and UDP traffic to a Hysteria server over QUIC. NewHysteria turns the user's options
 * into one ClientConfig, filling in defaults and refusing bad values, and the adapter keeps that
 * config for the client it creates when first needed. DialContext and ListenPacketContext both get
 * the client from Owner and run their open on it through OpenOnOwner. Each call brings its own
 * packet dialer, which holds that call's context and supplies the sockets and the server's
 * address.
 */
#include "adapter/outbound/hysteria.h"

#include "adapter/outbound/conn.h"
#include "adapter/outbound/dial.h"
#include "adapter/outbound/options.h"
#include "adapter/outbound/resolve.h"
#include "common/base64/base64.h"
#include "common/net/owned_conn.h"
#include "common/structure/fields.h"
#include "component/dialer/dialer.h"
#include "transport/hysteria/congestion/brutal.h"

namespace zentra::adapter::outbound {

namespace structure = common::structure;
namespace hy = transport::hysteria;
namespace net = common::net;

const structure::FieldTable<HysteriaOption>& HysteriaOption::Fields() {
  using O = HysteriaOption;
  static const structure::FieldTable<O> t{
      structure::F<&O::Basic>("BasicOption", {{"proxy", ",squash"}}),
      structure::F<&O::Name>("Name", {{"proxy", "name"}}),
      structure::F<&O::Server>("Server", {{"proxy", "server"}}),
      structure::F<&O::Port>("Port", {{"proxy", "port,omitempty"}}),
      structure::F<&O::Ports>("Ports", {{"proxy", "ports,omitempty"}}),
      structure::F<&O::Protocol>("Protocol", {{"proxy", "protocol,omitempty"}}),
      structure::F<&O::ObfsProtocol>("ObfsProtocol", {{"proxy", "obfs-protocol,omitempty"}}),
      structure::F<&O::Up>("Up", {{"proxy", "up"}}),
      structure::F<&O::UpSpeed>("UpSpeed", {{"proxy", "up-speed,omitempty"}}),
      structure::F<&O::Down>("Down", {{"proxy", "down"}}),
      structure::F<&O::DownSpeed>("DownSpeed", {{"proxy", "down-speed,omitempty"}}),
      structure::F<&O::Auth>("Auth", {{"proxy", "auth,omitempty"}}),
      structure::F<&O::AuthString>("AuthString", {{"proxy", "auth-str,omitempty"}}),
      structure::F<&O::Obfs>("Obfs", {{"proxy", "obfs,omitempty"}}),
      structure::F<&O::SNI>("SNI", {{"proxy", "sni,omitempty"}}),
      structure::F<&O::ECHOpts>("ECHOpts", {{"proxy", "ech-opts,omitempty"}}),
      structure::F<&O::SkipCertVerify>("SkipCertVerify", {{"proxy", "skip-cert-verify,omitempty"}}),
      structure::F<&O::Fingerprint>("Fingerprint", {{"proxy", "fingerprint,omitempty"}}),
      structure::F<&O::Certificate>("Certificate", {{"proxy", "certificate,omitempty"}}),
      structure::F<&O::PrivateKey>("PrivateKey", {{"proxy", "private-key,omitempty"}}),
      structure::F<&O::ALPN>("ALPN", {{"proxy", "alpn,omitempty"}}),
      structure::F<&O::ReceiveWindowConn>("ReceiveWindowConn", {{"proxy", "recv-window-conn,omitempty"}}),
      structure::F<&O::ReceiveWindow>("ReceiveWindow", {{"proxy", "recv-window,omitempty"}}),
      structure::F<&O::DisableMTUDiscovery>("DisableMTUDiscovery", {{"proxy", "disable-mtu-discovery,omitempty"}}),
      structure::F<&O::FastOpen>("FastOpen", {{"proxy", "fast-open,omitempty"}}),
      structure::F<&O::HopInterval>("HopInterval", {{"proxy", "hop-interval,omitempty"}}),
  };
  return t;
}

// Both texts must give a nonzero rate even when the numeric fields are set, since those replace
// the parsed values only afterwards. With Up valid and UpSpeed at 100, the upload result is 100 *
// 125000 = 12,500,000, whatever Up said.
Result<std::pair<std::uint64_t, std::uint64_t>> HysteriaOption::Speed() const {
  std::uint64_t up = StringToBps(Up);
  if (up == 0) return Fail(Errorf("invaild upload speed: {}", Up));
  std::uint64_t down = StringToBps(Down);
  if (down == 0) return Fail(Errorf("invaild download speed: {}", Down));
  if (UpSpeed != 0) up = static_cast<std::uint64_t>(UpSpeed) * 125000;
  if (DownSpeed != 0) down = static_cast<std::uint64_t>(DownSpeed) * 125000;
  return std::pair{up, down};
}

namespace {

// The client's way to the network for one call: sockets through the
// adapter's dialer (or its dialer-proxy), the server's name through the
// proxy resolver by the adapter's preference.
class HyDialerWithContext final : public hy::conns::udp::PacketDialer {
 public:
  // Everything is held by value: the object is handed around through a shared pointer and may
  // outlive the call that made it.
  HyDialerWithContext(context::Context ctx, component::dialer::Options options, std::string dialer_proxy,
                      constant::DNSPrefer prefer)
      : ctx_(std::move(ctx)), options_(std::move(options)), dialer_proxy_(std::move(dialer_proxy)), prefer_(prefer) {}

  Task<Result<net::PacketConnPtr>> ListenPacket(const net::Addr& remote) override {
    auto base = component::dialer::NewDialer(options_);
    // `base` stays in this frame for the whole call, since the chosen dialer may refer to it. An
    // unknown dialer-proxy name fails here, before a socket is opened.
    auto d = ServerDialer(base, dialer_proxy_);
    if (!d) co_return Fail(d.error());
    // A socket of the server's family: QUIC needs the peer's address in the
    // form it was dialed, not mapped into IPv6.
    const std::string network = remote.host.find(':') == std::string::npos ? "udp4" : "udp6", local;
    const net::Addr to = remote;
    auto sock = co_await (*d)->ListenPacket(ctx_, network, local, to);
    if (!sock) co_return Fail(sock.error());
    net::PacketConnPtr pc = std::move(*sock);
    co_return pc;
  }

  Task<Result<net::Addr>> RemoteAddr(const std::string& address) override {
    auto ep = co_await ResolveUDPAddr(ctx_, address, prefer_);
    if (!ep) co_return Fail(ep.error());
    co_return UDPAddr(*ep);
  }

  // A context without a deadline yields a default-constructed value.
  net::Deadline Until() const override { return ctx_.Deadline().value_or(net::Deadline{}); }

 private:
  context::Context ctx_;
  component::dialer::Options options_;
  std::string dialer_proxy_;
  constant::DNSPrefer prefer_;
};

}  // namespace

Hysteria::Hysteria(BaseOption base, HysteriaOption option, hy::core::ClientConfig config)
    : Base(std::move(base)), option_(std::move(option)), config_(std::move(config)) {}

constant::ProxyInfo Hysteria::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.tfo = option_.FastOpen;
  info.dialer_proxy = option_.Basic.DialerProxy;
  return info;
}

// Takes all it needs as arguments and uses nothing of Hysteria, so it is the one way to the class
// above from outside this unnamed namespace.
hy::core::PacketDialerPtr NewQuicPacketDialer(const context::Context& ctx, component::dialer::Options options,
                                              std::string dialer_proxy, constant::DNSPrefer prefer) {
  return std::make_shared<HyDialerWithContext>(ctx, std::move(options), std::move(dialer_proxy), prefer);
}

// Made anew for each call, because it carries that call's context with its deadline.
hy::core::PacketDialerPtr Hysteria::Dialer(const context::Context& ctx) {
  return NewQuicPacketDialer(ctx, DialOptions(), option_.Basic.DialerProxy, prefer_);
}

// Both kinds of dial get their client here. It is built from config_ on demand, so constructing
// the adapter opens nothing, and it is tied to the executor of the coroutine that asks.
Task<Result<common::coro::Owned<hy::core::Client>>> Hysteria::Owner() {
  auto ex = co_await asio::this_coro::executor;
  co_return client_.Get(ex, [this] { return std::make_shared<hy::core::Client>(config_); }, hy::core::ErrClientClosed);
}

Task<Result<constant::ConnPtr>> Hysteria::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  auto owner = co_await Owner();
  if (!owner) co_return Fail(owner.error());
  std::string host = !m.Host.empty() ? m.Host : m.DstIP.Unmap().String();
  const std::uint16_t port = m.DstPort;
  auto dialer = Dialer(ctx);
  // Captures copies, as the open runs with the client's owner and not as part of this coroutine.
  auto dial = [host, port, dialer](hy::core::Client& c) -> Task<Result<net::ConnPtr>> {
    return c.DialTCP(host, port, dialer);
  };
  auto dialing = net::OpenOnOwner(*owner, std::move(dial));
  auto c = co_await std::move(dialing);
  if (!c) co_return Fail(c.error());
  // The wrapper gets the caller's executor, which need not be the one the client lives on.
  auto ex = co_await asio::this_coro::executor;
  co_return NewConn(ex, std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria::ListenPacketContext(const context::Context& ctx,
                                                                    const constant::Metadata& m) {
  // ResolveUDP needs metadata it can change and `m` is const. If it fails, the call ends before a
  // client is asked for. The session itself is not bound to a destination: DialUDP receives only
  // the dialer.
  constant::Metadata meta = m;
  if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
  auto owner = co_await Owner();
  if (!owner) co_return Fail(owner.error());
  auto dialer = Dialer(ctx);
  auto dial = [dialer](hy::core::Client& c) -> Task<Result<net::PacketConnPtr>> { return c.DialUDP(dialer); };
  auto dialing = net::OpenOnOwner(*owner, std::move(dial));
  auto u = co_await std::move(dialing);
  if (!u) co_return Fail(u.error());
  auto ex = co_await asio::this_coro::executor;
  co_return NewPacketConn(ex, std::move(*u), *this);
}

// Reports success whatever the client's own close returns.
Result<void> Hysteria::Close() {
  client_.Close([](hy::core::Client& c) { (void)c.Close(); });
  return {};
}

// Works on a copy, because defaults are written back into the options, and that completed copy is
// what the adapter keeps. The first setting that fails ends the build and no adapter is made.
Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option) {
  HysteriaOption o = option;
  const std::string addr = JoinServerAddr(o.Server, static_cast<std::uint16_t>(o.Port));
  hy::core::ClientConfig c;
  // TLS: at least 1.3 (QUIC's own), the server name, the pin and the client certificate.
  auto tls = NewClientTLSConfig(o.SNI.empty() ? o.Server : o.SNI, o.SkipCertVerify, o.Fingerprint, o.Certificate,
                                o.PrivateKey);
  if (!tls) return Fail(tls.error());
  // Copied by value, so the protocol list set next belongs to this config alone.
  c.quic.tls = **tls;
  // The default applies only when the option is absent; a list that is present but empty is used
  // as it is.
  c.quic.tls.next_protos = o.ALPN ? *o.ALPN : std::vector<std::string>{"hysteria"};
  auto ech = o.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  // QUIC's TLS has no Encrypted ClientHello: asking for it fails every dial clearly.
  c.quic.ech = *ech != nullptr;
  auto& q = c.quic.config;
  q.keep_alive_period = std::chrono::seconds(10);
  q.disable_path_mtu_discovery = o.DisableMTUDiscovery;
  q.enable_datagrams = true;
  // The library's BBR stays underneath Brutal: it backs off least on random loss.
  q.congestion = transport::quic::CongestionAlgo::kBbr;
  // This option sets the window of a single stream, and ReceiveWindow further down sets that of
  // the whole connection. Zero picks the built-in start and maximum; a given value is used for
  // both, so the window starts at its limit and does not grow.
  if (o.ReceiveWindowConn == 0) {
    q.initial_stream_receive_window = kHysteriaStreamWindow;
    q.max_stream_receive_window = kHysteriaMaxStreamWindow;
  } else {
    q.initial_stream_receive_window = q.max_stream_receive_window = static_cast<std::uint64_t>(o.ReceiveWindowConn);
  }
  if (o.ReceiveWindow == 0) {
    q.initial_connection_receive_window = kHysteriaConnWindow;
    q.max_connection_receive_window = kHysteriaMaxConnWindow;
  } else {
    q.initial_connection_receive_window = q.max_connection_receive_window =
        static_cast<std::uint64_t>(o.ReceiveWindow);
  }
  // Order matters: obfs-protocol overrides protocol, and only if both are empty does "udp" apply.
  if (!o.ObfsProtocol.empty()) o.Protocol = o.ObfsProtocol;
  if (o.Protocol.empty()) o.Protocol = "udp";
  if (o.HopInterval == 0) o.HopInterval = 10;
  std::string auth;
  // Auth wins over AuthString and must be valid base64: "YWxpY2U=" is sent as "alice". AuthString
  // is used exactly as written.
  if (!o.Auth.empty()) {
    auto decoded = common::base64::Decode(o.Auth, common::base64::Encoding::Std);
    if (!decoded) return Fail(decoded.error());
    auth = std::move(*decoded);
  } else {
    auth = o.AuthString;
  }
  auto speed = o.Speed();
  if (!speed) return Fail(speed.error());
  c.server_addr = addr;
  c.server_ports = o.Ports;
  c.protocol = o.Protocol;
  c.send_bps = speed->first;
  c.recv_bps = speed->second;
  c.auth = std::move(auth);
  if (!o.Obfs.empty()) c.obfuscator = hy::obfs::NewXPlusObfuscator(o.Obfs);
  c.hop_interval = std::chrono::seconds(o.HopInterval);
  c.fast_open = o.FastOpen;
  // Captures nothing, so it can be called at any time after this function returns; each call makes
  // a separate sender for the given rate.
  c.congestion_factory = [](std::uint64_t bps) -> common::congestion::CongestionControlPtr {
    return std::make_unique<hy::congestion::BrutalSender>(bps);
  };
  // Has to come before the return, which moves `o` away, as the name, server and basic options are
  // read from it here.
  auto base = BaseOptionFrom(o.Name, constant::AdapterType::Hysteria, true, o.Server, o.Port, o.Basic);
  base.TFO = o.FastOpen;
  return std::make_shared<Hysteria>(std::move(base), std::move(o), std::move(c));
}

}  // namespace zentra::adapter::outbound
