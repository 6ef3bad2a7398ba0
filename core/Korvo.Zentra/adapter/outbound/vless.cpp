/*
 * Turns a VLESS proxy entry into an adapter that opens streams and UDP sessions through one
 * server. NewVless checks the entry, settles its defaults and builds the client, TLS and
 * encryption objects that the adapter keeps. A dial then adds layers in a fixed order: the server
 * connection, the carrier, the optional encryption and last the VLESS request that names the
 * destination. For "grpc" a gun transport shared by the dials supplies the carried stream, unless
 * the caller brings its own dialer. UDP resolves the destination first, follows the same layers
 * and ends by wrapping the stream in the packet form the entry selects.
 */
#include "adapter/outbound/vless.h"

#include "adapter/outbound/conn.h"
#include "adapter/outbound/gun_transport.h"
#include "adapter/outbound/dial.h"
#include "common/convert/convert.h"
#include "common/http/http.h"
#include "common/net/ctxguard/context_conn.h"
#include "common/netip/addr.h"
#include "common/structure/fields.h"
#include "transport/carrier/carrier.h"
#include "transport/packetaddr/packetaddr.h"
#include "transport/vless/encryption/encryption.h"
#include "transport/xudp/xudp.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::adapter::outbound {

namespace structure = common::structure;
namespace net = common::net;
namespace carrier = transport::carrier;
namespace vless = transport::vless;

// The table ties each member to its key in a proxy entry. As a static local it is built once, on
// the first call, and the language guards that against concurrent first callers.
const structure::FieldTable<VlessOption>& VlessOption::Fields() {
  static const structure::FieldTable<VlessOption> t{
      structure::F<&VlessOption::Basic>("BasicOption", {{"proxy", ",squash"}}),
      structure::F<&VlessOption::Name>("Name", {{"proxy", "name"}}),
      structure::F<&VlessOption::Server>("Server", {{"proxy", "server"}}),
      structure::F<&VlessOption::Port>("Port", {{"proxy", "port"}}),
      structure::F<&VlessOption::UUID>("UUID", {{"proxy", "uuid"}}),
      structure::F<&VlessOption::Flow>("Flow", {{"proxy", "flow,omitempty"}}),
      structure::F<&VlessOption::TLS>("TLS", {{"proxy", "tls,omitempty"}}),
      structure::F<&VlessOption::ALPN>("ALPN", {{"proxy", "alpn,omitempty"}}),
      structure::F<&VlessOption::UDP>("UDP", {{"proxy", "udp,omitempty"}}),
      structure::F<&VlessOption::PacketAddr>("PacketAddr", {{"proxy", "packet-addr,omitempty"}}),
      structure::F<&VlessOption::XUDP>("XUDP", {{"proxy", "xudp,omitempty"}}),
      structure::F<&VlessOption::PacketEncoding>("PacketEncoding", {{"proxy", "packet-encoding,omitempty"}}),
      structure::F<&VlessOption::Encryption>("Encryption", {{"proxy", "encryption,omitempty"}}),
      structure::F<&VlessOption::Network>("Network", {{"proxy", "network,omitempty"}}),
      structure::F<&VlessOption::ECHOpts>("ECHOpts", {{"proxy", "ech-opts,omitempty"}}),
      structure::F<&VlessOption::RealityOpts>("RealityOpts", {{"proxy", "reality-opts,omitempty"}}),
      structure::F<&VlessOption::HTTPOpts>("HTTPOpts", {{"proxy", "http-opts,omitempty"}}),
      structure::F<&VlessOption::HTTP2Opts>("HTTP2Opts", {{"proxy", "h2-opts,omitempty"}}),
      structure::F<&VlessOption::GrpcOpts>("GrpcOpts", {{"proxy", "grpc-opts,omitempty"}}),
      structure::F<&VlessOption::WSOpts>("WSOpts", {{"proxy", "ws-opts,omitempty"}}),
      structure::F<&VlessOption::WSHeaders>("WSHeaders", {{"proxy", "ws-headers,omitempty"}}),
      structure::F<&VlessOption::SkipCertVerify>("SkipCertVerify", {{"proxy", "skip-cert-verify,omitempty"}}),
      structure::F<&VlessOption::Fingerprint>("Fingerprint", {{"proxy", "fingerprint,omitempty"}}),
      structure::F<&VlessOption::Certificate>("Certificate", {{"proxy", "certificate,omitempty"}}),
      structure::F<&VlessOption::PrivateKey>("PrivateKey", {{"proxy", "private-key,omitempty"}}),
      structure::F<&VlessOption::ServerName>("ServerName", {{"proxy", "servername,omitempty"}}),
      structure::F<&VlessOption::ClientFingerprint>("ClientFingerprint", {{"proxy", "client-fingerprint,omitempty"}}),
  };
  return t;
}

// Builds the destination of a VLESS request. A host name wins over an IP when both are set, so a
// caller that wants the IP sent must clear Host first, as Request does for UDP. A destination with
// neither takes the name branch too and yields a name of length zero.
Result<vless::DstAddr> ParseVlessAddr(const constant::Metadata& m, bool xudp) {
  vless::DstAddr d;
  d.UDP = m.NetWork == constant::NetWork::UDP;
  // XUDP concerns UDP alone; for a TCP destination the flag has no effect.
  d.Mux = d.UDP && xudp;
  d.Port = m.DstPort;
  if (!m.Host.empty() || !m.DstIP.IsValid()) {
    // The name's length goes into one byte.
    if (m.Host.size() > 255) return Fail(Error("host name too long"));
    d.AddrType = vless::kAtypDomain;
    // The length byte goes before the name: "a.com" becomes the byte 5 and then its five
    // characters. The check above keeps the cast from cutting off a larger length.
    d.Addr.push_back(static_cast<std::uint8_t>(m.Host.size()));
    d.Addr.insert(d.Addr.end(), m.Host.begin(), m.Host.end());
  } else if (m.DstIP.Is4()) {
    d.AddrType = vless::kAtypIPv4;
    const auto a = m.DstIP.As4();
    d.Addr.assign(a.begin(), a.end());
  } else {
    // Any valid address for which Is4 is false goes out as 16 bytes.
    d.AddrType = vless::kAtypIPv6;
    const auto a = m.DstIP.As16();
    d.Addr.assign(a.begin(), a.end());
  }
  return d;
}

// The arguments are moved into the members, so the body has to read option_ and not the emptied
// parameter `option`.
Vless::Vless(BaseOption base, VlessOption option, vless::Client client,
             std::shared_ptr<component::tls::Config> carrier_tls, component::ech::ConfigPtr ech,
             transport::stream_tls::RealityClientPtr reality)
    : Base(std::move(base)),
      option_(std::move(option)),
      client_(std::move(client)),
      carrier_tls_(std::move(carrier_tls)),
      ech_(std::move(ech)),
      reality_(std::move(reality)) {
  // Only "grpc" sets gun_, and DialContext and ListenPacketContext choose their path by testing
  // it. ECH and reality are passed only together with a TLS config, because they are parts of that
  // handshake.
  if (option_.Network == "grpc")
    gun_ = NewGunTransport(DialOptions(), option_.Basic.DialerProxy, addr_, carrier_tls_, option_.ClientFingerprint,
                           carrier_tls_ ? ech_ : nullptr, carrier_tls_ ? reality_ : nullptr);
}

// Closes the gun transport even if the owner never called Close. After an explicit Close this is a
// second call on the same transport, as gun_ is not reset.
Vless::~Vless() { (void)Close(); }

// Only the gun transport is held across dials; for the other networks there is nothing to close
// here.
Result<void> Vless::Close() {
  if (gun_) gun_->Close();
  return {};
}

// The calls' authority: servername, else the server address with its port.
transport::gun::Config Vless::GunConfig() const {
  return {option_.GrpcOpts.GrpcServiceName, option_.ServerName.empty() ? addr_ : option_.ServerName,
          option_.ClientFingerprint};
}

constant::ProxyInfo Vless::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.dialer_proxy = option_.Basic.DialerProxy;
  return info;
}

// Fills the settings of the layer between the raw connection and VLESS, then lets carrier::Client
// run it over `stream`, whose ownership passes on. The settings are built anew for each
// connection, so changes made here do not leak into the next one.
Task<Result<net::ConnPtr>> Vless::Carrier(const context::Context& ctx, net::ConnPtr stream) {
  // "http" is HTTP obfuscation over the TLS step; any other network is the
  // stream itself, under TLS when "tls" is on.
  const std::string network = option_.Network == "ws" || option_.Network == "grpc" || option_.Network == "h2" ||
                                      option_.Network == "http"
                                  ? option_.Network
                                  : "tls";
  carrier::ClientSettings s;
  if (network == "ws") {
    // addr_ must be in host:port form, since the split result is dereferenced directly.
    auto hp = common::netip::SplitHostPort(addr_);
    s.WS = WebsocketConfigOf(option_.WSOpts, hp->first, hp->second, option_.ClientFingerprint);
    if (option_.TLS) {
      // The websocket step runs TLS itself with the shared config, which NewVless keeps for "ws"
      // whenever "tls" is on. s.TLS therefore stays empty in this branch.
      s.WS.TLS = true;
      s.WS.TLSConfig = carrier_tls_;
      s.WS.ECHConfig = ech_;
    } else {
      // Without TLS the request still looks like a browser's to some host.
      if (!s.WS.Headers.Has("Host")) s.WS.Headers.Set("Host", common::convert::RandHost());
      // Headers from the entry win; only missing ones are filled in.
      if (!s.WS.Headers.Has("User-Agent")) {
        common::convert::Header h;
        common::convert::SetUserAgent(h);
        // The check is needed because front() on an empty container is undefined.
        if (!h["User-Agent"].empty()) s.WS.Headers.Set("User-Agent", h["User-Agent"].front());
      }
    }
  } else if (network == "grpc") {
    // Without "tls" the calls go over cleartext HTTP/2.
    s.GunTLS = carrier_tls_;
    // The same pairing as in the constructor: without a TLS config neither ECH nor reality is
    // passed. This branch serves streams that a caller supplies; the adapter's own grpc dials use
    // gun_ instead.
    if (carrier_tls_) s.GunECH = ech_;
    if (carrier_tls_) s.GunReality = reality_;
    s.Gun = GunConfig();
  } else {
    // The host list is not empty here for an adapter from NewVless, which fills in a default.
    if (network == "h2") s.H2 = {option_.HTTP2Opts.Host, option_.HTTP2Opts.Path};
    if (option_.TLS) {
      // s.TLS is set only when "tls" is on, and otherwise stays empty. It takes the entry's plain
      // options because carrier_tls_ is kept only for "ws" and "grpc".
      auto& cfg = s.TLS.emplace();
      // The name falls back to the server's host without its port: with no servername,
      // "vl.test:443" gives "vl.test".
      cfg.Host = option_.ServerName.empty() ? common::netip::SplitHostPort(addr_)->first : option_.ServerName;
      cfg.SkipCertVerify = option_.SkipCertVerify;
      cfg.FingerPrint = option_.Fingerprint;
      cfg.Certificate = option_.Certificate;
      cfg.PrivateKey = option_.PrivateKey;
      cfg.ClientFingerprint = option_.ClientFingerprint;
      cfg.NextProtos = option_.ALPN;
      // h2 runs its own TLS without ECH.
      if (network != "h2") cfg.ECH = ech_;
      cfg.Reality = reality_;
    }
    if (network == "http") {
      auto cfg = std::make_shared<transport::http_obfs::HTTPConfig>();
      cfg->Method = option_.HTTPOpts.Method;
      cfg->Host = common::netip::SplitHostPort(addr_)->first;
      cfg->Path = option_.HTTPOpts.Path;
      cfg->Headers = option_.HTTPOpts.Headers;
      s.HTTP = std::move(cfg);
    }
  }
  co_return co_await carrier::Client(network, ctx, std::move(stream), s);
}

// Wraps the carried stream in a VLESS connection for the destination in `m`. It takes ownership of
// the stream, and closes it when the destination cannot be encoded.
Result<net::ConnPtr> Vless::Request(net::ConnPtr carried, const constant::Metadata& m) {
  // A copy, because the UDP case below edits the host.
  constant::Metadata meta = m;
  const bool udp = meta.NetWork == constant::NetWork::UDP;
  // The resolved IP goes, never the name; the packet-addr marker is a name.
  if (udp && meta.Host != transport::packetaddr::kMarkerHost) meta.Host.clear();
  // With the name cleared, ParseVlessAddr takes the IP branch, so a UDP caller must have resolved
  // DstIP beforehand. The marker keeps its name and takes the name branch.
  auto dst = ParseVlessAddr(meta, udp && option_.XUDP);
  if (!dst) {
    (void)carried->Close();
    return Fail(dst.error());
  }
  return vless::NewConn(std::move(carried), client_, *dst);
}

// Adds the encryption layer inside the carrier and beneath the VLESS request. A null encryption_
// means no such layer, and the stream passes through unchanged.
Task<Result<net::ConnPtr>> Vless::Encrypt(net::ConnPtr carried) {
  if (!encryption_) co_return carried;
  auto enc = co_await encryption_->Handshake(std::move(carried));
  if (!enc) co_return Fail(enc.error());
  co_return net::ConnPtr(std::move(*enc));
}

// Runs the three layers on a connected stream, each taking ownership of the one before. Carrier
// must come first and Request last, so that the request travels inside both other layers. Errors
// are returned bare; the callers add their own prefix.
Task<Result<net::ConnPtr>> Vless::StreamConnContext(const context::Context& ctx, net::ConnPtr stream,
                                                    const constant::Metadata& m) {
  auto carried = co_await Carrier(ctx, std::move(stream));
  if (!carried) co_return Fail(carried.error());
  auto encrypted = co_await Encrypt(std::move(*carried));
  if (!encrypted) co_return Fail(encrypted.error());
  co_return Request(std::move(*encrypted), m);
}

Task<Result<constant::ConnPtr>> Vless::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  // The shared gun transport replaces both the server dial and Carrier, so only encryption and the
  // request remain to be added.
  if (gun_) {
    const auto cfg = GunConfig();
    // `cfg` is a named local so that it outlives the await. The call comes back as a plain stream,
    // not a Result, so the first error check on this path follows Encrypt.
    auto call = co_await transport::gun::StreamGunWithTransport(gun_, cfg);
    auto encrypted = co_await Encrypt(std::move(call));
    if (!encrypted) co_return Fail(Errorf("{} connect error: {}", addr_, encrypted.error()));
    auto up = Request(std::move(*encrypted), m);
    if (!up) co_return Fail(Errorf("{} connect error: {}", addr_, up.error()));
    // The connection is bound to the executor this coroutine runs on.
    auto ex = co_await asio::this_coro::executor;
    co_return NewConn(ex, std::move(*up), *this);
  }
  auto d = component::dialer::NewDialer(DialOptions());
  // The inner task holds a reference to the local `d`, so it must be awaited here; returning it
  // unawaited would leave that reference dangling.
  co_return co_await DialContextWithDialer(ctx, d, m);
}

// Dials the server through the given dialer and layers the stream over that connection. This holds
// for "grpc" as well: gun_ is not used here. A dial error is passed on as it is, while later ones
// gain the server address, as in "vl.test:443 connect error: ...".
Task<Result<constant::ConnPtr>> Vless::DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                             const constant::Metadata& m) {
  auto c = co_await DialServer(ctx, dialer, option_.Basic.DialerProxy, addr_);
  if (!c) co_return Fail(c.error());
  auto up = co_await StreamConnContext(ctx, std::move(*c), m);
  if (!up) co_return Fail(Errorf("{} connect error: {}", addr_, up.error()));
  auto ex = co_await asio::this_coro::executor;
  co_return NewConn(ex, std::move(*up), *this);
}

Task<Result<constant::PacketConnPtr>> Vless::ListenPacketContext(const context::Context& ctx,
                                                                 const constant::Metadata& m) {
  if (gun_) {
    // Works on a copy whose network is forced to UDP, so the request is a UDP one whatever the
    // caller put in `m`.
    constant::Metadata meta = m;
    meta.NetWork = constant::NetWork::UDP;
    // Must run before the request is built: Request drops the host name, which leaves the IP as
    // the only destination.
    if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
    const auto cfg = GunConfig();
    auto call = co_await transport::gun::StreamGunWithTransport(gun_, cfg);
    auto encrypted = co_await Encrypt(std::move(call));
    if (!encrypted) co_return Fail(Errorf("new vless client error: {}", encrypted.error()));
    // The request may carry the packet-addr marker, but UdpForm below still gets `meta` with the
    // real source and destination.
    auto up = Request(std::move(*encrypted), UdpRequestMetadata(meta));
    if (!up) co_return Fail(Errorf("new vless client error: {}", up.error()));
    co_return UdpForm(std::move(*up), meta);
  }
  auto d = component::dialer::NewDialer(DialOptions());
  co_return co_await ListenPacketWithDialer(ctx, d, m);
}

// The UDP counterpart of DialContextWithDialer: resolve, dial, add the layers, wrap. Resolving
// comes before the dial, so a name that fails to resolve costs no connection to the server.
Task<Result<constant::PacketConnPtr>> Vless::ListenPacketWithDialer(const context::Context& ctx,
                                                                    constant::Dialer& dialer,
                                                                    const constant::Metadata& m) {
  constant::Metadata meta = m;
  meta.NetWork = constant::NetWork::UDP;
  if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
  auto c = co_await DialServer(ctx, dialer, option_.Basic.DialerProxy, addr_);
  if (!c) co_return Fail(c.error());
  // The temporary metadata lives until the end of this full expression, which includes the await,
  // so passing it by reference holds.
  auto up = co_await StreamConnContext(ctx, std::move(*c), UdpRequestMetadata(meta));
  if (!up) co_return Fail(Errorf("new vless client error: {}", up.error()));
  co_return UdpForm(std::move(*up), meta);
}

// Chooses the destination written in a UDP request. With packet-addr it is the fixed marker name
// and port, which Request recognises and does not clear; otherwise it is the resolved destination
// itself.
constant::Metadata Vless::UdpRequestMetadata(const constant::Metadata& resolved) const {
  if (!option_.PacketAddr) return resolved;
  constant::Metadata marker;
  marker.NetWork = constant::NetWork::UDP;
  marker.Host = std::string(transport::packetaddr::kMarkerHost);
  marker.DstPort = transport::packetaddr::kMarkerPort;
  return marker;
}

// Wraps a stream whose request is already set up. The choice here must agree with that request:
// XUDP goes with the Mux flag from ParseVlessAddr, and packet-addr with the marker from
// UdpRequestMetadata.
constant::PacketConnPtr Vless::UdpForm(net::ConnPtr stream, const constant::Metadata& resolved) {
  if (option_.XUDP) {
    // The global id names the client's source when it is known.
    const bool known = resolved.SrcPort != 0 && resolved.SrcIP.IsValid();
    // The source counts as known only with both a valid IP and a nonzero port; otherwise the id is
    // made from an empty string.
    const auto id = transport::xudp::GlobalIDOf(known ? resolved.SourceAddress() : std::string());
    return NewPacketConn(transport::xudp::NewPacketConn(std::move(stream), id), *this);
  }
  if (option_.PacketAddr) {
    // The same host and port that UdpRequestMetadata put in the request.
    const net::Addr marker{"udp", std::string(transport::packetaddr::kMarkerHost), transport::packetaddr::kMarkerPort};
    auto inner = std::make_unique<vless::PacketConn>(std::move(stream), marker);
    return NewPacketConn(transport::packetaddr::NewConn(std::move(inner), marker), *this);
  }
  const net::Addr remote{"udp", resolved.DstIP.Unmap().String(), resolved.DstPort};
  return NewPacketConn(std::make_unique<vless::PacketConn>(std::move(stream), remote), *this);
}

// Validates an entry and builds its adapter. It opens no connection itself; a bad flow, uuid, key
// or certificate setting is reported as an error. The defaults are written into the copy `o`, and
// the caller's option stays unchanged.
Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option) {
  VlessOption o = option;
  std::optional<vless::Addons> addons;
  // Only the first 16 characters are compared, so "xtls-rprx-vision-udp443" is checked as
  // "xtls-rprx-vision". A shorter flow leaves the addons unset.
  if (o.Flow.size() >= 16) {
    const auto flow = o.Flow.substr(0, 16);
    if (flow != vless::kXRV) return Fail(Errorf("unsupported xtls flow type: {}", flow));
    addons = vless::Addons{flow};
  }
  auto reality = o.RealityOpts.Parse();
  if (!reality) return Fail(reality.error());
  auto ech = o.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  // The UDP form: XUDP unless packet-addr was chosen.
  if (o.PacketEncoding == "packetaddr" || o.PacketEncoding == "packet") {
    o.PacketAddr = true;
    o.XUDP = false;
  } else if (!o.PacketAddr) {
    // Reached for any other packet-encoding, including none, as long as packet-addr is off.
    o.XUDP = true;
  }
  // Keeps the two forms exclusive. With packet-addr and xudp both true and no packet-encoding,
  // neither branch above applies and XUDP wins here. With packet-encoding "packetaddr" XUDP is
  // already false, so packet-addr stays.
  if (o.XUDP) o.PacketAddr = false;
  auto client = vless::NewClient(o.UUID, addons);
  if (!client) return Fail(client.error());
  std::shared_ptr<component::tls::Config> carrier_tls;
  // The config is built for every network once "tls" is on, even where it is then dropped, so
  // faulty certificate options fail now and not at the first dial.
  if (o.TLS) {
    const auto host = o.ServerName.empty() ? o.Server : o.ServerName;
    auto cfg = NewClientTLSConfig(host, o.SkipCertVerify, o.Fingerprint, o.Certificate, o.PrivateKey);
    if (!cfg) return Fail(cfg.error());
    // gun has no default list: the transport puts "h2" first when it is missing.
    const auto fallback = o.Network == "grpc" ? std::vector<std::string>{} : std::vector<std::string>{"http/1.1"};
    (*cfg)->next_protos = o.ALPN.empty() ? fallback : o.ALPN;
    (*cfg)->min_version = 0x0303;
    // The other networks get their TLS settings from Carrier. For "grpc" a null config is what
    // selects cleartext.
    if (o.Network == "ws" || o.Network == "grpc") carrier_tls = std::move(*cfg);
  }
  if (o.Network == "h2" && o.HTTP2Opts.Host.empty()) o.HTTP2Opts.Host = {"www.example.com"};
  auto encryption = vless::encryption::NewClient(o.Encryption);
  if (!encryption) return Fail(encryption.error());
  // Must come before `o` is moved into the adapter below, and after the XUDP choice is settled,
  // since the base records that too.
  auto base = BaseOptionFrom(o.Name, constant::AdapterType::Vless, o.UDP, o.Server, o.Port, o.Basic);
  base.XUDP = o.XUDP;
  // The reality client is made only when the entry has reality options; otherwise the adapter
  // holds null.
  auto v = std::make_shared<Vless>(std::move(base), std::move(o), std::move(*client), std::move(carrier_tls),
                                   std::move(*ech),
                                   *reality ? transport::stream_tls::NewRealityClient(**reality) : nullptr);
  // Set before the adapter is handed out, so no dial can run without the layer.
  v->UseEncryption(std::move(*encryption));
  return v;
}

}  // namespace zentra::adapter::outbound
