/*
 * Turns a trojan proxy entry into an outbound adapter that opens TCP streams and UDP packet
 * connections through the configured server. NewTrojan checks the options and builds the shared
 * pieces (TLS settings, ECH, Reality client, Shadowsocks cipher), which the adapter then keeps for
 * its lifetime. A dialed stream passes through StreamConnContext, which has Carrier wrap it in
 * TLS, WebSocket or gRPC and then has Request add the optional Shadowsocks layer and the trojan
 * header. With the "grpc" network, DialContext and ListenPacketContext skip that path and take
 * streams from one shared gun transport, so only Request is applied to them.
 */
#include "adapter/outbound/trojan.h"

#include "adapter/outbound/conn.h"
#include "adapter/outbound/gun_transport.h"
#include "adapter/outbound/dial.h"
#include "common/http/http.h"
#include "common/net/ctxguard/context_conn.h"
#include "common/netip/addr.h"
#include "common/structure/fields.h"
#include "transport/carrier/carrier.h"
#include "transport/gun/gun.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::adapter::outbound {

namespace structure = common::structure;
namespace net = common::net;
namespace trojan = transport::trojan;
namespace carrier = transport::carrier;

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference.
const structure::FieldTable<TrojanSSOption>& TrojanSSOption::Fields() {
  static const structure::FieldTable<TrojanSSOption> t{
      structure::F<&TrojanSSOption::Enabled>("Enabled", {{"proxy", "enabled,omitempty"}}),
      structure::F<&TrojanSSOption::Method>("Method", {{"proxy", "method,omitempty"}}),
      structure::F<&TrojanSSOption::Password>("Password", {{"proxy", "password,omitempty"}}),
  };
  return t;
}

// Ties each member to its key in a proxy entry, so SkipCertVerify is found under
// "skip-cert-verify". Basic has no key of its own: its tag has an empty name and ",squash". A new
// option needs a row here as well as a member.
const structure::FieldTable<TrojanOption>& TrojanOption::Fields() {
  static const structure::FieldTable<TrojanOption> t{
      structure::F<&TrojanOption::Basic>("BasicOption", {{"proxy", ",squash"}}),
      structure::F<&TrojanOption::Name>("Name", {{"proxy", "name"}}),
      structure::F<&TrojanOption::Server>("Server", {{"proxy", "server"}}),
      structure::F<&TrojanOption::Port>("Port", {{"proxy", "port"}}),
      structure::F<&TrojanOption::Password>("Password", {{"proxy", "password"}}),
      structure::F<&TrojanOption::ALPN>("ALPN", {{"proxy", "alpn,omitempty"}}),
      structure::F<&TrojanOption::SNI>("SNI", {{"proxy", "sni,omitempty"}}),
      structure::F<&TrojanOption::SkipCertVerify>("SkipCertVerify", {{"proxy", "skip-cert-verify,omitempty"}}),
      structure::F<&TrojanOption::Fingerprint>("Fingerprint", {{"proxy", "fingerprint,omitempty"}}),
      structure::F<&TrojanOption::Certificate>("Certificate", {{"proxy", "certificate,omitempty"}}),
      structure::F<&TrojanOption::PrivateKey>("PrivateKey", {{"proxy", "private-key,omitempty"}}),
      structure::F<&TrojanOption::UDP>("UDP", {{"proxy", "udp,omitempty"}}),
      structure::F<&TrojanOption::Network>("Network", {{"proxy", "network,omitempty"}}),
      structure::F<&TrojanOption::ECHOpts>("ECHOpts", {{"proxy", "ech-opts,omitempty"}}),
      structure::F<&TrojanOption::RealityOpts>("RealityOpts", {{"proxy", "reality-opts,omitempty"}}),
      structure::F<&TrojanOption::GrpcOpts>("GrpcOpts", {{"proxy", "grpc-opts,omitempty"}}),
      structure::F<&TrojanOption::WSOpts>("WSOpts", {{"proxy", "ws-opts,omitempty"}}),
      structure::F<&TrojanOption::SSOpts>("SSOpts", {{"proxy", "ss-opts,omitempty"}}),
      structure::F<&TrojanOption::ClientFingerprint>("ClientFingerprint", {{"proxy", "client-fingerprint,omitempty"}}),
  };
  return t;
}

// The parameters are moved into members, so the later steps read the members. hex_password_ is
// computed from option_.Password, which requires option_ to be declared before it in the class.
Trojan::Trojan(BaseOption base, TrojanOption option, std::shared_ptr<component::tls::Config> carrier_tls,
               component::ech::ConfigPtr ech, transport::stream_tls::RealityClientPtr reality,
               transport::shadowsocks::core::CipherPtr ss_cipher)
    : Base(std::move(base)),
      option_(std::move(option)),
      hex_password_(trojan::Key(option_.Password)),
      carrier_tls_(std::move(carrier_tls)),
      ech_(std::move(ech)),
      reality_(std::move(reality)),
      ss_cipher_(std::move(ss_cipher)) {
  // Runs after all the initializers because the transport takes the TLS, ECH and Reality members.
  // For other networks gun_ stays null, and the dial methods test that to choose their path.
  if (option_.Network == "grpc")
    gun_ = NewGunTransport(DialOptions(), option_.Basic.DialerProxy, addr_, carrier_tls_, option_.ClientFingerprint,
                           ech_, reality_);
}

Trojan::~Trojan() { (void)Close(); }

// Only the shared gun transport is held between dials. gun_ is not reset, so an explicit Close
// followed by destruction calls gun_->Close() twice.
Result<void> Trojan::Close() {
  if (gun_) gun_->Close();
  return {};
}

// The values are positional and must follow the field order of gun::Config.
transport::gun::Config Trojan::GunConfig() const {
  return {option_.GrpcOpts.GrpcServiceName, option_.SNI, option_.ClientFingerprint};
}

constant::ProxyInfo Trojan::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.dialer_proxy = option_.Basic.DialerProxy;
  return info;
}

// Takes ownership of the stream and returns it wrapped, ready for Request. Only the settings of
// the chosen network are filled in.
Task<Result<net::ConnPtr>> Trojan::Carrier(const context::Context& ctx, net::ConnPtr stream) {
  // Every network but "ws" and "grpc" is TLS straight on the dialed stream.
  const std::string network = option_.Network == "ws" || option_.Network == "grpc" ? option_.Network : "tls";
  carrier::ClientSettings s;
  if (network == "ws") {
    // addr_ supplies the port and, when SNI is empty, the host: "example.com:443" gives
    // "example.com" and "443". NewTrojan already fills an empty SNI from the server name, so the
    // fallback matters to adapters constructed directly.
    auto hp = common::netip::SplitHostPort(addr_);
    s.WS = WebsocketConfigOf(option_.WSOpts, option_.SNI.empty() ? hp->first : option_.SNI, hp->second,
                             option_.ClientFingerprint);
    s.WS.TLS = true;
    s.WS.TLSConfig = carrier_tls_;
    s.WS.ECHConfig = ech_;
  } else if (network == "grpc") {
    // Reached when a gRPC adapter is handed a single stream, as ListenPacketWithDialer does,
    // instead of using gun_.
    s.GunTLS = carrier_tls_;
    s.GunECH = ech_;
    s.GunReality = reality_;
    s.Gun = GunConfig();
  } else {
    // This branch passes the raw options, since NewTrojan leaves carrier_tls_ null for plain TLS.
    auto& cfg = s.TLS.emplace();
    cfg.Host = option_.SNI;
    cfg.SkipCertVerify = option_.SkipCertVerify;
    cfg.FingerPrint = option_.Fingerprint;
    cfg.Certificate = option_.Certificate;
    cfg.PrivateKey = option_.PrivateKey;
    cfg.ClientFingerprint = option_.ClientFingerprint;
    // An absent ALPN gives the default pair, while a list that is present but empty stays empty.
    cfg.NextProtos = option_.ALPN ? *option_.ALPN : std::vector<std::string>{"h2", "http/1.1"};
    cfg.ECH = ech_;
    cfg.Reality = reality_;
  }
  auto c = co_await carrier::Client(network, ctx, std::move(stream), s);
  if (!c) co_return Fail(Errorf("{} connect error: {}", addr_, c.error()));
  co_return std::move(*c);
}

// Shared by the dialed and the gun paths. It owns the connection from here on, so it closes it
// when the destination cannot be serialized.
Result<net::ConnPtr> Trojan::Request(net::ConnPtr c, const constant::Metadata& m) {
  auto target = SerializesSocksAddr(m);
  if (!target) {
    (void)c->Close();
    return Fail(target.error());
  }
  // Trojan over Shadowsocks: the header and everything after it are sealed.
  if (ss_cipher_) c = ss_cipher_->StreamConn(std::move(c));
  // The command follows m.NetWork, so packet callers must set it to UDP beforehand or the header
  // would ask for a TCP stream.
  const auto command = m.NetWork == constant::NetWork::UDP ? trojan::kCommandUDP : trojan::kCommandTCP;
  // The header goes with the first payload: one record, as the server reads it.
  auto header = trojan::Header(hex_password_, command, std::move(*target));
  return net::ConnPtr(std::make_unique<trojan::HeaderConn>(std::move(c), std::move(header)));
}

Task<Result<net::ConnPtr>> Trojan::StreamConnContext(const context::Context& ctx, net::ConnPtr stream,
                                                     const constant::Metadata& m) {
  // A destination the header cannot hold fails before the carrier's handshake.
  if (auto target = SerializesSocksAddr(m); !target) {
    (void)stream->Close();
    co_return Fail(target.error());
  }
  // The target checked above is discarded; Request serializes it again once the carrier is up.
  auto carried = co_await Carrier(ctx, std::move(stream));
  if (!carried) co_return Fail(carried.error());
  co_return Request(std::move(*carried), m);
}

Task<Result<constant::ConnPtr>> Trojan::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  if (gun_) {
    const auto cfg = GunConfig();
    auto call = co_await transport::gun::StreamGunWithTransport(gun_, cfg);
    auto up = Request(std::move(call), m);
    if (!up) co_return Fail(up.error());
    auto ex = co_await asio::this_coro::executor;
    co_return NewConn(ex, std::move(*up), *this);
  }
  // The dialer is passed on by reference and lives in this coroutine's frame, so the call has to
  // be awaited here.
  auto d = component::dialer::NewDialer(DialOptions());
  co_return co_await DialContextWithDialer(ctx, d, m);
}

Task<Result<constant::ConnPtr>> Trojan::DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                              const constant::Metadata& m) {
  co_return co_await DialUpgraded(ctx, dialer, *this, option_.Basic.DialerProxy, m);
}

Task<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(const context::Context& ctx,
                                                                  const constant::Metadata& m) {
  if (gun_) {
    // m is const, so a copy carries the UDP mark that Request reads. Resolving comes first, so a
    // failure there opens no stream.
    constant::Metadata meta = m;
    meta.NetWork = constant::NetWork::UDP;
    if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
    const auto cfg = GunConfig();
    auto call = co_await transport::gun::StreamGunWithTransport(gun_, cfg);
    auto up = Request(std::move(call), meta);
    if (!up) co_return Fail(up.error());
    co_return NewPacketConn(std::make_unique<trojan::PacketConn>(std::move(*up)), *this);
  }
  auto d = component::dialer::NewDialer(DialOptions());
  co_return co_await ListenPacketWithDialer(ctx, d, m);
}

Task<Result<constant::PacketConnPtr>> Trojan::ListenPacketWithDialer(const context::Context& ctx,
                                                                     constant::Dialer& dialer,
                                                                     const constant::Metadata& m) {
  // Same marking and resolving as on the gun path, but here before the server is dialed. The
  // packets then travel over one upgraded stream, framed by trojan::PacketConn.
  constant::Metadata meta = m;
  meta.NetWork = constant::NetWork::UDP;
  if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
  auto c = co_await DialServer(ctx, dialer, option_.Basic.DialerProxy, addr_);
  if (!c) co_return Fail(c.error());
  auto up = co_await StreamConnContext(ctx, std::move(*c), meta);
  if (!up) co_return Fail(up.error());
  co_return NewPacketConn(std::make_unique<trojan::PacketConn>(std::move(*up)), *this);
}

// Works on a copy of the options and returns the first error found, so a bad entry yields no
// adapter.
Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option) {
  TrojanOption o = option;
  // Done before any TLS settings are built, since both NewClientTLSConfig calls and the stored
  // options use this name.
  if (o.SNI.empty()) o.SNI = o.Server;
  auto reality = o.RealityOpts.Parse();
  if (!reality) return Fail(reality.error());
  auto ech = o.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  // Stays null unless ss-opts is enabled, and Request then adds no Shadowsocks layer.
  transport::shadowsocks::core::CipherPtr ss_cipher;
  if (o.SSOpts.Enabled) {
    if (o.SSOpts.Password.empty()) return Fail(Error("empty password"));
    // An empty method means AES-128-GCM, but an empty password is an error.
    const std::string method = o.SSOpts.Method.empty() ? "AES-128-GCM" : o.SSOpts.Method;
    auto cipher = transport::shadowsocks::core::PickCipher(method, {}, o.SSOpts.Password);
    if (!cipher) return Fail(cipher.error());
    ss_cipher = std::move(*cipher);
  }
  std::shared_ptr<component::tls::Config> carrier_tls;
  if (o.Network == "ws" || o.Network == "grpc") {
    // One configuration is built here and shared by all connections of the adapter. For "ws" an
    // absent ALPN becomes "http/1.1" alone, unlike the pair Carrier uses for plain TLS.
    auto cfg = NewClientTLSConfig(o.SNI, o.SkipCertVerify, o.Fingerprint, o.Certificate, o.PrivateKey);
    if (!cfg) return Fail(cfg.error());
    // gun has no default list: the transport puts "h2" first when it is missing.
    const auto fallback = o.Network == "grpc" ? std::vector<std::string>{} : std::vector<std::string>{"http/1.1"};
    (*cfg)->next_protos = o.ALPN ? *o.ALPN : fallback;
    (*cfg)->min_version = 0x0303;
    carrier_tls = std::move(*cfg);
  } else {
    // The pin and the client certificate are checked here, not at the first dial.
    auto cfg = NewClientTLSConfig(o.SNI, o.SkipCertVerify, o.Fingerprint, o.Certificate, o.PrivateKey);
    // The result is dropped after the check; Carrier passes the same options on for each
    // connection.
    if (!cfg) return Fail(cfg.error());
  }
  // Must come before the next statement, which moves o away.
  auto base = BaseOptionFrom(o.Name, constant::AdapterType::Trojan, o.UDP, o.Server, o.Port, o.Basic);
  return std::make_shared<Trojan>(std::move(base), std::move(o), std::move(carrier_tls), std::move(*ech),
                                  *reality ? transport::stream_tls::NewRealityClient(**reality) : nullptr,
                                  std::move(ss_cipher));
}

}  // namespace zentra::adapter::outbound
