/*
 * Turns a listeners item, or a ready record, into a running Hysteria2 server. NewHysteria2 uses
 * BuildRecord to copy the option into a Hysteria2Server; New checks that record, fills a
 * ServiceConfig from it, binds the sockets and starts the service on the pool's home context.
 * Streams and UDP sessions then reach two callbacks in that config, which attach the user, the
 * source and an id for the loop detector before passing them to the bridge handler. Listener keeps
 * the running parts in a State, and Close stops the service on the same home context that runs it.
 */
#include "listener/hysteria2/hysteria2.h"

#include <charconv>
#include <future>

#include <boost/asio/detached.hpp>

#include "adapter/outbound/options.h"
#include "common/coro/io_pool.h"
#include "common/net/socket/udp_conn.h"
#include "common/sockopt/sockopt.h"
#include "common/structure/fields.h"
#include "component/loopback/detector.h"
#include "constant/path.h"
#include "listener/base/server.h"
#include "listener/hysteria2/masquerade.h"
#include "log/log.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::listener::hysteria2 {
namespace structure = common::structure;
namespace net = common::net;
namespace hy2 = transport::hysteria2;
namespace quic = transport::quic;
namespace loopback = component::loopback;

// Maps the keys of a listeners item to the members, under the "inbound" tag. A new setting has to
// be added in five places to take effect: both structs, both field tables and BuildRecord; New
// must then read it from the record.
const structure::FieldTable<Hysteria2Option>& Hysteria2Option::Fields() {
  using O = Hysteria2Option;
  // A function-local static, so the table is built once, on the first call, and that is
  // thread-safe.
  static const structure::FieldTable<O> t{
      structure::F<&O::Base>("BaseOption", {}, {.embedded = true}),
      structure::F<&O::Users>("Users", {{"inbound", "users,omitempty"}}),
      structure::F<&O::Obfs>("Obfs", {{"inbound", "obfs,omitempty"}}),
      structure::F<&O::ObfsPassword>("ObfsPassword", {{"inbound", "obfs-password,omitempty"}}),
      structure::F<&O::Certificate>("Certificate", {{"inbound", "certificate,omitempty"}}),
      structure::F<&O::PrivateKey>("PrivateKey", {{"inbound", "private-key,omitempty"}}),
      structure::F<&O::ClientAuthType>("ClientAuthType", {{"inbound", "client-auth-type,omitempty"}}),
      structure::F<&O::ClientAuthCert>("ClientAuthCert", {{"inbound", "client-auth-cert,omitempty"}}),
      structure::F<&O::EchKey>("EchKey", {{"inbound", "ech-key,omitempty"}}),
      structure::F<&O::MaxIdleTime>("MaxIdleTime", {{"inbound", "max-idle-time,omitempty"}}),
      structure::F<&O::ALPN>("ALPN", {{"inbound", "alpn,omitempty"}}),
      structure::F<&O::Up>("Up", {{"inbound", "up,omitempty"}}),
      structure::F<&O::Down>("Down", {{"inbound", "down,omitempty"}}),
      structure::F<&O::IgnoreClientBandwidth>("IgnoreClientBandwidth",
                                              {{"inbound", "ignore-client-bandwidth,omitempty"}}),
      structure::F<&O::Masquerade>("Masquerade", {{"inbound", "masquerade,omitempty"}}),
      structure::F<&O::CWND>("CWND", {{"inbound", "cwnd,omitempty"}}),
      structure::F<&O::UdpMTU>("UdpMTU", {{"inbound", "udp-mtu,omitempty"}}),
      structure::F<&O::MuxOption>("MuxOption", {{"inbound", "mux-option,omitempty"}}),
      structure::F<&O::InitialStreamReceiveWindow>("InitialStreamReceiveWindow",
                                                   {{"inbound", "initial-stream-receive-window,omitempty"}}),
      structure::F<&O::MaxStreamReceiveWindow>("MaxStreamReceiveWindow",
                                               {{"inbound", "max-stream-receive-window,omitempty"}}),
      structure::F<&O::InitialConnectionReceiveWindow>("InitialConnectionReceiveWindow",
                                                       {{"inbound", "initial-connection-receive-window,omitempty"}}),
      structure::F<&O::MaxConnectionReceiveWindow>("MaxConnectionReceiveWindow",
                                                   {{"inbound", "max-connection-receive-window,omitempty"}}),
  };
  return t;
}

// The same settings under the "json" tag, for the record that String() writes out. Rows without
// "omitempty" are written even when empty. The test of Config() compares the whole text, so
// reordering or renaming rows here shows up there.
const structure::FieldTable<Hysteria2Server>& Hysteria2Server::Fields() {
  using S = Hysteria2Server;
  static const structure::FieldTable<S> t{
      structure::F<&S::Enable>("Enable", {{"json", "enable"}}),
      structure::F<&S::Listen>("Listen", {{"json", "listen"}}),
      structure::F<&S::Users>("Users", {{"json", "users,omitempty"}}),
      structure::F<&S::Obfs>("Obfs", {{"json", "obfs,omitempty"}}),
      structure::F<&S::ObfsPassword>("ObfsPassword", {{"json", "obfs-password,omitempty"}}),
      structure::F<&S::Certificate>("Certificate", {{"json", "certificate"}}),
      structure::F<&S::PrivateKey>("PrivateKey", {{"json", "private-key"}}),
      structure::F<&S::ClientAuthType>("ClientAuthType", {{"json", "client-auth-type,omitempty"}}),
      structure::F<&S::ClientAuthCert>("ClientAuthCert", {{"json", "client-auth-cert,omitempty"}}),
      structure::F<&S::EchKey>("EchKey", {{"json", "ech-key,omitempty"}}),
      structure::F<&S::MaxIdleTime>("MaxIdleTime", {{"json", "max-idle-time,omitempty"}}),
      structure::F<&S::ALPN>("ALPN", {{"json", "alpn,omitempty"}}),
      structure::F<&S::Up>("Up", {{"json", "up,omitempty"}}),
      structure::F<&S::Down>("Down", {{"json", "down,omitempty"}}),
      structure::F<&S::IgnoreClientBandwidth>("IgnoreClientBandwidth",
                                              {{"json", "ignore-client-bandwidth,omitempty"}}),
      structure::F<&S::Masquerade>("Masquerade", {{"json", "masquerade,omitempty"}}),
      structure::F<&S::CWND>("CWND", {{"json", "cwnd,omitempty"}}),
      structure::F<&S::UdpMTU>("UdpMTU", {{"json", "udp-mtu,omitempty"}}),
      structure::F<&S::MuxOption>("MuxOption", {{"json", "mux-option"}}),
      structure::F<&S::InitialStreamReceiveWindow>("InitialStreamReceiveWindow",
                                                   {{"json", "initial-stream-receive-window,omitempty"}}),
      structure::F<&S::MaxStreamReceiveWindow>("MaxStreamReceiveWindow",
                                               {{"json", "max-stream-receive-window,omitempty"}}),
      structure::F<&S::InitialConnectionReceiveWindow>("InitialConnectionReceiveWindow",
                                                       {{"json", "initial-connection-receive-window,omitempty"}}),
      structure::F<&S::MaxConnectionReceiveWindow>("MaxConnectionReceiveWindow",
                                                   {{"json", "max-connection-receive-window,omitempty"}}),
  };
  return t;
}

std::string Hysteria2Server::String() const { return structure::Encode(*this, "json").dump(); }

// What a Listener needs while it runs. New fills it step by step and gives it to a Listener once
// the service exists, so Close may use service without a null check.
struct Listener::State {
  // Set by the first Close; atomic because Close may be called from different threads, and the
  // destructor calls it too.
  std::atomic<bool> closed{false};
  std::shared_ptr<hy2::ServiceConfig> service_config;
  bridge::ListenerHandlerPtr handler;
  // Bound addresses, in the order of the record's listen list.
  std::vector<net::Addr> addrs;
  hy2::ServicePtr service;
};

namespace {

bridge::InboundContext Hy2Context(const net::Addr& source, const net::Addr& destination) {
  bridge::InboundContext m;
  m.Protocol = "hysteria2";
  m.Source = bridge::Socksaddr::From(source);
  m.Destination = bridge::Socksaddr::From(destination);
  return m;
}

// Splits "host:port" at the last colon, so the colons inside a bracketed IPv6 host stay with the
// host: "[::1]:443" gives host "::1" and port 443. Text without a colon becomes the host, with
// port 0.
net::Addr Hy2SplitAddr(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return net::Addr{"tcp", text, 0};
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Stays 0 when from_chars finds no number or one above 65535, since it leaves the value alone on
  // failure; its result is ignored for that reason.
  std::uint16_t port = 0;
  const std::string ps = text.substr(colon + 1);
  (void)std::from_chars(ps.data(), ps.data() + ps.size(), port);
  return net::Addr{"tcp", std::move(host), port};
}

// Copies the option field by field and doesn't validate anything; bad values are reported by New.
// The listen text comes from the base, which holds the item's address and ports.
Result<Hysteria2Server> BuildRecord(const Hysteria2Option& o, const base::Base& b) {
  Hysteria2Server r;
  // A listeners item has no enable switch of its own: being listed turns it on.
  r.Enable = true;
  r.Listen = b.RawAddress();
  r.Users = o.Users;
  r.Obfs = o.Obfs;
  r.ObfsPassword = o.ObfsPassword;
  r.Certificate = o.Certificate;
  r.PrivateKey = o.PrivateKey;
  r.ClientAuthType = o.ClientAuthType;
  r.ClientAuthCert = o.ClientAuthCert;
  r.EchKey = o.EchKey;
  r.MaxIdleTime = o.MaxIdleTime;
  r.ALPN = o.ALPN;
  r.Up = o.Up;
  r.Down = o.Down;
  r.IgnoreClientBandwidth = o.IgnoreClientBandwidth;
  r.Masquerade = o.Masquerade;
  r.CWND = o.CWND;
  r.UdpMTU = o.UdpMTU;
  r.MuxOption = o.MuxOption;
  r.InitialStreamReceiveWindow = o.InitialStreamReceiveWindow;
  r.MaxStreamReceiveWindow = o.MaxStreamReceiveWindow;
  r.InitialConnectionReceiveWindow = o.InitialConnectionReceiveWindow;
  r.MaxConnectionReceiveWindow = o.MaxConnectionReceiveWindow;
  return r;
}

}  // namespace

// Closing here frees the ports even if the owner didn't call Close; after an earlier Close it does
// nothing.
Listener::~Listener() { (void)Close(); }

std::vector<net::Addr> Listener::AddrList() const { return state_->addrs; }

const hy2::ServiceConfig& Listener::ServiceForTest() const { return *state_->service_config; }

// Stops the service on the home context and waits for it when called from another thread. It
// reports success in every case, also when the wait runs out.
Result<void> Listener::Close() {
  // exchange lets one caller through. A second call returns at once, without waiting for the first
  // to finish.
  if (!state_ || state_->closed.exchange(true)) return {};
  // The service closes its sockets with its endpoint, on its own context;
  // the ports are free again once this returns.
  auto service = state_->service;
  auto& home = common::coro::IoPool::Get().Home();
  // On the home thread the service is closed directly: a posted task could not run while this
  // thread sat waiting for it, so the wait would last its full five seconds.
  if (home.get_executor().running_in_this_thread()) {
    service->Close();
    return {};
  }
  // Shared with the posted task, not kept on the stack: if the wait below times out, the task may
  // still run later and must find a live promise. The task holds the service for the same reason.
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  asio::post(home, [service, done] {
    service->Close();
    done->set_value();
  });
  (void)closed.wait_for(std::chrono::seconds(5));
  return {};
}

Result<std::unique_ptr<Listener>> New(constant::Tunnel& tunnel, inbound::Additions additions,
                                      const Hysteria2Server& record) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-HYSTERIA2"), inbound::WithSpecialRules("")};
  auto st = std::make_shared<Listener::State>();
  bridge::ListenerConfig hc;
  hc.Tunnel = &tunnel;
  hc.Type = constant::Type::HYSTERIA2;
  hc.Additions = additions;
  hc.Mux = record.MuxOption;
  auto handler = bridge::ListenerHandler::New(std::move(hc));
  if (!handler) return Fail(handler.error());
  st->handler = std::move(*handler);
  // QUIC's TLS stack has no Encrypted ClientHello: keys for it cannot be served.
  if (!record.EchKey.empty()) return Fail(transport::quic::ErrECHUnsupported);
  auto tls = transport::quic::NewServerTLS(record.Certificate, record.PrivateKey,
                                           record.ALPN.empty() ? std::vector<std::string>{"h3"} : record.ALPN,
                                           record.ClientAuthType, record.ClientAuthCert, &constant::GetPath());
  if (!tls) return Fail(tls.error());
  auto c = std::make_shared<hy2::ServiceConfig>();
  c->tls = *tls;
  if (!record.Obfs.empty()) {
    if (record.ObfsPassword.empty()) return Fail(Error("missing obfs password"));
    if (record.Obfs != "salamander") return Fail(Errorf("unknown obfs type: {}", record.Obfs));
    c->salamander = record.ObfsPassword;
  }
  // Parsed before the sockets open, so a bad URL fails without touching a port.
  auto masquerade = NewMasquerade(record.Masquerade);
  if (!masquerade) return Fail(masquerade.error());
  c->masquerade = std::move(*masquerade);
  c->udp_mtu = record.UdpMTU == 0 ? hy2::kDefaultUDPMTU : static_cast<std::size_t>(record.UdpMTU);
  // Zero means "not set" for the four windows: the QUIC config then keeps its own default.
  if (record.InitialStreamReceiveWindow) c->quic.initial_stream_receive_window = record.InitialStreamReceiveWindow;
  if (record.MaxStreamReceiveWindow) c->quic.max_stream_receive_window = record.MaxStreamReceiveWindow;
  if (record.InitialConnectionReceiveWindow)
    c->quic.initial_connection_receive_window = record.InitialConnectionReceiveWindow;
  if (record.MaxConnectionReceiveWindow) c->quic.max_connection_receive_window = record.MaxConnectionReceiveWindow;
  // Rates are seen from the server: Up limits what it sends, Down what it receives.
  c->send_bps = adapter::outbound::StringToBps(record.Up);
  c->recv_bps = adapter::outbound::StringToBps(record.Down);
  c->ignore_client_bandwidth = record.IgnoreClientBandwidth;
  c->cwnd = record.CWND;
  c->udp = true;
  // Turns the map around, since a connection is recognised by its password: {"alice":
  // "alice-pass"} is stored as users["alice-pass"] = "alice".
  for (const auto& [name, password] : record.Users) c->users[password] = name;
  std::weak_ptr<bridge::ListenerHandler> weak = st->handler;
  // The callbacks capture this strong reference, so the handler lives as long as the config that
  // holds them.
  auto h = st->handler;
  // Runs for a proxied TCP stream. Parameters are taken by value because this is a coroutine: they
  // must live in its frame across the co_await. The captured h, however, stays in the lambda
  // object, so the config has to outlive a call in progress. A conn without a quic::Stream beneath
  // it goes on without the id.
  c->tcp = [h](std::string user, net::ConnPtr conn, std::string address, net::Addr source) -> Task<void> {
    bridge::ConnContext ctx;
    ctx.user = std::move(user);
    // The stream's id on its connection names it to the loop detector.
    if (auto* stream = net::FindCapability<quic::Stream>(conn.get())) {
      const auto inner = loopback::InnerId(loopback::Inner::kQuicStream, static_cast<std::uint64_t>(stream->StreamID()));
      ctx.additions.push_back([inner](constant::Metadata& m) { m.Inner = inner; });
    }
    (void)co_await h->NewConnection(std::move(ctx), std::move(conn), Hy2Context(source, Hy2SplitAddr(address)));
  };
  // The UDP counterpart, called with a session as a packet connection. It uses a different Inner
  // kind from the streams, because session ids and stream ids are numbered separately.
  c->udp_handler = [h](std::string user, net::PacketConnPtr pc, net::Addr source) -> Task<void> {
    bridge::ConnContext ctx;
    ctx.user = std::move(user);
    // The session's id on its connection names it to the loop detector.
    if (const auto* session = dynamic_cast<const hy2::SessionIdentity*>(pc.get())) {
      const auto inner = loopback::InnerId(loopback::Inner::kQuicAssociation, session->SessionId());
      ctx.additions.push_back([inner](constant::Metadata& m) { m.Inner = inner; });
    }
    // Destination is left unset: a Hysteria2 UDP session isn't bound to one target, as its
    // messages carry their own address.
    bridge::InboundContext m;
    m.Protocol = "hysteria2";
    m.Source = bridge::Socksaddr::From(source);
    (void)co_await h->NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
  };
  st->service_config = c;
  auto& home = common::coro::IoPool::Get().Home();
  std::vector<net::PacketConnPtr> sockets;
  const std::string& list = record.Listen;
  std::size_t start = 0;
  for (;;) {
    const auto comma = list.find(',', start);
    const std::string addr = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // A failure here drops the sockets opened so far with `sockets`.
    auto s = inbound::ListenPacketContext("udp", addr, &home);
    if (!s) return Fail(s.error());
    // Failing to set the option is only logged; the socket is used all the same.
    if (auto r = common::sockopt::UDPReuseaddr(**s); !r) log::Warnln("Failed to Reuse UDP Address: {}", r.error());
    // Read before the socket is moved away on the next line.
    st->addrs.push_back((*s)->LocalAddr());
    sockets.push_back(std::move(*s));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The service gets the executor the sockets were opened on, so its work and theirs share the
  // home context.
  auto service = hy2::Service::New(home.get_executor(), c, std::move(sockets));
  if (!service) return Fail(service.error());
  st->service = *service;
  // The lambda is passed uncalled: co_spawn keeps it, and the service it captures, until Serve
  // ends. Calling it here would leave the coroutine with a dangling capture.
  asio::co_spawn(home, [svc = st->service]() -> Task<void> { (void)co_await svc->Serve(); }, asio::detached);
  // The constructor is private and New is a friend, which make_unique is not.
  auto out = std::unique_ptr<Listener>(new Listener());
  out->config_ = record;
  out->state_ = st;
  return out;
}

// Gives the shared server kind its two parts: BuildRecord to make the record, and a lambda that
// starts it through New. An error from New is passed on, and the Listener is handed over as a
// base::ServerPtr.
Result<constant::InboundListenerPtr> NewHysteria2(const Hysteria2Option& option) {
  return base::NewServerKind<Hysteria2Option, Hysteria2Server>(
      {"hysteria2", "Hysteria2"}, option, BuildRecord,
      [](Hysteria2Server record, constant::Tunnel& tunnel, inbound::Additions additions) -> Result<base::ServerPtr> {
        auto l = New(tunnel, std::move(additions), record);
        if (!l) return Fail(l.error());
        return base::ServerPtr(std::move(*l));
      });
}

}  // namespace zentra::listener::hysteria2
