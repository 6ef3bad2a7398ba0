/*
 * Turns TUIC settings, from a listeners item or from the classic section, into one TuicServer
 * record and runs QUIC servers from it. `New` makes a single ServerOption with the stream and
 * packet callbacks, then opens a socket and a server for each comma-separated address and serves
 * them on that socket's io context. Streams are handed to the bridge handler in detached tasks,
 * while packets get their metadata here and go to the tunnel. The Listener keeps sockets, servers
 * and executors in lists that share an index, and closes each pair on its own executor. The
 * classic server sits in one process-wide slot behind a mutex and is replaced only when its JSON
 * text changes.
 */
#include "listener/tuic/tuic.h"

#include <sys/socket.h>

#include <mutex>

#include "common/coro/io_pool.h"
#include "common/coro/owned.h"
#include "common/structure/fields.h"
#include "common/utils/uuid.h"
#include "component/loopback/detector.h"
#include "constant/path.h"
#include "listener/base/server.h"
#include "listener/inbound/inbound.h"
#include "log/log.h"
#include "transport/quic/quic.h"
#include "transport/tuic/v4/protocol.h"
#include "transport/tuic/v5/protocol.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::listener::tuic {

namespace structure = common::structure;
namespace net = common::net;
namespace tt = transport::tuic;
namespace quic = transport::quic;
namespace loopback = component::loopback;

// Built once, at the first call. String() encodes through this table and ReCreate compares the
// resulting texts, so a setting missing here could change without the classic server being
// restarted.
const structure::FieldTable<TuicServer>& TuicServer::Fields() {
  static const structure::FieldTable<TuicServer> t{
      structure::F<&TuicServer::Enable>("Enable", {{"json", "enable"}}),
      structure::F<&TuicServer::Listen>("Listen", {{"json", "listen"}}),
      structure::F<&TuicServer::Token>("Token", {{"json", "token,omitempty"}}),
      structure::F<&TuicServer::Users>("Users", {{"json", "users,omitempty"}}),
      structure::F<&TuicServer::Certificate>("Certificate", {{"json", "certificate"}}),
      structure::F<&TuicServer::PrivateKey>("PrivateKey", {{"json", "private-key"}}),
      structure::F<&TuicServer::ClientAuthType>("ClientAuthType", {{"json", "client-auth-type,omitempty"}}),
      structure::F<&TuicServer::ClientAuthCert>("ClientAuthCert", {{"json", "client-auth-cert,omitempty"}}),
      structure::F<&TuicServer::EchKey>("EchKey", {{"json", "ech-key"}}),
      structure::F<&TuicServer::CongestionController>("CongestionController",
                                                      {{"json", "congestion-controller,omitempty"}}),
      structure::F<&TuicServer::MaxIdleTime>("MaxIdleTime", {{"json", "max-idle-time,omitempty"}}),
      structure::F<&TuicServer::AuthenticationTimeout>("AuthenticationTimeout",
                                                       {{"json", "authentication-timeout,omitempty"}}),
      structure::F<&TuicServer::ALPN>("ALPN", {{"json", "alpn,omitempty"}}),
      structure::F<&TuicServer::MaxUdpRelayPacketSize>("MaxUdpRelayPacketSize",
                                                       {{"json", "max-udp-relay-packet-size,omitempty"}}),
      structure::F<&TuicServer::CWND>("CWND", {{"json", "cwnd,omitempty"}}),
      structure::F<&TuicServer::MuxOption>("MuxOption", {{"json", "mux-option"}}),
  };
  return t;
}

std::string TuicServer::String() const { return structure::Encode(*this, "json").dump(); }

// Read under the "inbound" tag. The base options are marked embedded and carry no key of their
// own.
const structure::FieldTable<TuicOption>& TuicOption::Fields() {
  static const structure::FieldTable<TuicOption> t{
      structure::F<&TuicOption::Base>("BaseOption", {}, {.embedded = true}),
      structure::F<&TuicOption::Token>("Token", {{"inbound", "token,omitempty"}}),
      structure::F<&TuicOption::Users>("Users", {{"inbound", "users,omitempty"}}),
      structure::F<&TuicOption::Certificate>("Certificate", {{"inbound", "certificate,omitempty"}}),
      structure::F<&TuicOption::PrivateKey>("PrivateKey", {{"inbound", "private-key,omitempty"}}),
      structure::F<&TuicOption::ClientAuthType>("ClientAuthType", {{"inbound", "client-auth-type,omitempty"}}),
      structure::F<&TuicOption::ClientAuthCert>("ClientAuthCert", {{"inbound", "client-auth-cert,omitempty"}}),
      structure::F<&TuicOption::EchKey>("EchKey", {{"inbound", "ech-key,omitempty"}}),
      structure::F<&TuicOption::CongestionController>("CongestionController",
                                                      {{"inbound", "congestion-controller,omitempty"}}),
      structure::F<&TuicOption::MaxIdleTime>("MaxIdleTime", {{"inbound", "max-idle-time,omitempty"}}),
      structure::F<&TuicOption::AuthenticationTimeout>("AuthenticationTimeout",
                                                       {{"inbound", "authentication-timeout,omitempty"}}),
      structure::F<&TuicOption::ALPN>("ALPN", {{"inbound", "alpn,omitempty"}}),
      structure::F<&TuicOption::MaxUdpRelayPacketSize>("MaxUdpRelayPacketSize",
                                                       {{"inbound", "max-udp-relay-packet-size,omitempty"}}),
      structure::F<&TuicOption::CWND>("CWND", {{"inbound", "cwnd,omitempty"}}),
      structure::F<&TuicOption::MuxOption>("MuxOption", {{"inbound", "mux-option,omitempty"}}),
  };
  return t;
}

// Only the controller needs a preset; zero times, sizes and window are replaced later, in
// ServerOptionOf and RelaySizesOf.
TuicOption DefaultTuicOption() {
  TuicOption o;
  o.CongestionController = "bbr";
  return o;
}

namespace {

// Copies an item into the record `New` starts from, with the address taken from the base. A new
// setting has to be added here, in both structs and their tables, and in ServerOptionOf, or it is
// dropped on the way without an error.
Result<TuicServer> BuildRecord(const TuicOption& o, const base::Base& b) {
  TuicServer r;
  // An item in the list has no switch of its own; the field matters to ReCreate, which serves the
  // classic settings.
  r.Enable = true;
  r.Listen = b.RawAddress();
  r.Token = o.Token;
  r.Users = o.Users;
  r.Certificate = o.Certificate;
  r.PrivateKey = o.PrivateKey;
  r.ClientAuthType = o.ClientAuthType;
  r.ClientAuthCert = o.ClientAuthCert;
  r.EchKey = o.EchKey;
  r.CongestionController = o.CongestionController;
  r.MaxIdleTime = o.MaxIdleTime;
  r.AuthenticationTimeout = o.AuthenticationTimeout;
  r.ALPN = o.ALPN;
  r.MaxUdpRelayPacketSize = o.MaxUdpRelayPacketSize;
  r.CWND = o.CWND;
  r.MuxOption = o.MuxOption;
  return r;
}

}  // namespace

// Hands the shared base the record builder and a starter that wraps `New`, passing its error on or
// converting the Listener to the base's pointer type.
Result<constant::InboundListenerPtr> NewTuic(const TuicOption& option) {
  return base::NewServerKind<TuicOption, TuicServer>(
      {"tuic", "Tuic"}, option, BuildRecord,
      [](TuicServer record, constant::Tunnel& tunnel, inbound::Additions additions) -> Result<base::ServerPtr> {
        auto l = New(record, tunnel, std::move(additions));
        if (!l) return Fail(l.error());
        return base::ServerPtr(std::move(*l));
      });
}

// Adds the version's header allowance to the packet size, caps the sum at 1400 and takes the
// allowance off again, so relay + allowance always equals frame. A setting of 0 counts as 1500,
// which passes the cap: frame is 1400 and relay is 1400 less the allowance. A setting small enough
// to stay under the cap comes back unchanged as relay.
RelaySizes RelaySizesOf(int max_udp_relay_packet_size, bool tokens) {
  const int allowance = static_cast<int>(tokens ? tt::v4::PacketHeaderAllowance : tt::v5::PacketHeaderAllowance);
  const int relay = max_udp_relay_packet_size == 0 ? 1500 : max_udp_relay_packet_size;
  RelaySizes s;
  s.frame = std::min(relay + allowance, 1400);
  s.relay = s.frame - allowance;
  return s;
}

// Checks and translates the record without opening anything, so bad TLS settings are reported
// before a socket exists. Zeros become defaults here, and the callbacks are left for `New` to set.
Result<tt::ServerOption> ServerOptionOf(const TuicServer& record) {
  tt::ServerOption o;
  // QUIC's TLS offers no encrypted hello: refused as the endpoint says.
  if (!record.EchKey.empty()) return Fail(transport::quic::ErrECHUnsupported);
  std::string auth = record.ClientAuthType;
  // A client certificate given with a mode that asks for none raises the mode to
  // require-and-verify; otherwise the certificate would have no effect.
  if (!record.ClientAuthCert.empty() &&
      component::tls::ClientAuthTypeFromString(auth) == component::tls::ClientAuthType::kNoClientCert)
    auth = "require-and-verify";
  // Parsed again because `auth` may just have been raised.
  const auto mode = component::tls::ClientAuthTypeFromString(auth);
  const bool verifies = mode == component::tls::ClientAuthType::kVerifyClientCertIfGiven ||
                        mode == component::tls::ClientAuthType::kRequireAndVerifyClientCert;
  // The client certificate is passed on only in the two modes that verify against it, so in the
  // others its value is not even looked at. Without an ALPN list the server offers "h3".
  auto tls = transport::quic::NewServerTLS(record.Certificate, record.PrivateKey,
                                           record.ALPN.empty() ? std::vector<std::string>{"h3"} : record.ALPN, auth,
                                           verifies ? record.ClientAuthCert : std::string(), &constant::GetPath());
  if (!tls) return Fail(tls.error());
  o.TlsConfig = std::move(*tls);

  // Both settings are in milliseconds: unset means 15 seconds of idle time and 1 second to
  // authenticate.
  const int idle = record.MaxIdleTime == 0 ? 15000 : record.MaxIdleTime;
  const int auth_timeout = record.AuthenticationTimeout == 0 ? 1000 : record.AuthenticationTimeout;
  auto& q = o.QuicConfig;
  q.max_idle_timeout = std::chrono::milliseconds(idle);
  // 2^32 - 1 for both kinds, so in practice the stream count does not hold a client back.
  q.max_incoming_streams = q.max_incoming_uni_streams = 4294967295ULL;
  q.allow_0rtt = true;
  q.enable_datagrams = true;
  q.disable_active_migration = true;
  // Receive windows in bytes, each starting at a tenth of its maximum: 1.5 MiB growing to 15 MiB
  // for a stream, and about 6.4 MiB growing to 64 MiB for the connection.
  q.initial_stream_receive_window = 1572864;
  q.max_stream_receive_window = 15728640;
  q.initial_connection_receive_window = 6710886;
  q.max_connection_receive_window = 67108864;

  // Any token selects the version 4 allowance, even when users are set as well. Only the relay
  // size goes into the option; the frame size is not needed here.
  const auto sizes = RelaySizesOf(record.MaxUdpRelayPacketSize, !record.Token.empty());
  o.MaxUdpRelayPacketSize = sizes.relay;
  o.CWND = record.CWND == 0 ? 32 : record.CWND;
  o.CongestionController = record.CongestionController;
  o.AuthenticationTimeout = std::chrono::milliseconds(auth_timeout);
  for (const auto& t : record.Token) o.Tokens.push_back(tt::v4::GenTKN(t));
  for (const auto& [key, password] : record.Users) {
    std::array<std::uint8_t, 16> id{};
    if (auto u = common::utils::ParseUUID(key)) {
      std::copy(u->begin(), u->end(), id.begin());
    } else {
      log::Warnln("[TUIC] user key {} is not a UUID; it is served as the all-zero UUID", key);
    }
    o.Users[id] = password;
  }
  return o;
}

Listener::~Listener() { (void)Close(); }

std::vector<net::Addr> Listener::AddrList() const { return addrs_; }

Result<void> Listener::Close() {
  // A repeated call succeeds and does nothing, so the destructor may follow an explicit Close.
  if (closed_) return {};
  closed_ = true;
  // Each server closes on its own context, then its socket; a context that
  // is not this one is not waited for. The server still tells its clients
  // the connection is closed on the way out.
  std::optional<Error> failed;
  for (std::size_t i = 0; i < sockets_.size(); ++i) {
    // The closure holds its own references to server and socket, since the lists are cleared below
    // and the Listener may be gone before a posted close runs. There can be one socket more than
    // servers: when the second address fails at Server::New there are two sockets and one server,
    // and index 1 gets a null server.
    auto close = [srv = i < servers_.size() ? servers_[i] : nullptr, socket = sockets_[i]]() -> Result<void> {
      if (srv) (void)srv->Close();
      return socket->Close();
    };
    // Only a close run directly, on the context this call is already in, can report its error; the
    // result of a posted one is dropped.
    if (common::coro::RunningIn(executors_[i])) {
      if (auto r = close(); !r) failed = r.error();
    } else {
      asio::post(executors_[i], [close = std::move(close)] { (void)close(); });
    }
  }
  servers_.clear();
  sockets_.clear();
  executors_.clear();
  if (failed) return Fail(*failed);
  return {};
}

// All addresses start or none do: a failure at any of them closes what was opened and returns the
// error. The tunnel is kept as a plain pointer by the callbacks, so it must outlive the servers.
Result<std::unique_ptr<Listener>> New(const TuicServer& record, constant::Tunnel& tunnel,
                                      inbound::Additions additions) {
  // ReCreate passes an empty list and so gets these names.
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TUIC"), inbound::WithSpecialRules("")};
  bridge::ListenerConfig hc;
  hc.Tunnel = &tunnel;
  hc.Type = constant::Type::TUIC;
  hc.Additions = additions;
  hc.Mux = record.MuxOption;
  auto handler = bridge::ListenerHandler::New(std::move(hc));
  if (!handler) return Fail(handler.error());
  auto option = ServerOptionOf(record);
  if (!option) return Fail(option.error());
  // Every server of this listener holds the same option, so both callbacks are set before the
  // first server is made.
  auto shared = std::make_shared<tt::ServerOption>(std::move(*option));

  bridge::ListenerHandlerPtr h = *handler;
  constant::Tunnel* t = &tunnel;
  // Each stream is relayed in a task of its own; the callback returns at once.
  shared->TcpFn = [h](net::ConnPtr conn, tt::Bytes destination, tt::Additions adds) -> Task<Result<void>> {
    // The stream's id on its connection names it to the loop detector.
    if (auto* stream = net::FindCapability<quic::Stream>(conn.get())) {
      // Must run before the connection is moved into the task below.
      const auto inner = loopback::InnerId(loopback::Inner::kQuicStream, static_cast<std::uint64_t>(stream->StreamID()));
      adds.push_back([inner](constant::Metadata& m) { m.Inner = inner; });
    }
    // The relay task runs on the executor of the calling coroutine, so it stays on the context
    // that serves the stream.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [h, conn = std::move(conn), destination = std::move(destination),
         adds = std::move(adds)]() mutable -> Task<void> {
          // The bytes belong to the closure, which asio keeps until the task ends, so the span
          // stays valid while HandleSocket is suspended.
          const auto* target = reinterpret_cast<const std::uint8_t*>(destination.data());
          auto handled = h->HandleSocket(std::span(target, destination.size()), std::move(conn), std::move(adds));
          co_await std::move(handled);
        },
        asio::detached);
    co_return Result<void>{};
  };
  shared->UdpFn = [t, additions](tt::Bytes destination, constant::UDPPacketPtr packet,
                                 tt::Additions adds) -> Result<void> {
    // A fresh copy for each packet, because the client address, the association id and the
    // packet's own additions are appended to it.
    inbound::Additions all = additions;
    // The association names the session; the record shows the client.
    if (const auto* source = dynamic_cast<const tt::PacketSource*>(packet.get())) {
      all.push_back(inbound::WithSrcAddr(source->RawAddr()));
      // The association's id on its connection names it to the loop detector.
      const auto inner = loopback::InnerId(loopback::Inner::kQuicAssociation, source->Assoc());
      all.push_back([inner](constant::Metadata& m) { m.Inner = inner; });
    }
    for (auto& a : adds) all.push_back(std::move(a));
    // Stays empty for a packet that does not tell its inbound address.
    std::optional<net::Addr> in;
    if (const auto* at = dynamic_cast<const constant::UDPPacketInAddr*>(packet.get())) in = at->InAddr();
    const auto* target = reinterpret_cast<const std::uint8_t*>(destination.data());
    // Built before the packet is moved away on the next step, since it still reads the packet's
    // local address.
    auto md = inbound::NewPacket(std::span(target, destination.size()), packet->LocalAddr(), in,
                                 constant::Type::TUIC, all);
    t->HandleUDPPacket(std::move(packet), std::move(md));
    return {};
  };

  // The constructor is private and open only to this friend function, which rules out make_unique.
  auto out = std::unique_ptr<Listener>(new Listener());
  out->config_ = record;
  std::size_t start = 0;
  const std::string& list = record.Listen;
  for (;;) {
    // Cuts the list at commas: "a:1,b:2" gives "a:1" with start moving to 4, then finds no comma,
    // takes "b:2" and leaves the loop at the end of the pass. Blanks are not trimmed, and an empty
    // list still makes one pass with an empty address.
    const auto comma = list.find(',', start);
    const std::string addr = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Each address gets its own pick of context; the socket, its server and later their close all
    // use it.
    auto& io = common::coro::IoPool::Get().NextBesideHome();
    auto s = inbound::ListenPacketContext("udp", addr, &io);
    // What was opened before goes again, so that a later reload can bind.
    if (!s) {
      (void)out->Close();
      return Fail(s.error());
    }
    int on = 1;
    // A failure is only logged; the socket is already open and goes on being used.
    if (::setsockopt((*s)->NativeHandle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      log::Warnln("Failed to Reuse UDP Address: {}", Error::FromCode(std::error_code(errno, std::generic_category())));
    }
    // Taken from the socket and not from the text, so AddrList reports what was really bound.
    out->addrs_.push_back((*s)->LocalAddr());
    std::shared_ptr<net::socket::UdpConn> socket = std::move(*s);
    // Recorded before the server is made, so that the Close in the failure branch below finds this
    // socket too.
    out->sockets_.push_back(socket);
    out->executors_.push_back(io.get_executor());
    // Made here, served on the socket's context.
    auto server = tt::Server::New(io.get_executor(), shared, *socket);
    if (!server) {
      (void)out->Close();
      return Fail(server.error());
    }
    // The task holds its own reference to the server, so a Listener that goes away does not free
    // it in the middle of Serve.
    asio::co_spawn(io, [srv = *server]() -> Task<void> { (void)co_await srv->Serve(); }, asio::detached);
    out->servers_.push_back(*server);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {

// `mu` guards `server`; ReCreate, Stop and ClassicConfig each hold it for their whole run.
struct Classic {
  std::mutex mu;
  std::unique_ptr<Listener> server;
};

Classic& ClassicServer() {
  static Classic c;
  return c;
}

}  // namespace

// An absent token or user list becomes an empty one. Client authentication, the ECH key and the
// mux options are not taken from `raw` and keep their defaults, and the controller is copied as
// given, without the "bbr" preset of list items.
TuicServer FromRaw(const zentra::config::RawTuicServer& raw) {
  TuicServer r;
  r.Enable = raw.Enable;
  r.Listen = raw.Listen;
  if (raw.Token) r.Token = *raw.Token;
  if (raw.Users) r.Users = *raw.Users;
  r.Certificate = raw.Certificate;
  r.PrivateKey = raw.PrivateKey;
  r.CongestionController = raw.CongestionController;
  r.MaxIdleTime = static_cast<int>(raw.MaxIdleTime);
  r.AuthenticationTimeout = static_cast<int>(raw.AuthenticationTimeout);
  r.ALPN = raw.ALPN;
  r.MaxUdpRelayPacketSize = static_cast<int>(raw.MaxUdpRelayPacketSize);
  r.CWND = static_cast<int>(raw.CWND);
  return r;
}

Result<void> ReCreate(const zentra::config::RawTuicServer& raw, constant::Tunnel& tunnel) {
  const TuicServer record = FromRaw(raw);
  auto& c = ClassicServer();
  // Held through closing and starting, so two reloads cannot interleave.
  std::lock_guard lock(c.mu);
  if (c.server) {
    // The same text keeps the server and its connections. "enable" is part of the text, so
    // switching it off makes the texts differ and leads to the close below.
    if (c.server->Config() == record.String()) return {};
    (void)c.server->Close();
    // If `New` fails further down the slot stays empty, and a later call with the same settings
    // tries again.
    c.server.reset();
  }
  if (!record.Enable) return {};
  auto l = New(record, tunnel, {});
  if (!l) {
    log::Errorln("Start Tuic server error: {}", l.error());
    return Fail(Errorf("Start Tuic server error: {}", l.error()));
  }
  c.server = std::move(*l);
  for (const auto& a : c.server->AddrList()) log::Infoln("Tuic proxy listening at: {}", a.String());
  return {};
}

void Stop() {
  auto& c = ClassicServer();
  std::lock_guard lock(c.mu);
  // With nothing running, both steps do nothing.
  if (c.server) (void)c.server->Close();
  c.server.reset();
}

std::string ClassicConfig() {
  auto& c = ClassicServer();
  std::lock_guard lock(c.mu);
  return c.server ? c.server->Config() : std::string();
}

}  // namespace zentra::listener::tuic
