/*
 * Turns a TUIC proxy entry into an adapter that carries streams and UDP sessions over pooled QUIC
 * connections. NewTuic completes the options through TuicSettingsOf, prepares TLS and builds a
 * pool for protocol v4 when a token is set, otherwise for v5. Each request goes to that pool
 * together with a dialer and the callback from Dial(), through which the pool gets a new transport
 * to the server. The adapter owns the pool while the callback refers back only weakly, so the
 * adapter has to live in a shared_ptr. UDP uses the pool's packet sessions or, with UDPOverStream,
 * an ordinary stream to a marker host.
 */
#include "adapter/outbound/tuic.h"

#include <fmt/format.h>

#include "adapter/outbound/conn.h"
#include "adapter/outbound/dial.h"
#include "adapter/outbound/options.h"
#include "adapter/outbound/resolve.h"
#include "common/net/socket/udp_conn.h"
#include "common/netip/addr.h"
#include "common/structure/fields.h"
#include "common/utils/uuid.h"
#include "transport/tuic/v4/client.h"
#include "transport/tuic/v4/protocol.h"
#include "transport/tuic/v5/client.h"
#include "transport/tuic/v5/protocol.h"
#include "transport/tuic/v5/udp.h"
#include "transport/uot/uot.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::adapter::outbound {

namespace structure = common::structure;
namespace net = common::net;
namespace tuic = transport::tuic;

// Ties each field to its key in the proxy entry; a field missing from this table is not filled
// from the configuration. The ",squash" of Basic has no key of its own: its fields stand directly
// among the others. The table is a function-local static, built once on first use.
const structure::FieldTable<TuicOption>& TuicOption::Fields() {
  static const structure::FieldTable<TuicOption> t{
      structure::F<&TuicOption::Basic>("BasicOption", {{"proxy", ",squash"}}),
      structure::F<&TuicOption::Name>("Name", {{"proxy", "name"}}),
      structure::F<&TuicOption::Server>("Server", {{"proxy", "server"}}),
      structure::F<&TuicOption::Port>("Port", {{"proxy", "port"}}),
      structure::F<&TuicOption::Token>("Token", {{"proxy", "token,omitempty"}}),
      structure::F<&TuicOption::UUID>("UUID", {{"proxy", "uuid,omitempty"}}),
      structure::F<&TuicOption::Password>("Password", {{"proxy", "password,omitempty"}}),
      structure::F<&TuicOption::Ip>("Ip", {{"proxy", "ip,omitempty"}}),
      structure::F<&TuicOption::HeartbeatInterval>("HeartbeatInterval", {{"proxy", "heartbeat-interval,omitempty"}}),
      structure::F<&TuicOption::ALPN>("ALPN", {{"proxy", "alpn,omitempty"}}),
      structure::F<&TuicOption::ReduceRtt>("ReduceRtt", {{"proxy", "reduce-rtt,omitempty"}}),
      structure::F<&TuicOption::RequestTimeout>("RequestTimeout", {{"proxy", "request-timeout,omitempty"}}),
      structure::F<&TuicOption::UdpRelayMode>("UdpRelayMode", {{"proxy", "udp-relay-mode,omitempty"}}),
      structure::F<&TuicOption::CongestionController>("CongestionController",
                                                      {{"proxy", "congestion-controller,omitempty"}}),
      structure::F<&TuicOption::DisableSni>("DisableSni", {{"proxy", "disable-sni,omitempty"}}),
      structure::F<&TuicOption::MaxUdpRelayPacketSize>("MaxUdpRelayPacketSize",
                                                       {{"proxy", "max-udp-relay-packet-size,omitempty"}}),
      structure::F<&TuicOption::FastOpen>("FastOpen", {{"proxy", "fast-open,omitempty"}}),
      structure::F<&TuicOption::MaxOpenStreams>("MaxOpenStreams", {{"proxy", "max-open-streams,omitempty"}}),
      structure::F<&TuicOption::CWND>("CWND", {{"proxy", "cwnd,omitempty"}}),
      structure::F<&TuicOption::SkipCertVerify>("SkipCertVerify", {{"proxy", "skip-cert-verify,omitempty"}}),
      structure::F<&TuicOption::Fingerprint>("Fingerprint", {{"proxy", "fingerprint,omitempty"}}),
      structure::F<&TuicOption::Certificate>("Certificate", {{"proxy", "certificate,omitempty"}}),
      structure::F<&TuicOption::PrivateKey>("PrivateKey", {{"proxy", "private-key,omitempty"}}),
      structure::F<&TuicOption::ReceiveWindowConn>("ReceiveWindowConn", {{"proxy", "recv-window-conn,omitempty"}}),
      structure::F<&TuicOption::ReceiveWindow>("ReceiveWindow", {{"proxy", "recv-window,omitempty"}}),
      structure::F<&TuicOption::DisableMTUDiscovery>("DisableMTUDiscovery",
                                                     {{"proxy", "disable-mtu-discovery,omitempty"}}),
      structure::F<&TuicOption::MaxDatagramFrameSize>("MaxDatagramFrameSize",
                                                      {{"proxy", "max-datagram-frame-size,omitempty"}}),
      structure::F<&TuicOption::SNI>("SNI", {{"proxy", "sni,omitempty"}}),
      structure::F<&TuicOption::ECHOpts>("ECHOpts", {{"proxy", "ech-opts,omitempty"}}),
      structure::F<&TuicOption::UDPOverStream>("UDPOverStream", {{"proxy", "udp-over-stream,omitempty"}}),
      structure::F<&TuicOption::UDPOverStreamVersion>("UDPOverStreamVersion",
                                                      {{"proxy", "udp-over-stream-version,omitempty"}}),
  };
  return t;
}

namespace {

// With `ip` set, that is what gets dialled, and `server` then serves only as the default TLS name
// in NewTuic.
std::string TuicAddr(const TuicOption& o) {
  return common::netip::JoinHostPort(o.Ip.empty() ? o.Server : o.Ip, std::to_string(o.Port));
}

// Dialers with equal settings are one dialer for the pool; any other kind
// (through another proxy) is a dialer of its own.
std::string DialerKey(const constant::Dialer& d) {
  // DialContext and ListenPacketContext make a new Dialer for every call, so its address would
  // never match an earlier one and no connection would be shared. Plain dialers are therefore
  // compared by their settings, with the resolver, inner dialer and watcher compared by identity.
  // An option that affects how the socket is made has to be part of this key.
  if (const auto* plain = dynamic_cast<const component::dialer::Dialer*>(&d)) {
    const auto& o = plain->Opt;
    return fmt::format("plain|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", o.interfaceName, o.addrReuse, o.routingMark, o.network,
                       o.prefer, o.tfo, o.mpTcp, fmt::ptr(o.resolver.get()), fmt::ptr(o.netDialer.get()),
                       fmt::ptr(o.connectWatcher.get()));
  }
  return fmt::format("other|{}", fmt::ptr(&d));
}

}  // namespace

// Fills defaults into a copy of the options and derives the QUIC limits from it. The order
// matters: the packet sizes need their defaults first, and the stream limits need MaxOpenStreams.
// The caller's option is left as it was.
Result<TuicSettings> TuicSettingsOf(const TuicOption& option) {
  TuicSettings s;
  TuicOption& o = s.option;
  o = option;
  // Zero stands for "not given" in these fields. Only the heartbeat also replaces negative values,
  // as it becomes a timer period below.
  if (o.RequestTimeout == 0) o.RequestTimeout = 8000;
  if (o.HeartbeatInterval <= 0) o.HeartbeatInterval = 10000;
  if (o.MaxUdpRelayPacketSize == 0) o.MaxUdpRelayPacketSize = 1252;
  if (o.MaxOpenStreams == 0) o.MaxOpenStreams = 100;
  if (o.CWND == 0) o.CWND = 32;
  // Room for the protocol's own packet header inside a datagram frame, which differs between v4
  // and v5.
  const int overhead = static_cast<int>(o.Token.empty() ? tuic::v5::PacketHeaderAllowance
                                                        : tuic::v4::PacketHeaderAllowance);
  // The frame size rules and the relay size follows from it. Without a frame size it is relay size
  // plus overhead; anything above 1400 is cut to 1400. The relay size is then worked out
  // backwards, so a given frame size of 1500 yields 1400 minus the overhead, whatever relay size
  // was configured.
  if (o.MaxDatagramFrameSize == 0) o.MaxDatagramFrameSize = o.MaxUdpRelayPacketSize + overhead;
  if (o.MaxDatagramFrameSize > 1400) o.MaxDatagramFrameSize = 1400;
  o.MaxUdpRelayPacketSize = o.MaxDatagramFrameSize - overhead;
  s.max_datagram_frame_size = o.MaxDatagramFrameSize;
  s.max_udp_relay_packet_size = o.MaxUdpRelayPacketSize;
  // v5 has a further limit on one fragment's payload. Only the derived value is lowered, so the
  // pool must be given that one and not the option's.
  if (o.Token.empty())
    s.max_udp_relay_packet_size =
        std::min(s.max_udp_relay_packet_size, static_cast<int>(tuic::v5::LargestFragmentPayload));

  auto& q = s.quic;
  // `recv-window-conn` sets the window of each stream, and `recv-window` below that of the whole
  // connection. A given value is both start and maximum, so the window does not grow; otherwise it
  // starts at 1.5 MiB and may reach 15 MiB.
  if (o.ReceiveWindowConn > 0) {
    q.initial_stream_receive_window = q.max_stream_receive_window = static_cast<std::uint64_t>(o.ReceiveWindowConn);
  } else {
    q.initial_stream_receive_window = 1572864;
    q.max_stream_receive_window = 15728640;
  }
  if (o.ReceiveWindow > 0) {
    q.initial_connection_receive_window = q.max_connection_receive_window = static_cast<std::uint64_t>(o.ReceiveWindow);
  } else {
    // Again a tenth of the maximum to start with, here of 64 MiB.
    q.initial_connection_receive_window = 6710886;
    q.max_connection_receive_window = 67108864;
  }
  const std::int64_t streams = o.MaxOpenStreams;
  // A tenth more than the configured streams, rounded up: 100 gives 110 and 32 gives 36. A
  // negative setting is raised to 1 before the cast, which would otherwise turn it into a huge
  // unsigned number.
  const std::int64_t incoming = streams + (streams + 9) / 10;
  q.max_incoming_streams = q.max_incoming_uni_streams = static_cast<std::uint64_t>(std::max<std::int64_t>(incoming, 1));
  // The heartbeat is QUIC's own keep-alive, so it also runs while no request is using the
  // connection.
  q.keep_alive_period = std::chrono::milliseconds(o.HeartbeatInterval);
  q.disable_path_mtu_discovery = o.DisableMTUDiscovery;
  q.enable_datagrams = true;
  // A frame size that is not positive leaves the QUIC default alone instead of wrapping around in
  // the cast.
  if (o.MaxDatagramFrameSize > 0) q.max_datagram_frame_size = static_cast<std::uint64_t>(o.MaxDatagramFrameSize);
  q.disable_sni = o.DisableSni;

  // Checked even when UDPOverStream is off, so an entry with version 3 is refused in either case.
  if (o.UDPOverStreamVersion == 0) o.UDPOverStreamVersion = 1;
  if (o.UDPOverStreamVersion != 1 && o.UDPOverStreamVersion != 2)
    return Fail(Errorf("tuic {} unknown udp over stream protocol version: {}", TuicAddr(o), o.UDPOverStreamVersion));

  // Exactly 100, which is also what an unset option has become by now, gives 90; other values
  // stay, so 99 remains 99. Negative settings end up as 1.
  s.stream_budget = streams == 100 ? 90 : streams;
  if (s.stream_budget <= 0) s.stream_budget = 1;
  return s;
}

Tuic::Tuic(BaseOption base, TuicSettings settings, tuic::PoolClientPtr pool)
    : Base(std::move(base)), settings_(std::move(settings)), pool_(std::move(pool)) {}

constant::ProxyInfo Tuic::GetProxyInfo() const {
  auto info = Base::GetProxyInfo();
  info.dialer_proxy = settings_.option.Basic.DialerProxy;
  return info;
}

// Opens the UDP socket towards the server, directly or through the configured dialer proxy, and
// wraps it in a QUIC transport. The server's address is resolved on each call, so a new transport
// follows a changed DNS answer.
Task<Result<tuic::DialResult>> Tuic::DialWithDialer(const context::Context& ctx, constant::Dialer& dialer) {
  const auto& o = settings_.option;
  auto d = ServerDialer(dialer, o.Basic.DialerProxy);
  if (!d) co_return Fail(d.error());
  auto ep = co_await ResolveUDPAddr(ctx, addr_, prefer_);
  if (!ep) co_return Fail(ep.error());
  const net::Addr server = UDPAddr(*ep);
  // QUIC's TLS offers no encrypted hello; the endpoint's own error says so.
  if (o.ECHOpts.Enable) co_return Fail(transport::quic::ErrECHUnsupported);
  const std::string udp = "udp", local;
  auto sock = co_await (*d)->ListenPacket(ctx, udp, local, server);
  if (!sock) co_return Fail(sock.error());
  // Has to be asked before the socket is moved into the transport, since `sock` is empty
  // afterwards. A packet connection through another proxy is not a UdpConn, and its transport is
  // not marked shareable.
  const bool plain = dynamic_cast<net::socket::UdpConn*>(sock->get()) != nullptr;
  auto ex = co_await asio::this_coro::executor;
  tuic::DialResult r;
  r.transport = transport::quic::Transport::New(ex, std::move(*sock), !plain);
  // The executor this coroutine runs on, the same one the transport was created with.
  r.owner = ex;
  r.server = server;
  r.shareable = plain;
  co_return r;
}

// Needs an adapter already owned by a shared_ptr, as shared_from_this() throws otherwise. The weak
// pointer keeps a callback held by the pool from keeping the adapter, and through it the pool
// itself, alive.
tuic::DialFunc Tuic::Dial() {
  std::weak_ptr<Tuic> weak = std::static_pointer_cast<Tuic>(shared_from_this());
  return [weak](const context::Context& ctx, constant::Dialer& d) -> Task<Result<tuic::DialResult>> {
    // `self` stays in the coroutine's frame and holds the adapter until the dial has ended. If the
    // adapter is already gone, the dial fails as closed.
    auto self = weak.lock();
    if (!self) co_return Fail(net::ErrClosed);
    co_return co_await self->DialWithDialer(ctx, d);
  };
}

// Shared by TCP requests and UDP over stream, which differ only in the destination they pass. The
// dialer is taken by reference and must live until the task has finished.
Task<Result<net::ConnPtr>> Tuic::Stream(const context::Context& ctx, constant::Dialer& dialer,
                                        const constant::Metadata& m) {
  auto dialing = pool_->DialContextWithDialer(ctx, m, dialer, Dial());
  co_return co_await std::move(dialing);
}

Task<Result<constant::ConnPtr>> Tuic::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  // The dialer lives in this coroutine's frame, so the inner call has to be awaited here: handing
  // its task on to the caller would leave it with a dangling reference.
  auto d = component::dialer::NewDialer(DialOptions());
  co_return co_await DialContextWithDialer(ctx, d, m);
}

Task<Result<constant::ConnPtr>> Tuic::DialContextWithDialer(const context::Context& ctx, constant::Dialer& dialer,
                                                            const constant::Metadata& m) {
  // The request's address holds a name of at most 255 bytes.
  if (m.Host.size() > 255) co_return Fail(ErrHostTooLong);
  auto c = co_await Stream(ctx, dialer, m);
  if (!c) co_return Fail(c.error());
  auto ex = co_await asio::this_coro::executor;
  co_return NewConn(ex, std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Tuic::ListenPacketContext(const context::Context& ctx,
                                                                const constant::Metadata& m) {
  auto d = component::dialer::NewDialer(DialOptions());
  co_return co_await ListenPacketWithDialer(ctx, d, m);
}

Task<Result<constant::PacketConnPtr>> Tuic::ListenPacketWithDialer(const context::Context& ctx,
                                                                   constant::Dialer& dialer,
                                                                   const constant::Metadata& m) {
  // A copy, because resolving writes the destination's IP into it and `m` is const.
  constant::Metadata meta = m;
  if (auto r = co_await ResolveUDP(ctx, meta); !r) co_return Fail(r.error());
  auto ex = co_await asio::this_coro::executor;
  const auto& o = settings_.option;
  // The packet session of the pool; UdpRelayMode, set in NewTuic, applies to this path.
  if (!o.UDPOverStream) {
    auto listening = pool_->ListenPacketWithDialer(ctx, meta, dialer, Dial());
    auto pc = co_await std::move(listening);
    if (!pc) co_return Fail(pc.error());
    co_return NewPacketConn(ex, std::move(*pc), *this);
  }
  // UDP over a stream: the marker host of its version, the request's own
  // destination carried inside.
  constant::Metadata marker = meta;
  // The host tells the server which version of the framing follows. IP and port are cleared so
  // that the marker's name is the destination and not the address resolved above.
  marker.Host = std::string(o.UDPOverStreamVersion == 2 ? transport::uot::kMagicV2 : transport::uot::kMagicV1);
  marker.DstIP = {};
  marker.DstPort = 0;
  auto c = co_await Stream(ctx, dialer, marker);
  if (!c) co_return Fail(c.error());
  // Taken from `meta`, since `marker` no longer has the real destination. Unmap() turns an IPv4
  // address in its IPv6-mapped form back into plain IPv4.
  const net::Addr destination{"udp", meta.DstIP.Unmap().String(), meta.DstPort};
  auto pc = transport::uot::NewClientConn(std::move(*c), o.UDPOverStreamVersion, destination);
  co_return NewPacketConn(ex, std::move(pc), *this);
}

// Builds the adapter from the completed settings, so the defaults are already in place in
// everything read through `o`.
Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option) {
  auto settings = TuicSettingsOf(option);
  if (!settings) return Fail(settings.error());
  const TuicOption& o = settings->option;
  // The name to verify falls back to `server`, not to `ip`. Below, an unset ALPN becomes "h3"
  // while a given list is used as it stands, even empty; 0x0304 is TLS 1.3, the lowest version
  // QUIC permits.
  auto tls = NewClientTLSConfig(o.SNI.empty() ? o.Server : o.SNI, o.SkipCertVerify, o.Fingerprint, o.Certificate,
                                o.PrivateKey);
  if (!tls) return Fail(tls.error());
  (*tls)->next_protos = o.ALPN ? *o.ALPN : std::vector<std::string>{"h3"};
  (*tls)->min_version = 0x0304;

  auto base = BaseOption::Of(o.Name, constant::AdapterType::Tuic, true, TuicAddr(o));
  base.TFO = o.FastOpen;
  base.Interface = o.Basic.Interface;
  base.RoutingMark = o.Basic.RoutingMark;
  base.Prefer = constant::NewDNSPrefer(o.Basic.IPVersion);

  // Anything other than exactly "quic", an unset value included, selects the native mode without
  // an error.
  const auto relay_mode = o.UdpRelayMode == "quic" ? tuic::UdpRelayMode::kQuic : tuic::UdpRelayMode::kNative;
  tuic::PoolOptions po;
  // Lets the pool recognise equal dialers; without it, the new Dialer of each call could not be
  // matched to an existing client.
  po.dialer_key = DialerKey;
  tuic::PoolClientPtr pool;
  // The token alone decides the version: with one set, UUID and password are not used. Only v4 is
  // given the request timeout and FastOpen.
  if (!o.Token.empty()) {
    auto c = std::make_shared<tuic::v4::ClientOption>();
    c->TlsConfig = **tls;
    c->QuicConfig = settings->quic;
    c->Token = tuic::v4::GenTKN(o.Token);
    c->RelayMode = relay_mode;
    c->CongestionController = o.CongestionController;
    c->ReduceRtt = o.ReduceRtt;
    c->RequestTimeout = std::chrono::milliseconds(o.RequestTimeout);
    c->MaxUdpRelayPacketSize = settings->max_udp_relay_packet_size;
    c->FastOpen = o.FastOpen;
    c->MaxOpenStreams = settings->stream_budget;
    c->CWND = o.CWND;
    pool = tuic::PoolClient::NewV4(std::move(c), std::move(po));
  } else {
    auto c = std::make_shared<tuic::v5::ClientOption>();
    c->TlsConfig = **tls;
    c->QuicConfig = settings->quic;
    if (auto id = common::utils::ParseUUID(o.UUID)) std::copy(id->begin(), id->end(), c->Uuid.begin());
    c->Password = o.Password;
    c->RelayMode = relay_mode;
    c->CongestionController = o.CongestionController;
    c->ReduceRtt = o.ReduceRtt;
    // The value limited to one v5 fragment, not the one in `o`.
    c->MaxUdpRelayPacketSize = settings->max_udp_relay_packet_size;
    c->MaxOpenStreams = settings->stream_budget;
    c->CWND = o.CWND;
    pool = tuic::PoolClient::NewV5(std::move(c), std::move(po));
  }
  // `o` refers into `settings`, so the move has to come last. make_shared also provides the
  // ownership that Dial() depends on.
  return std::make_shared<Tuic>(std::move(base), std::move(*settings), std::move(pool));
}

}  // namespace zentra::adapter::outbound
