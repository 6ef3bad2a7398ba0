#include "adapter/outbound/vmess.h"

#include <mutex>

#include "adapter/outbound/conn.h"
#include "adapter/outbound/gun_transport.h"
#include "adapter/outbound/dial.h"
#include "adapter/outbound/options.h"
#include "common/http/http.h"
#include "common/net/ctxguard/context_conn.h"
#include "common/net/relay.h"
#include "common/netip/addr.h"
#include "common/structure/fields.h"
#include "ntp/ntp.h"
#include "transport/packetaddr/packetaddr.h"
#include "transport/xudp/xudp.h"
#include "transport/carrier/carrier.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::adapter::outbound {

namespace structure = common::structure;
namespace net = common::net;
namespace carrier = transport::carrier;
namespace vm = transport::vmess;

// Ties each option member to its key in a config entry, where the spelling often differs, as with
// AlterID and "alterId" or ECHOpts and "ech-opts". A new member needs a line here to be filled
// from an entry. The table is a function-local static: it is built on first use, even with several
// threads calling, and the returned reference stays valid.
const structure::FieldTable<VmessOption>& VmessOption::Fields() {
  using V = VmessOption;
  static const structure::FieldTable<V> t{
      structure::F<&V::Basic>("BasicOption", {{"proxy", ",squash"}}),
      structure::F<&V::Name>("Name", {{"proxy", "name"}}),
      structure::F<&V::Server>("Server", {{"proxy", "server"}}),
      structure::F<&V::Port>("Port", {{"proxy", "port"}}),
      structure::F<&V::UUID>("UUID", {{"proxy", "uuid"}}),
      structure::F<&V::AlterID>("AlterID", {{"proxy", "alterId"}}),
      structure::F<&V::Cipher>("Cipher", {{"proxy", "cipher"}}),
      structure::F<&V::UDP>("UDP", {{"proxy", "udp,omitempty"}}),
      structure::F<&V::Network>("Network", {{"proxy", "network,omitempty"}}),
      structure::F<&V::TLS>("TLS", {{"proxy", "tls,omitempty"}}),
      structure::F<&V::ALPN>("ALPN", {{"proxy", "alpn,omitempty"}}),
      structure::F<&V::SkipCertVerify>("SkipCertVerify", {{"proxy", "skip-cert-verify,omitempty"}}),
      structure::F<&V::Fingerprint>("Fingerprint", {{"proxy", "fingerprint,omitempty"}}),
      structure::F<&V::Certificate>("Certificate", {{"proxy", "certificate,omitempty"}}),
      structure::F<&V::PrivateKey>("PrivateKey", {{"proxy", "private-key,omitempty"}}),
      structure::F<&V::ServerName>("ServerName", {{"proxy", "servername,omitempty"}}),
      structure::F<&V::ECHOpts>("ECHOpts", {{"proxy", "ech-opts,omitempty"}}),
      structure::F<&V::RealityOpts>("RealityOpts", {{"proxy", "reality-opts,omitempty"}}),
      structure::F<&V::HTTPOpts>("HTTPOpts", {{"proxy", "http-opts,omitempty"}}),
      structure::F<&V::HTTP2Opts>("HTTP2Opts", {{"proxy", "h2-opts,omitempty"}}),
      structure::F<&V::GrpcOpts>("GrpcOpts", {{"proxy", "grpc-opts,omitempty"}}),
      structure::F<&V::WSOpts>("WSOpts", {{"proxy", "ws-opts,omitempty"}}),
      structure::F<&V::PacketAddr>("PacketAddr", {{"proxy", "packet-addr,omitempty"}}),
      structure::F<&V::XUDP>("XUDP", {{"proxy", "xudp,omitempty"}}),
      structure::F<&V::PacketEncoding>("PacketEncoding", {{"proxy", "packet-encoding,omitempty"}}),
      structure::F<&V::GlobalPadding>("GlobalPadding", {{"proxy", "global-padding,omitempty"}}),
      structure::F<&V::AuthenticatedLength>("AuthenticatedLength", {{"proxy", "authenticated-length,omitempty"}}),
      structure::F<&V::ClientFingerprint>("ClientFingerprint", {{"proxy", "client-fingerprint,omitempty"}}),
  };
  return t;
}

namespace {

std::string HostPart(const std::string& addr, const std::string& server) {
  auto split = common::netip::SplitHostPort(addr);
  return split ? std::string(split->first) : server;
}

// A UDP session over one VMess UDP stream: one datagram per chunk, to the one
// destination the stream was opened for.
class VmessPacketConn final : public net::PacketConn {
 public:
  VmessPacketConn(net::ConnPtr conn, net::Addr raddr) : conn_(std::move(conn)), raddr_(std::move(raddr)) {}

  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    // One read is taken as one datagram. The stream carries no source address, so the address the
    // session was opened for is reported with each of them.
    auto n = co_await conn_->Read(into);
    if (!n) co_return Fail(n.error());
    co_return net::Received{*n, raddr_};
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override {
    // The addresses are compared as text, so a name does not match the IP it resolves to. Failing
    // here matters because the stream has no field for another destination, and the datagram would
    // reach the wrong host.
    if (to.String() != raddr_.String()) co_return Fail(Error("udp packet dropped due to mismatched remote address"));
    // One writer at a time keeps each datagram in one chunk, in order.
    while (writing_) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Nothing suspends between the last check of the flag and this line, so no other coroutine on
    // the same thread or strand can slip in. The plain bool relies on that: writers must not run
    // in parallel.
    writing_ = true;
    auto n = co_await conn_->Write(from);
    // Cleared before the result is looked at, so a failed write also lets the next waiting writer
    // go on.
    writing_ = false;
    co_return n;
  }
  Result<void> Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline at) override { return conn_->SetDeadline(at); }
  Result<void> SetReadDeadline(net::Deadline at) override { return conn_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(net::Deadline at) override { return conn_->SetWriteDeadline(at); }

 private:
  net::ConnPtr conn_;
  net::Addr raddr_;
  // True while a write is suspended on the stream.
  bool writing_ = false;
};

}  // namespace

// Only network "grpc" gets a gun config and a transport. For the other networks both stay empty,
// and the dial methods test transport_ to pick their path.
Vmess::Vmess(BaseOption base, VmessOption option, vm::ClientPtr client,
             std::shared_ptr<const component::tls::Config> gun_tls, component::ech::ConfigPtr ech,
             transport::stream_tls::RealityClientPtr reality)
    : Base(std::move(base)),
      option_(std::move(option)),
      client_(std::move(client)),
      gun_tls_(std::move(gun_tls)),
      ech_(std::move(ech)),
      reality_(std::move(reality)) {
  if (option_.Network != "grpc") return;
  // The body reads the members, since the parameters were already moved from. Without a server
  // name the gun host is the full address, port included.
  gun_config_ = transport::gun::Config{
      .ServiceName = option_.GrpcOpts.GrpcServiceName,
      .Host = option_.ServerName.empty() ? addr_ : option_.ServerName,
      .ClientFingerprint = option_.ClientFingerprint,
  };
  // ECH and REALITY are passed on only together with a TLS config, as both belong to the TLS
  // handshake.
  transport_ = NewGunTransport(DialOptions(), option_.Basic.DialerProxy, addr_, gun_tls_, option_.ClientFingerprint,
                               gun_tls_ ? ech_ : nullptr, gun_tls_ ? reality_ : nullptr);
}

constant::ProxyInfo Vmess::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.dialer_proxy = option_.Basic.DialerProxy;
  return info;
}

// Only the shared gun transport outlives a single connection, so the other networks have nothing
// to end here. The pointer is kept, so later dials still take the gun path and do not fall back to
// a plain dial.
Result<void> Vmess::Close() {
  if (transport_) transport_->Close();
  return {};
}

Task<Result<constant::ConnPtr>> Vmess::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  if (!transport_) {
    // The dialer is passed on by reference, so it has to live in this coroutine's frame until the
    // awaited dial is done.
    auto d = component::dialer::NewDialer(DialOptions());
    co_return co_await DialContextWithDialer(ctx, d, m);
  }
  // This yields a stream rather than a Result, so there is no error to test until VmessLayer has
  // run.
  auto stream = co_await transport::gun::StreamGunWithTransport(transport_, *gun_config_);
  auto up = co_await VmessLayer(ctx, std::move(stream), m);
  if (!up) co_return Fail(up.error());
  auto ex = co_await asio::this_coro::executor;
  co_return NewConn(ex, std::move(*up), *this);
}

Task<Result<constant::ConnPtr>> Vmess::DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                             const constant::Metadata& m) {
  co_return co_await DialUpgraded(ctx, dialer, *this, option_.Basic.DialerProxy, m);
}

// TLS settings for the carriers that run TLS on the given stream. ECH and REALITY are left for the
// caller to set, because not each carrier takes both.
transport::stream_tls::TLSConfig Vmess::TLSSettings(std::vector<std::string> alpn) const {
  transport::stream_tls::TLSConfig tls;
  tls.Host = option_.ServerName.empty() ? HostPart(addr_, option_.Server) : option_.ServerName;
  tls.SkipCertVerify = option_.SkipCertVerify;
  tls.FingerPrint = option_.Fingerprint;
  tls.Certificate = option_.Certificate;
  tls.PrivateKey = option_.PrivateKey;
  tls.ClientFingerprint = option_.ClientFingerprint;
  tls.NextProtos = std::move(alpn);
  return tls;
}

// Fills in the settings of the one chosen network and lets the carrier layer upgrade the stream.
// It owns the stream from the start, so an early failure has to close it.
Task<Result<net::ConnPtr>> Vmess::Carrier(const context::Context& ctx, net::ConnPtr stream) {
  const std::string host = HostPart(addr_, option_.Server);
  // "http" is HTTP obfuscation; any other unknown network is the stream
  // itself, under TLS when "tls" is on.
  const std::string network =
      option_.Network == "ws" || option_.Network == "h2" || option_.Network == "grpc" || option_.Network == "http"
          ? option_.Network
          : "tls";
  carrier::ClientSettings s;
  if (network == "ws") {
    auto split = common::netip::SplitHostPort(addr_);
    auto& cfg = s.WS;
    cfg.Host = host;
    // The port comes from the joined address, and from the option only if that address does not
    // split.
    cfg.Port = split ? std::string(split->second) : std::to_string(option_.Port);
    cfg.Path = option_.WSOpts.Path;
    cfg.MaxEarlyData = option_.WSOpts.MaxEarlyData;
    cfg.EarlyDataHeaderName = option_.WSOpts.EarlyDataHeaderName;
    cfg.V2rayHttpUpgrade = option_.WSOpts.V2rayHttpUpgrade;
    cfg.V2rayHttpUpgradeFastOpen = option_.WSOpts.V2rayHttpUpgradeFastOpen;
    cfg.ClientFingerprint = option_.ClientFingerprint;
    cfg.ECHConfig = ech_;
    std::string host_header;
    for (const auto& [k, v] : option_.WSOpts.Headers) {
      // Keys are brought to canonical form first, so "host" or "HOST" in the entry is still
      // recognised as the Host header.
      const std::string key = common::http::CanonicalHeaderKey(k);
      if (key == "Host") host_header = v;
      cfg.Headers.Add(key, v);
    }
    if (option_.TLS) {
      cfg.TLS = true;
      // The ALPN list is narrowed to HTTP/1.1 below, because the WebSocket upgrade is an HTTP/1.1
      // request and a server that picked HTTP/2 could not answer it.
      auto tc = NewClientTLSConfig(host, option_.SkipCertVerify, option_.Fingerprint, option_.Certificate,
                                   option_.PrivateKey);
      if (!tc) {
        (void)stream->Close();
        // The carrier layer is not reached on this path, which is why the stream was closed just
        // above.
        co_return Fail(tc.error());
      }
      (*tc)->next_protos = {"http/1.1"};
      if (!option_.ServerName.empty()) {
        (*tc)->server_name = option_.ServerName;
      } else if (!host_header.empty()) {
        (*tc)->server_name = host_header;
      }
      cfg.TLSConfig = std::move(*tc);
    }
  } else if (network == "h2") {
    // Always TLS, and only "h2" is offered.
    s.TLS = TLSSettings({"h2"});
    s.TLS->Reality = reality_;
    // NewVmess makes sure the host list has at least one name.
    s.H2 = {option_.HTTP2Opts.Host, option_.HTTP2Opts.Path};
  } else if (network == "grpc") {
    // Reached when the stream was dialled for this one session, as in ListenPacketWithDialer;
    // calls on the shared transport never pass through Carrier.
    s.GunTLS = gun_tls_;
    if (gun_tls_) s.GunECH = ech_;
    if (gun_tls_) s.GunReality = reality_;
    // Safe to dereference because the constructor fills the config for exactly this network.
    s.Gun = *gun_config_;
  } else {
    if (option_.TLS) {
      // The entry's own ALPN list is used only on this branch; ws, h2 and grpc need a protocol of
      // their own.
      s.TLS = TLSSettings(option_.ALPN);
      s.TLS->ECH = ech_;  // (h2 above goes without ECH)
      s.TLS->Reality = reality_;
    }
    if (network == "http") {
      auto cfg = std::make_shared<transport::http_obfs::HTTPConfig>();
      cfg->Method = option_.HTTPOpts.Method;
      cfg->Host = host;
      cfg->Path = option_.HTTPOpts.Path;
      cfg->Headers = option_.HTTPOpts.Headers;
      s.HTTP = std::move(cfg);
    }
  }
  // The settings live in this frame, so the upgrade is awaited here and not handed back
  // unfinished.
  co_return co_await carrier::Client(network, ctx, std::move(stream), s);
}

// Both layers on a stream that is already connected to the server. VmessLayer runs only once the
// carrier is up, since its request travels inside it.
Task<Result<net::ConnPtr>> Vmess::StreamConnContext(const context::Context& ctx, net::ConnPtr stream,
                                                    const constant::Metadata& m) {
  auto carried = co_await Carrier(ctx, std::move(stream));
  if (!carried) co_return Fail(carried.error());
  co_return co_await VmessLayer(ctx, std::move(*carried), m);
}

// Sends the VMess request for m over a carried stream. For UDP, XUDP is tested first, then
// packet-addr, then the plain form; PacketOnStream must keep to the same order, or the datagrams
// would be framed differently from what the request announced.
Task<Result<net::ConnPtr>> Vmess::VmessLayer(const context::Context& ctx, net::ConnPtr c, const constant::Metadata& m) {
  vm::Destination dst;
  dst.port = m.DstPort;
  if (m.NetWork == constant::NetWork::UDP && option_.XUDP) {
    // The Mux.Cool session names no destination of its own.
    dst.command = vm::kCommandMux;
  } else if (m.NetWork == constant::NetWork::UDP && option_.PacketAddr) {
    dst.command = vm::kCommandUDP;
    // The request names the marker instead of a real destination, as the datagrams carry their own
    // addresses.
    dst.host = std::string(transport::packetaddr::kMarkerHost);
    dst.port = transport::packetaddr::kMarkerPort;
  } else if (m.NetWork == constant::NetWork::UDP) {
    dst.command = vm::kCommandUDP;
    // A resolved address is preferred. PacketOnStream builds its remote address by the same rule,
    // so both ends of the session agree.
    auto ua = m.UDPAddr();
    dst.host = ua ? ua->Addr().String() : m.String();
  } else {
    // For TCP the command keeps its default and the name is passed on unresolved if m has one.
    dst.host = m.String();
  }
  // A carrier that still awaits its own handshake (WebSocket early data)
  // takes the header with the first payload.
  const bool early = net::NeedHandshake(c.get());
  // The context guard is skipped here, since the header is not sent until the first payload.
  if (early) co_return co_await client_->StreamConn(std::move(c), dst, true);
  // Ties ctx to the connection while the request is sent. This must come before c is moved into
  // StreamConn, as the guard is set up from it.
  auto guard = co_await net::SetupContextForConn(ctx, *c);
  auto r = co_await client_->StreamConn(std::move(c), dst, false);
  std::optional<Error> err;
  if (!r) err = r.error();
  // Done gets a pointer to the error and can change it, so the result is judged by err afterwards
  // and not by r alone.
  co_await guard.Done(&err);
  if (err) co_return Fail(*err);
  co_return std::move(*r);
}

Task<Result<constant::PacketConnPtr>> Vmess::ListenPacketContext(const context::Context& ctx,
                                                                 const constant::Metadata& m) {
  if (!transport_) {
    auto d = component::dialer::NewDialer(DialOptions());
    co_return co_await ListenPacketWithDialer(ctx, d, m);
  }
  // A copy is needed because resolving writes the address into the metadata, while m is const.
  constant::Metadata meta = m;
  if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
  // VmessLayer picks the request form by this field, so it is set whatever the caller passed in.
  meta.NetWork = constant::NetWork::UDP;
  auto stream = co_await transport::gun::StreamGunWithTransport(transport_, *gun_config_);
  auto s = co_await VmessLayer(ctx, std::move(stream), meta);
  if (!s) co_return Fail(Errorf("new vmess client error: {}", s.error().Text()));
  co_return co_await PacketOnStream(ctx, std::move(*s), meta);
}

Task<Result<constant::PacketConnPtr>> Vmess::ListenPacketWithDialer(const context::Context& ctx,
                                                                    constant::Dialer& dialer,
                                                                    const constant::Metadata& m) {
  // Resolving comes before dialling, so a name that cannot be resolved costs no connection to the
  // server.
  constant::Metadata meta = m;
  if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
  meta.NetWork = constant::NetWork::UDP;
  auto tcp = co_await DialServer(ctx, dialer, option_.Basic.DialerProxy, addr_);
  if (!tcp) co_return Fail(tcp.error());
  // Unlike the shared gun path, this goes through Carrier, so network "grpc" runs its call on the
  // stream just dialled.
  auto s = co_await StreamConnContext(ctx, std::move(*tcp), meta);
  if (!s) co_return Fail(Errorf("new vmess client error: {}", s.error().Text()));
  co_return co_await PacketOnStream(ctx, std::move(*s), meta);
}

// Wraps a stream whose request is already sent in the matching packet connection: XUDP,
// packet-addr or the single-destination form. It takes over the stream, so it must close it if it
// fails before handing it on.
Task<Result<constant::PacketConnPtr>> Vmess::PacketOnStream(const context::Context& ctx, net::ConnPtr stream,
                                                            const constant::Metadata& m) {
  constant::Metadata meta = m;
  if (auto r = co_await ResolveUDP(ctx, meta); !r) {
    (void)stream->Close();
    co_return Fail(r.error());
  }
  auto ex = co_await asio::this_coro::executor;
  if (option_.XUDP) {
    // The global id names the client's source when it is known.
    const bool known = meta.SrcPort != 0 && meta.SrcIP.IsValid();
    // Both a port and a valid address are required; half a source would not identify the client.
    // The same source gives the same input, so its sessions can be recognised as belonging
    // together.
    const auto id = transport::xudp::GlobalIDOf(known ? meta.SourceAddress() : std::string());
    co_return NewPacketConn(ex, transport::xudp::NewPacketConn(std::move(stream), id), *this);
  }
  if (option_.PacketAddr) {
    const net::Addr marker{"udp", std::string(transport::packetaddr::kMarkerHost), transport::packetaddr::kMarkerPort};
    // The inner connection accepts only the marker as its destination, so the outer one must write
    // to that same address. The outer layer puts the real destination inside each datagram.
    auto inner = std::make_unique<VmessPacketConn>(std::move(stream), marker);
    co_return NewPacketConn(ex, transport::packetaddr::NewConn(std::move(inner), marker), *this);
  }
  auto ua = meta.UDPAddr();
  net::Addr raddr{"udp", ua ? ua->Addr().String() : meta.String(), meta.DstPort};
  co_return NewPacketConn(ex, std::make_unique<VmessPacketConn>(std::move(stream), std::move(raddr)), *this);
}

// Checks the id, cipher, REALITY, ECH and gun TLS settings up front, so a bad entry fails here and
// not at the first dial. It works on a copy, because several options are normalised before the
// adapter keeps them.
Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& o) {
  VmessOption kept = o;
  // Cipher names are matched without regard to case, so "AES-128-GCM" becomes "aes-128-gcm". The
  // unsigned char parameter matters, as tolower is undefined for negative values.
  std::transform(kept.Cipher.begin(), kept.Cipher.end(), kept.Cipher.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // The clock is the NTP-corrected one, in whole seconds, because a VMess server refuses requests
  // whose time is too far from its own.
  vm::ClientOptions copts{
      .global_padding = kept.GlobalPadding,
      .authenticated_length = kept.AuthenticatedLength,
      .now = [] { return std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count(); },
  };
  auto client = vm::Client::New(kept.UUID, kept.Cipher, kept.AlterID, std::move(copts));
  if (!client) return Fail(client.error());
  // The packet-encoding key can only switch a form on; it does not clear a flag set by its own
  // key.
  if (kept.PacketEncoding == "xudp") kept.XUDP = true;
  if (kept.PacketEncoding == "packetaddr" || kept.PacketEncoding == "packet") kept.PacketAddr = true;
  // XUDP wins if both are set: "packet-addr: true" with "packet-encoding: xudp" ends as XUDP
  // alone. This has to follow the two lines above.
  if (kept.XUDP) kept.PacketAddr = false;
  const std::string addr = JoinServerAddr(kept.Server, static_cast<std::uint16_t>(kept.Port));
  auto reality = kept.RealityOpts.Parse();
  if (!reality) return Fail(reality.error());
  auto ech = kept.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  if (kept.Network == "h2" && kept.HTTP2Opts.Host.empty()) kept.HTTP2Opts.Host = {"www.example.com"};
  std::shared_ptr<const component::tls::Config> gun_tls;
  // Without "tls" the pointer stays null, which the constructor and Carrier both read as gun
  // without TLS.
  if (kept.Network == "grpc" && kept.TLS) {
    // The TLS name has no port, unlike the gun host that the constructor derives from the same
    // address.
    const std::string sni = kept.ServerName.empty() ? HostPart(addr, kept.Server) : kept.ServerName;
    auto tc = NewClientTLSConfig(sni, kept.SkipCertVerify, kept.Fingerprint, kept.Certificate, kept.PrivateKey);
    if (!tc) return Fail(tc.error());
    gun_tls = std::move(*tc);
  }
  auto base = BaseOptionFrom(kept.Name, constant::AdapterType::Vmess, kept.UDP, kept.Server, kept.Port, kept.Basic);
  // Set after the flags are settled, so the adapter reports the form that is really in use.
  base.XUDP = kept.XUDP;
  // The outer result was checked above, while the inner value may still be empty: an entry without
  // REALITY options gets a null client, which means ordinary TLS.
  return std::make_shared<Vmess>(std::move(base), std::move(kept), std::move(*client), std::move(gun_tls),
                                 std::move(*ech),
                                 *reality ? transport::stream_tls::NewRealityClient(**reality) : nullptr);
}

}  // namespace zentra::adapter::outbound
