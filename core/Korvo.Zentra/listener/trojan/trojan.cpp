/*
 * Serves trojan: it authenticates a connection by its key, reads a request and passes the stream
 * or datagrams to the listener handler under the matching user's name. New builds one TrojanState
 * from the record and opens the listeners; from then on connections share it read-only.
 * HandleTrojanConn removes the optional Shadowsocks layer, looks up the key and calls
 * HandleRequest. A request that is neither TCP nor UDP turns the connection into a smux session,
 * whose streams go back through HandleRequest without a second key check.
 */
#include "listener/trojan/trojan.h"

#include <map>

#include "common/structure/fields.h"
#include "listener/base/server.h"
#include "listener/stream/stream.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/smux/smux.h"
#include "transport/trojan/trojan.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::listener::trojan {
namespace structure = common::structure;
namespace net = common::net;
namespace wire = transport::trojan;
namespace smux = transport::smux;

namespace {

Result<config::TrojanServer> BuildTrojanRecord(const TrojanOption& o, const base::Base& b) {
  config::TrojanServer r;
  r.Enable = true;
  r.Listen = b.RawAddress();
  // Absent users leave the list empty, and then no key matches and connections are closed.
  if (o.Users) r.Users = *o.Users;
  r.Carrier = o.Carrier;
  r.MuxOption = o.MuxOption;
  r.TrojanSSOption = o.SSOption;
  return r;
}

// What every connection of one server reads.
struct TrojanState {
  std::map<wire::Key56, std::string> keys;  // credential -> user name
  transport::shadowsocks::core::CipherPtr cipher;  // null: no Shadowsocks layer
  bridge::ListenerHandlerPtr handler;
};
using TrojanStatePtr = std::shared_ptr<const TrojanState>;

// Declared ahead because ServeSession and HandleRequest call each other. top_level is true for the
// connection itself and false for a stream inside a session.
Task<void> HandleRequest(TrojanStatePtr st, net::ConnPtr c, std::string user, bool top_level);

// The streams of one smux session, each a request of its own.
Task<void> ServeSession(TrojanStatePtr st, net::ConnPtr c, std::string user) {
  auto ex = co_await asio::this_coro::executor;
  smux::Config cfg;
  cfg.Version = 1;
  cfg.KeepAlive = false;
  cfg.KeepAliveInterval = std::chrono::seconds(10);
  cfg.KeepAliveTimeout = std::chrono::seconds(30);
  cfg.MaxFrameSize = 32768;
  // The session's 4 MiB receive allowance equals 64 full stream buffers of 65536 bytes.
  cfg.MaxReceiveBuffer = 4 * 1024 * 1024;
  cfg.MaxStreamBuffer = 65536;
  auto session = smux::Session::Server(ex, std::move(c), cfg);
  for (;;) {
    auto s = co_await session->AcceptStream();
    if (!s) break;
    // Spawned apart so that a long-lived stream does not hold up the next accept. Each task gets
    // its own copy of user and a shared reference to the state.
    asio::co_spawn(ex, HandleRequest(st, std::move(*s), user, false), asio::detached);
  }
  session->Close();
}

Task<void> HandleRequest(TrojanStatePtr st, net::ConnPtr c, std::string user, bool top_level) {
  auto req = co_await wire::ReadRequest(*c, top_level);
  if (!req) {
    (void)c->Close();
    co_return;
  }
  switch (req->command) {
    case wire::kCommandTCP: {
      inbound::Additions more;
      more.push_back(inbound::WithInUser(user));
      auto done = st->handler->HandleSocket(req->target, std::move(c), std::move(more));
      co_await std::move(done);
      co_return;
    }
    case wire::kCommandUDP: {
      bridge::ConnContext ctx;
      ctx.user = user;
      ctx.inside_stream = true;
      bridge::InboundContext m;
      m.Protocol = "trojan";
      // The remote address has to be taken here, before c moves into the PacketConn.
      m.Source = bridge::Socksaddr::From(c->RemoteAddr());
      // A target that does not convert to a UDP address leaves Destination at its default.
      if (auto to = transport::socks5::UDPAddr(req->target)) m.Destination = bridge::Socksaddr::From(*to);
      // Each datagram goes to its own frame's address: one association may
      // talk to several hosts.
      auto pc = std::make_unique<wire::PacketConn>(std::move(c));
      // A malformed frame ends the association, silently as a bad request.
      auto done = st->handler->NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
      (void)co_await std::move(done);
      co_return;
    }
    default:
      if (!top_level) {
        (void)c->Close();  // no session inside a session
        co_return;
      }
      // Awaited, not spawned, so the connection's task lasts as long as its session accepts
      // streams.
      auto session = ServeSession(st, std::move(c), std::move(user));
      co_await std::move(session);
  }
}

Task<void> HandleTrojanConn(TrojanStatePtr st, net::ConnPtr c) {
  // The cipher wraps the connection before anything is read, so the key and the request behind it
  // both come from the decrypted stream.
  if (st->cipher) c = st->cipher->StreamConn(std::move(c));
  auto key = co_await wire::ReadKey(*c);
  if (!key) {
    (void)c->Close();
    co_return;
  }
  auto it = st->keys.find(*key);
  // An unknown key gets no answer, just a close, the same as a key that could not be read.
  if (it == st->keys.end()) {
    (void)c->Close();
    co_return;
  }
  auto handled = HandleRequest(st, std::move(c), it->second, true);
  co_await std::move(handled);
}

}  // namespace

const structure::FieldTable<TrojanOption>& TrojanOption::Fields() {
  static const structure::FieldTable<TrojanOption> t{
      structure::F<&TrojanOption::Base>("BaseOption", {}, {.embedded = true}),
      structure::F<&TrojanOption::Users>("Users", {{"inbound", "users,omitempty"}}),
      structure::F<&TrojanOption::Carrier>("Carrier", {}, {.embedded = true}),
      structure::F<&TrojanOption::MuxOption>("MuxOption", {{"inbound", "mux-option,omitempty"}}),
      structure::F<&TrojanOption::SSOption>("SSOption", {{"inbound", "ss-option,omitempty"}}),
  };
  return t;
}

Result<constant::InboundListenerPtr> NewTrojan(const TrojanOption& option) {
  // BuildTrojanRecord turns the option into the record, and New starts the server from it.
  return base::NewServerKind<TrojanOption, config::TrojanServer>({"trojan", "Trojan"}, option, BuildTrojanRecord, trojan::New);
}

// Sets up handler, users, cipher and carrier before opening any listener, so a bad setting returns
// its error without an address having been bound by Listeners::Open.
Result<std::unique_ptr<constant::MultiAddrListener>> New(const config::TrojanServer& record, constant::Tunnel& tunnel,
                                                         inbound::Additions additions) {
  auto handler = stream::NewHandler(tunnel, constant::Type::TROJAN, std::move(additions), "DEFAULT-TROJAN", record.MuxOption);
  if (!handler) return Fail(handler.error());
  auto st = std::make_shared<TrojanState>();
  st->handler = std::move(*handler);
  // Keyed by the password's derived key, so users sharing a password collapse into one entry: with
  // a then b on the same password, connections are attributed to b.
  for (const auto& u : record.Users) st->keys[wire::Key(u.Password)] = u.Username;
  const auto& ss = record.TrojanSSOption;
  if (ss.Enabled) {
    if (ss.Password.empty()) return Fail(ErrEmptyPassword);
    // An empty method means AES-128-GCM; an empty password is an error, with no default.
    const std::string method = ss.Method.empty() ? "AES-128-GCM" : ss.Method;
    auto cipher = transport::shadowsocks::core::PickCipher(method, {}, ss.Password);
    if (!cipher) return Fail(cipher.error());
    st->cipher = std::move(*cipher);
  }
  auto setup = stream::Prepare(record.Carrier, &tunnel);
  if (!setup) return Fail(setup.error());
  // Set only when there is no Shadowsocks layer; with a cipher, Open receives an empty refuse.
  std::optional<Error> refuse;
  if (!st->cipher) refuse = ErrPlainTrojan;
  // From here the state is const. The connection callback holds a reference, which keeps it alive
  // after New returns.
  TrojanStatePtr shared = st;
  auto l = stream::Listeners::Open(
      record.Listen, std::move(*setup), [shared](net::ConnPtr c) { return HandleTrojanConn(shared, std::move(c)); },
      refuse);
  if (!l) return Fail(l.error());
  return std::unique_ptr<constant::MultiAddrListener>(new stream::RecordListener<config::TrojanServer>(record, std::move(*l)));
}

}  // namespace zentra::listener::trojan
