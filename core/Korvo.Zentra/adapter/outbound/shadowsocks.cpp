/*
 * Builds Shadowsocks adapters from their options and opens their streams and UDP sessions.
 * NewShadowSocks checks the cipher, decodes the plug-in options and fixes the UDP-over-TCP
 * settings, so dialing can rely on them. A stream is dialed to the server, wrapped by the chosen
 * plug-in and then given to the cipher method with the destination in SOCKS5 form. UDP either goes
 * as datagrams straight to the server or, with UDP over TCP, is packed into such a stream. The
 * plug-in mode text set at construction decides which wrapping runs.
 */
#include "adapter/outbound/shadowsocks.h"

#include "adapter/outbound/conn.h"
#include "adapter/outbound/dial.h"
#include "adapter/outbound/options.h"
#include "adapter/outbound/resolve.h"
#include "common/net/ctxguard/context_conn.h"
#include "common/net/packet_conn.h"
#include "common/net/relay.h"
#include "common/netip/addr.h"
#include "common/structure/fields.h"
#include "transport/kcptun/kcptun.h"
#include "transport/simple-obfs/http.h"
#include "transport/simple-obfs/tls.h"
#include "transport/uot/uot.h"
#include "transport/v2ray-plugin/v2ray_plugin.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::adapter::outbound {

namespace structure = common::structure;
namespace net = common::net;
namespace ss = transport::shadowsocks::core;

// These keys are read under the "proxy" tag. The basic options have no key of their own, only the
// squash mark, so their keys stand beside the others in the entry.
const structure::FieldTable<ShadowSocksOption>& ShadowSocksOption::Fields() {
  static const structure::FieldTable<ShadowSocksOption> t{
      structure::F<&ShadowSocksOption::Basic>("BasicOption", {{"proxy", ",squash"}}),
      structure::F<&ShadowSocksOption::Name>("Name", {{"proxy", "name"}}),
      structure::F<&ShadowSocksOption::Server>("Server", {{"proxy", "server"}}),
      structure::F<&ShadowSocksOption::Port>("Port", {{"proxy", "port"}}),
      structure::F<&ShadowSocksOption::Password>("Password", {{"proxy", "password"}}),
      structure::F<&ShadowSocksOption::Cipher>("Cipher", {{"proxy", "cipher"}}),
      structure::F<&ShadowSocksOption::UDP>("UDP", {{"proxy", "udp,omitempty"}}),
      structure::F<&ShadowSocksOption::Plugin>("Plugin", {{"proxy", "plugin,omitempty"}}),
      structure::F<&ShadowSocksOption::PluginOpts>("PluginOpts", {{"proxy", "plugin-opts,omitempty"}}),
      structure::F<&ShadowSocksOption::UDPOverTCP>("UDPOverTCP", {{"proxy", "udp-over-tcp,omitempty"}}),
      structure::F<&ShadowSocksOption::UDPOverTCPVersion>("UDPOverTCPVersion",
                                                          {{"proxy", "udp-over-tcp-version,omitempty"}}),
      structure::F<&ShadowSocksOption::ClientFingerprint>("ClientFingerprint",
                                                          {{"proxy", "client-fingerprint,omitempty"}}),
  };
  return t;
}

const structure::FieldTable<ECHOptions>& ECHOptions::Fields() {
  static const structure::FieldTable<ECHOptions> t{
      structure::F<&ECHOptions::Enable>("Enable", {{"obfs", "enable,omitempty"}}),
      structure::F<&ECHOptions::Config>("Config", {{"obfs", "config,omitempty"}}),
  };
  return t;
}

// This record and the other plug-in records use the "obfs" tag, because NewShadowSocks reads them
// with ObfsDecoder rather than with the decoder of the proxy entry.
const structure::FieldTable<WebsocketObfsOption>& WebsocketObfsOption::Fields() {
  using W = WebsocketObfsOption;
  static const structure::FieldTable<W> t{
      structure::F<&W::Mode>("Mode", {{"obfs", "mode"}}),
      structure::F<&W::Host>("Host", {{"obfs", "host,omitempty"}}),
      structure::F<&W::Path>("Path", {{"obfs", "path,omitempty"}}),
      structure::F<&W::TLS>("TLS", {{"obfs", "tls,omitempty"}}),
      structure::F<&W::ECHOpts>("ECHOpts", {{"obfs", "ech-opts,omitempty"}}),
      structure::F<&W::Fingerprint>("Fingerprint", {{"obfs", "fingerprint,omitempty"}}),
      structure::F<&W::Certificate>("Certificate", {{"obfs", "certificate,omitempty"}}),
      structure::F<&W::PrivateKey>("PrivateKey", {{"obfs", "private-key,omitempty"}}),
      structure::F<&W::Headers>("Headers", {{"obfs", "headers,omitempty"}}),
      structure::F<&W::SkipCertVerify>("SkipCertVerify", {{"obfs", "skip-cert-verify,omitempty"}}),
      structure::F<&W::Mux>("Mux", {{"obfs", "mux,omitempty"}}),
      structure::F<&W::V2rayHttpUpgrade>("V2rayHttpUpgrade", {{"obfs", "v2ray-http-upgrade,omitempty"}}),
      structure::F<&W::V2rayHttpUpgradeFastOpen>("V2rayHttpUpgradeFastOpen",
                                                 {{"obfs", "v2ray-http-upgrade-fast-open,omitempty"}}),
  };
  return t;
}

// The client fingerprint is absent here: it belongs to the proxy entry and is added when the
// plug-in is set up.
const structure::FieldTable<ShadowTLSPluginOption>& ShadowTLSPluginOption::Fields() {
  using S = ShadowTLSPluginOption;
  static const structure::FieldTable<S> t{
      structure::F<&S::Password>("Password", {{"obfs", "password,omitempty"}}),
      structure::F<&S::Host>("Host", {{"obfs", "host"}}),
      structure::F<&S::Fingerprint>("Fingerprint", {{"obfs", "fingerprint,omitempty"}}),
      structure::F<&S::Certificate>("Certificate", {{"obfs", "certificate,omitempty"}}),
      structure::F<&S::PrivateKey>("PrivateKey", {{"obfs", "private-key,omitempty"}}),
      structure::F<&S::SkipCertVerify>("SkipCertVerify", {{"obfs", "skip-cert-verify,omitempty"}}),
      structure::F<&S::Version>("Version", {{"obfs", "version,omitempty"}}),
      structure::F<&S::ALPN>("ALPN", {{"obfs", "alpn,omitempty"}}),
  };
  return t;
}

// Host, password and version hint are handed to NewConfig together, which may refuse them and so
// fail the whole entry.
const structure::FieldTable<RestlsPluginOption>& RestlsPluginOption::Fields() {
  using R = RestlsPluginOption;
  static const structure::FieldTable<R> t{
      structure::F<&R::Password>("Password", {{"obfs", "password"}}),
      structure::F<&R::Host>("Host", {{"obfs", "host"}}),
      structure::F<&R::VersionHint>("VersionHint", {{"obfs", "version-hint"}}),
      structure::F<&R::RestlsScript>("RestlsScript", {{"obfs", "restls-script,omitempty"}}),
  };
  return t;
}

const structure::FieldTable<SimpleObfsOption>& SimpleObfsOption::Fields() {
  static const structure::FieldTable<SimpleObfsOption> t{
      structure::F<&SimpleObfsOption::Mode>("Mode", {{"obfs", "mode,omitempty"}}),
      structure::F<&SimpleObfsOption::Host>("Host", {{"obfs", "host,omitempty"}}),
  };
  return t;
}

namespace {

// The address form holds a name of at most 255 bytes.

}  // namespace

// The plug-in settings must be consistent: the mode text and the matching option member are set
// together, because StreamConnContext dereferences that member without a check. NewShadowSocks
// keeps this rule.
ShadowSocks::ShadowSocks(BaseOption base, ShadowSocksOption option, ss::MethodPtr method, PluginSettings plugin)
    : Base(std::move(base)), option_(std::move(option)), method_(std::move(method)), plugin_(std::move(plugin)) {}

// Extends the base record with the name of the proxy this one dials through.
constant::ProxyInfo ShadowSocks::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.dialer_proxy = option_.Basic.DialerProxy;
  return info;
}

// The dialer is a local of this coroutine, so the inner call is awaited here rather than returned:
// the dialer has to outlive it.
Task<Result<constant::ConnPtr>> ShadowSocks::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  auto d = component::dialer::NewDialer(DialOptions());
  co_return co_await DialContextWithDialer(ctx, d, m);
}

Task<Result<constant::ConnPtr>> ShadowSocks::DialContextWithDialer(const context::Context& ctx,
                                                                   constant::Dialer& dialer,
                                                                   const constant::Metadata& m) {
  // Without kcptun the shared dialing path does the work, with this adapter passed in. With kcptun
  // the stream comes from DialKcptun instead, and the steps from there to the finished connection
  // are done by hand below.
  if (!plugin_.kcptun) co_return co_await DialUpgraded(ctx, dialer, *this, option_.Basic.DialerProxy, m);
  auto stream = co_await DialKcptun(ctx, dialer, m);
  if (!stream) co_return Fail(stream.error());
  // The kcptun mode matches none of the wrapping branches, so this adds only the cipher layer and
  // the destination.
  auto up = co_await StreamConnContext(ctx, std::move(*stream), m);
  if (!up) co_return Fail(up.error());
  auto ex = co_await asio::this_coro::executor;
  co_return NewConn(ex, std::move(*up), *this);
}

// Takes ownership of the stream and works in three steps: encode the destination, wrap the stream
// with the plug-in, start the cipher. Each wrapper owns the one below it, so the order of wrapping
// is the order of layers on the wire.
Task<Result<net::ConnPtr>> ShadowSocks::StreamConnContext(const context::Context& ctx, net::ConnPtr stream,
                                                          const constant::Metadata& m) {
  // A destination the address form cannot hold fails before any plug-in
  // handshake writes a byte.
  Result<std::vector<std::uint8_t>> serialized;
  // Both conditions matter: with UDP over TCP switched on, ordinary TCP connections still name
  // their real destination. A UDP session must therefore arrive with its network marked as UDP, or
  // the marker is not sent.
  if (m.NetWork == constant::NetWork::UDP && option_.UDPOverTCP) {
    // The stream carries UDP: its destination is the encapsulation's marker.
    constant::Metadata marker;
    // The constructor function admits only versions 1 and 2, so whatever is not 2 here is 1.
    marker.Host = std::string(option_.UDPOverTCPVersion == 2 ? transport::uot::kMagicV2 : transport::uot::kMagicV1);
    marker.DstPort = 0;
    serialized = SerializesSocksAddr(marker);
  } else {
    serialized = SerializesSocksAddr(m);
  }
  if (!serialized) {
    (void)stream->Close();
    // The stream was handed over to this method, so it is closed here before the error goes back.
    co_return Fail(serialized.error());
  }
  std::vector<std::uint8_t> target = std::move(*serialized);
  if (plugin_.mode == "tls") {
    stream = std::make_unique<transport::simple_obfs::TLSObfs>(std::move(stream), plugin_.obfs->Host);
  } else if (plugin_.mode == "http") {
    // The HTTP form needs the port apart from the host; if the server address does not split, the
    // configured port number is used.
    auto split = common::netip::SplitHostPort(addr_);
    const std::string port = split ? std::string(split->second) : std::to_string(option_.Port);
    stream = std::make_unique<transport::simple_obfs::HTTPObfs>(std::move(stream), plugin_.obfs->Host, port);
  } else if (plugin_.mode == "websocket") {
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    Result<net::ConnPtr> wrapped = Fail(Error("no plug-in"));
    // Both WebSocket plug-ins share one mode, and the presence of the v2ray options tells them
    // apart. If they are missing, the gost options must be set.
    if (plugin_.v2ray) {
      wrapped = co_await transport::v2ray_plugin::NewV2rayObfs(ctx, std::move(stream), *plugin_.v2ray);
    } else {
      wrapped = co_await transport::gost_plugin::NewGostWebsocket(ctx, std::move(stream), *plugin_.gost);
    }
    // The server address is put in front, as the error of the plug-in may not say which server
    // failed.
    if (!wrapped) co_return Fail(Errorf("{} connect error: {}", addr_, wrapped.error()));
    stream = std::move(*wrapped);
  } else if (plugin_.mode == "shadow-tls") {
    // Unlike the simple wrappers, this one is awaited with the caller's context and can fail, and
    // its error goes back as it is.
    auto wrapped = co_await transport::sing_shadowtls::NewShadowTLS(ctx, std::move(stream), *plugin_.shadowtls);
    if (!wrapped) co_return Fail(wrapped.error());
    stream = std::move(*wrapped);
  } else if (plugin_.mode == "restls") {
    auto wrapped = co_await transport::restls::NewRestls(ctx, std::move(stream), *plugin_.restls);
    if (!wrapped) co_return Fail(Errorf("{} (restls) connect error: {}", addr_, wrapped.error()));
    stream = std::move(*wrapped);
  }
  // Behind ShadowTLS and Restls the request waits for the first payload too.
  if (plugin_.mode == "shadow-tls" || plugin_.mode == "restls" || net::NeedHandshake(stream.get()))
    co_return method_->DialEarlyConn(std::move(stream), std::move(target));
  // Reached only when the request may be sent at once. The guard ties the stream to the context,
  // so that the wait in DialConn obeys the caller's deadline or cancellation. It is set up before
  // the stream is moved away, while the pointer still refers to it.
  auto guard = co_await net::SetupContextForConn(ctx, *stream);
  auto c = co_await method_->DialConn(std::move(stream), target);
  std::optional<Error> err;
  if (!c) err = c.error();
  // Done receives the address of the error and may alter it, so success is judged from err only
  // after this call, not from c.
  co_await guard.Done(&err);
  if (err) co_return Fail(*err);
  co_return std::move(*c);
}

Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(const context::Context& ctx,
                                                                       const constant::Metadata& m) {
  auto d = component::dialer::NewDialer(DialOptions());
  co_return co_await ListenPacketWithDialer(ctx, d, m);
}

// Chooses between the two UDP roads. The stream road needs no UDP socket of its own; the datagram
// road opens one towards the server.
Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketWithDialer(const context::Context& ctx,
                                                                          constant::Dialer& dialer,
                                                                          const constant::Metadata& m) {
  if (option_.UDPOverTCP) {
    // The stream already passes through plug-in and cipher here, so the packet layer put on top
    // needs neither.
    auto stream = co_await DialContextWithDialer(ctx, dialer, m);
    if (!stream) co_return Fail(stream.error());
    co_return co_await ListenPacketOnStreamConn(ctx, std::move(*stream), m);
  }
  // The server may itself be reached through another proxy; the dialer that results from this is
  // the one that must open the socket.
  auto d = ServerDialer(dialer, option_.Basic.DialerProxy);
  if (!d) co_return Fail(d.error());
  // ResolveUDP writes into the record, and the caller's is read-only, hence the copy. On this road
  // the copy is not used further: the call serves to fail before a socket is opened when the
  // destination cannot be resolved.
  constant::Metadata meta = m;
  if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
  // This resolves the proxy server, whereas the call above concerned the destination of the
  // session.
  auto ep = co_await ResolveUDPAddr(ctx, addr_, prefer_);
  if (!ep) co_return Fail(ep.error());
  const net::Addr server = UDPAddr(*ep);
  const std::string udp = "udp", local;
  auto sock = co_await (*d)->ListenPacket(ctx, udp, local, server);
  if (!sock) co_return Fail(sock.error());
  // Every datagram goes to the server; a reply's source is the one it carries.
  auto pc = method_->DialPacketConn(net::NewEnhancePacketConn(std::move(*sock)), server);
  auto ex = co_await asio::this_coro::executor;
  co_return NewPacketConn(ex, std::move(pc), *this);
}

Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketOnStreamConn(const context::Context& ctx,
                                                                            net::ConnPtr stream,
                                                                            const constant::Metadata& m) {
  // Without UDP over TCP a stream cannot carry packets here, so the request is refused before
  // anything is resolved.
  if (!option_.UDPOverTCP) co_return Fail(ErrNoSupport);
  constant::Metadata meta = m;
  if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
  net::Addr destination{"udp", meta.DstIP.Unmap().String(), meta.DstPort};
  auto pc = transport::uot::NewClientConn(std::move(stream), option_.UDPOverTCPVersion, std::move(destination));
  // The packet connection writes into one shared stream, where interleaved packets would corrupt
  // the framing, so it is wrapped before it is given out.
  auto safe = net::NewThreadSafePacketConn(std::move(pc));
  auto ex = co_await asio::this_coro::executor;
  co_return NewPacketConn(ex, std::move(safe), *this);
}

// Validates in a fixed order: cipher, plug-in, then the UDP-over-TCP version. The first failure
// ends the construction, and no connection is made here.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& o) {
  const std::string addr = JoinServerAddr(o.Server, static_cast<std::uint16_t>(o.Port));
  auto method = ss::Method::New(o.Cipher, o.Password);
  if (!method) return Fail(Errorf("ss {} cipher: {} initialize error: {}", addr, o.Cipher, method.error()));

  // Stays without a mode when no branch below matches the plug-in name; streams then go to the
  // cipher unwrapped.
  PluginSettings plugin;
  // Decodes plugin-opts into `rec`; failures read "ss <addr> initialize <what> error: ...".
  auto decode = [&](auto& rec, std::string_view what) -> Result<void> {
    // Stands in for absent plugin-opts, so a null value decodes like an empty map, while a value
    // of another kind, such as a text, is an error.
    static const common::value::Map kNone;
    const auto* opts = o.PluginOpts.Get<common::value::Map>();
    if (!o.PluginOpts.IsNull() && opts == nullptr) {
      return Fail(Errorf("ss {} initialize {} error: {}", addr, what,
                         Errorf("'' expected a map, got '{}'", o.PluginOpts.KindName())));
    }
    if (auto r = structure::ObfsDecoder().Decode(opts ? *opts : kNone, rec); !r) {
      return Fail(Errorf("ss {} initialize {} error: {}", addr, what, r.error()));
    }
    return {};
  };
  if (o.Plugin == "obfs") {
    SimpleObfsOption so;
    if (auto r = decode(so, "obfs"); !r) return Fail(r.error());
    // The mode text is later compared as it stands, so a value other than these two would
    // otherwise be ignored at dial time.
    if (so.Mode != "tls" && so.Mode != "http") return Fail(Errorf("ss {} obfs mode error: {}", addr, so.Mode));
    plugin.mode = so.Mode;
    plugin.obfs = std::move(so);
  } else if (o.Plugin == "v2ray-plugin" || o.Plugin == "gost-plugin") {
    WebsocketObfsOption wo;
    if (auto r = decode(wo, o.Plugin); !r) return Fail(r.error());
    if (wo.Mode != "websocket") return Fail(Errorf("ss {} obfs mode error: {}", addr, wo.Mode));
    component::ech::ConfigPtr ech;
    // The ECH settings are parsed only under TLS, so a faulty value does not fail an entry that
    // has TLS switched off.
    if (wo.TLS) {
      auto parsed = wo.ECHOpts.Parse();
      if (!parsed) return Fail(Errorf("ss {} initialize {} error: {}", addr, o.Plugin, parsed.error()));
      ech = std::move(*parsed);
    }
    // A generic lambda, because the v2ray and gost option types are separate but name these
    // members alike. Certificate settings are copied only with TLS, so without it they have no
    // effect.
    auto fill = [&](auto& opt) {
      opt.Host = wo.Host;
      opt.Path = wo.Path;
      opt.Headers = wo.Headers;
      opt.Mux = wo.Mux;
      if (wo.TLS) {
        opt.TLS = true;
        opt.SkipCertVerify = wo.SkipCertVerify;
        opt.Fingerprint = wo.Fingerprint;
        opt.Certificate = wo.Certificate;
        opt.PrivateKey = wo.PrivateKey;
        opt.ECHConfig = ech;
      }
    };
    if (o.Plugin == "v2ray-plugin") {
      transport::v2ray_plugin::Option opt;
      fill(opt);
      // The HTTP upgrade switches exist for this plug-in only; given to gost-plugin they decode
      // but are not passed on.
      opt.V2rayHttpUpgrade = wo.V2rayHttpUpgrade;
      opt.V2rayHttpUpgradeFastOpen = wo.V2rayHttpUpgradeFastOpen;
      plugin.v2ray = std::move(opt);
    } else {
      transport::gost_plugin::Option opt;
      fill(opt);
      plugin.gost = std::move(opt);
    }
    plugin.mode = "websocket";
  } else if (o.Plugin == "kcptun") {
    // Reads plugin-opts itself, without the decode helper used by the other plug-ins, and its
    // error goes back without a further prefix.
    auto client = NewKcptunPlugin(addr, o.PluginOpts);
    if (!client) return Fail(client.error());
    plugin.kcptun = std::move(*client);
    plugin.mode = "kcptun";
  } else if (o.Plugin == "shadow-tls") {
    ShadowTLSPluginOption so;
    if (auto r = decode(so, "shadow-tls-plugin"); !r) return Fail(r.error());
    // The members are filled by position, so this list must follow the order of the target struct;
    // several neighbours are of like type and a swap could compile unnoticed.
    plugin.shadowtls = transport::sing_shadowtls::ShadowTLSOption{
        so.Password, so.Host, so.Fingerprint, so.Certificate, so.PrivateKey, o.ClientFingerprint,
        so.SkipCertVerify, so.Version, so.ALPN};
    plugin.mode = "shadow-tls";
  } else if (o.Plugin == "restls") {
    RestlsPluginOption ro;
    if (auto r = decode(ro, "restls-plugin"); !r) return Fail(r.error());
    // The fingerprint again comes from the proxy entry, the rest from plugin-opts.
    auto cfg = transport::restls::NewConfig(ro.Host, ro.Password, ro.VersionHint, ro.RestlsScript, o.ClientFingerprint);
    if (!cfg) return Fail(Errorf("ss {} initialize restls-plugin error: {}", addr, cfg.error()));
    plugin.restls = std::move(*cfg);
    plugin.mode = "restls";
  }

  // The caller's options are read-only, so the adjustments below go into a copy, and that copy is
  // what the adapter keeps.
  ShadowSocksOption kept = o;
  if (plugin.kcptun) kept.UDPOverTCP = true;  // UDP travels inside the kcptun streams
  // Zero means the version was not given and becomes 1. The check that follows runs even when UDP
  // over TCP is off, so version 3 is refused in either case.
  if (kept.UDPOverTCPVersion == 0) kept.UDPOverTCPVersion = 1;
  if (kept.UDPOverTCPVersion != 1 && kept.UDPOverTCPVersion != 2) {
    return Fail(Errorf("ss {} unknown udp over tcp protocol version: {}", addr, kept.UDPOverTCPVersion));
  }
  // Uses the UDP switch as configured: kcptun forces how UDP travels, not whether the entry offers
  // it.
  auto base = BaseOptionFrom(o.Name, constant::AdapterType::Shadowsocks, o.UDP, o.Server, o.Port, o.Basic);
  return std::make_shared<ShadowSocks>(std::move(base), std::move(kept), std::move(*method), std::move(plugin));
}

}  // namespace zentra::adapter::outbound
