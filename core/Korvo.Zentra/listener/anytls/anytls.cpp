/*
 * Runs a TLS server whose clients prove themselves with a password digest and then open many
 * streams over one session. New checks the settings, binds each listen address and starts an
 * accept loop on it. Each connection then passes from the digest and filler check into a session,
 * which calls back for each new stream; the stream's destination is read, acknowledged and handed
 * to the tunnel handler. All of these share one reference-counted State, so running sessions keep
 * what they need after the Listener is closed or destroyed. NewAnyTLS wraps this for the
 * configured listeners list.
 */
#include "listener/anytls/anytls.h"

#include <openssl/sha.h>

#include <array>
#include <cstring>

#include "common/net/buffered_conn.h"
#include "common/structure/fields.h"
#include "component/tls/conn.h"
#include "listener/base/server.h"
#include "listener/bridge/bridge.h"
#include "listener/inbound/listener.h"
#include "log/log.h"
#include "transport/anytls/padding/padding.h"
#include "transport/anytls/session/session.h"
#include "transport/socks5/socks5.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::listener::anytls {
namespace structure = common::structure;
namespace net = common::net;
namespace padding = transport::anytls::padding;
namespace session = transport::anytls::session;

// The table is built once, at the first call. The base option is embedded, so its keys stand
// beside these and not in a nested block.
const structure::FieldTable<AnyTLSOption>& AnyTLSOption::Fields() {
  static const structure::FieldTable<AnyTLSOption> t{
      structure::F<&AnyTLSOption::Base>("BaseOption", {}, {.embedded = true}),
      structure::F<&AnyTLSOption::Users>("Users", {{"inbound", "users,omitempty"}}),
      structure::F<&AnyTLSOption::Certificate>("Certificate", {{"inbound", "certificate"}}),
      structure::F<&AnyTLSOption::PrivateKey>("PrivateKey", {{"inbound", "private-key"}}),
      structure::F<&AnyTLSOption::ClientAuthType>("ClientAuthType", {{"inbound", "client-auth-type,omitempty"}}),
      structure::F<&AnyTLSOption::ClientAuthCert>("ClientAuthCert", {{"inbound", "client-auth-cert,omitempty"}}),
      structure::F<&AnyTLSOption::EchKey>("EchKey", {{"inbound", "ech-key,omitempty"}}),
      structure::F<&AnyTLSOption::PaddingScheme>("PaddingScheme", {{"inbound", "padding-scheme,omitempty"}}),
  };
  return t;
}

// Fields without omitempty are written even when empty, so a server without ECH still shows
// "ech-key" as "".
const structure::FieldTable<AnyTLSServer>& AnyTLSServer::Fields() {
  static const structure::FieldTable<AnyTLSServer> t{
      structure::F<&AnyTLSServer::Enable>("Enable", {{"json", "enable"}}),
      structure::F<&AnyTLSServer::Listen>("Listen", {{"json", "listen"}}),
      structure::F<&AnyTLSServer::Users>("Users", {{"json", "users,omitempty"}}),
      structure::F<&AnyTLSServer::Certificate>("Certificate", {{"json", "certificate"}}),
      structure::F<&AnyTLSServer::PrivateKey>("PrivateKey", {{"json", "private-key"}}),
      structure::F<&AnyTLSServer::ClientAuthType>("ClientAuthType", {{"json", "client-auth-type,omitempty"}}),
      structure::F<&AnyTLSServer::ClientAuthCert>("ClientAuthCert", {{"json", "client-auth-cert,omitempty"}}),
      structure::F<&AnyTLSServer::EchKey>("EchKey", {{"json", "ech-key"}}),
      structure::F<&AnyTLSServer::PaddingScheme>("PaddingScheme", {{"json", "padding-scheme,omitempty"}}),
  };
  return t;
}

std::string AnyTLSServer::String() const { return structure::Encode(*this, "json").dump(); }

using Digest = std::array<std::uint8_t, 32>;

// Owned jointly by the Listener, the accept loops and the running connections and streams. New
// fills in the settings before the first accept loop starts and they stay unchanged afterwards, so
// connections read them without a lock.
struct Listener::State {
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> accepted{0};
  std::shared_ptr<const component::tls::Config> tls;
  std::map<Digest, std::string> users;
  padding::SlotPtr padding;
  bridge::ListenerHandlerPtr handler;
  std::vector<inbound::TcpListenerPtr> listeners;
};

namespace {

// The first read of a connection takes at most this much.
constexpr std::size_t kFirstRead = 16384;

// Gives the 32 raw bytes a client sends, not hex text, so that they can be compared with the wire
// directly.
Digest PasswordDigest(std::string_view password) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), d.data());
  return d;
}

Task<void> AnyTLSServeStream(std::shared_ptr<Listener::State> st, std::string user,
                             std::unique_ptr<session::StreamConn> s) {
  (void)s->SetReadDeadline(net::Clock::now() + inbound::HandshakeTimeout());
  // A client that opens a stream but sends no address runs into the read deadline set above and
  // loses the stream. The deadline is lifted afterwards, or it would cut off the relayed data.
  auto target = co_await transport::socks5::ReadAddr(*s);
  if (!target) {
    (void)s->Close();
    co_return;
  }
  (void)s->SetReadDeadline(net::kNoDeadline);
  // The acknowledgement goes out before the tunnel gets the stream, so it tells the client that
  // the address was read, not that the destination was reached.
  auto acked = co_await s->Get().HandshakeSuccess();
  if (!acked) {
    (void)s->Close();
    co_return;
  }
  inbound::Additions additions{inbound::WithInUser(user)};
  // The stream belongs to the handler from here on, which is why this path has no Close of its
  // own.
  auto handled = st->handler->HandleSocket(*target, std::move(s), std::move(additions));
  co_await std::move(handled);
}

// One connection: the preamble, then the session until it ends.
Task<void> AnyTLSHandleConn(std::shared_ptr<Listener::State> st, net::ConnPtr c) {
  ++st->accepted;
  // One timer covers the TLS handshake and the whole preamble, so a client that stalls between
  // pieces gains no extra time.
  inbound::StartHandshakeTimer(*c);
  std::vector<std::byte> buf(kFirstRead);
  std::size_t have = 0;
  // Reads on until `n` bytes are in (the preamble may come in pieces).
  auto fill = [&](std::size_t n) -> Task<bool> {
    // The buffer must grow before the read. The longest preamble is 34 + 65535 = 65569 bytes, well
    // above the first 16384.
    if (buf.size() < n) buf.resize(n);
    while (have < n) {
      // A read may bring in more than was asked for, so `have` can pass `n`; the surplus is kept
      // for the session.
      auto r = co_await c->Read(std::span(buf).subspan(have));
      if (!r) co_return false;
      have += *r;
    }
    co_return true;
  };
  // The digest is checked before the rest is awaited, so a wrong password is turned away without
  // waiting for the filler.
  auto got = co_await fill(32);
  if (!got) {
    (void)c->Close();
    co_return;
  }
  Digest d;
  std::memcpy(d.data(), buf.data(), 32);
  auto user = st->users.find(d);
  if (user == st->users.end()) {
    (void)c->Close();
    co_return;
  }
  got = co_await fill(34);
  if (!got) {
    (void)c->Close();
    co_return;
  }
  // The filler length is big-endian: the bytes 00 1e give 30, so the preamble is complete at 34 +
  // 30 = 64 bytes.
  const std::size_t filler = static_cast<std::size_t>(buf[32]) << 8 | static_cast<std::size_t>(buf[33]);
  got = co_await fill(34 + filler);
  if (!got) {
    (void)c->Close();
    co_return;
  }
  inbound::EndHandshakeTimer(*c);
  // Bytes after the filler already belong to the session's first frames.
  std::vector<std::byte> rest(buf.begin() + static_cast<std::ptrdiff_t>(34 + filler),
                              buf.begin() + static_cast<std::ptrdiff_t>(have));
  // This frame lives as long as the session, so the buffer is released now and not held until the
  // end.
  buf = {};
  net::ConnPtr conn = std::move(c);
  // The surplus bytes are replayed ahead of the socket; without this the session would start in
  // the middle of its frames.
  if (!rest.empty()) conn = std::make_unique<net::CachedConn>(std::move(conn), std::move(rest));
  const std::string name = user->second;
  // Runs for each stream the client opens. The captured state and user name are copied into the
  // stream's own task.
  session::NewStreamHandler on_stream = [st, name](std::unique_ptr<session::StreamConn> s) {
    return AnyTLSServeStream(st, name, std::move(s));
  };
  auto ex = co_await asio::this_coro::executor;
  auto sess = session::Session::NewServerSession(ex, std::move(conn), std::move(on_stream), st->padding);
  co_await sess->Run();
  (void)sess->Close();
}

void CloseAll(Listener::State& st) {
  // The flag is set first, which makes a later Close, including the one in the destructor, return
  // at once.
  st.closed = true;
  for (auto& l : st.listeners) l->Close();
}

// Copies the item's settings as they are; the listen text comes from the base, which has already
// combined host and ports.
Result<AnyTLSServer> BuildRecord(const AnyTLSOption& o, const base::Base& b) {
  AnyTLSServer r;
  r.Enable = true;
  r.Listen = b.RawAddress();
  r.Users = o.Users;
  r.Certificate = o.Certificate;
  r.PrivateKey = o.PrivateKey;
  r.ClientAuthType = o.ClientAuthType;
  r.ClientAuthCert = o.ClientAuthCert;
  r.EchKey = o.EchKey;
  r.PaddingScheme = o.PaddingScheme;
  return r;
}

}  // namespace

Listener::~Listener() { (void)Close(); }

std::vector<net::Addr> Listener::AddrList() const {
  // One address for each bound socket, in the order of the listen text.
  std::vector<net::Addr> out;
  for (const auto& l : state_->listeners) out.push_back(l->Addr());
  return out;
}

Result<void> Listener::Close() {
  if (!state_ || state_->closed) return {};
  CloseAll(*state_);
  return {};
}

std::size_t Listener::Accepted() const { return state_->accepted; }

Result<std::unique_ptr<Listener>> New(constant::Tunnel& tunnel, inbound::Additions additions,
                                      const AnyTLSServer& record) {
  // The defaults apply just when the caller passes no additions at all; they are not merged into a
  // partial list.
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-ANYTLS"), inbound::WithSpecialRules("")};
  auto st = std::make_shared<Listener::State>();
  inbound::AuthServer tls_settings;
  tls_settings.Certificate = record.Certificate;
  tls_settings.PrivateKey = record.PrivateKey;
  tls_settings.ClientAuthType = record.ClientAuthType;
  tls_settings.ClientAuthCert = record.ClientAuthCert;
  tls_settings.EchKey = record.EchKey;
  auto tls = inbound::ServerTLSConfig(tls_settings);
  // An error here means unusable settings. Settings without a certificate can instead succeed with
  // an empty result, which the loop below turns down.
  if (!tls) return Fail(tls.error());
  st->tls = *tls;
  // Users are found by digest alone, so if two share a password, the later name in map order takes
  // its place.
  for (const auto& [name, password] : record.Users) st->users[PasswordDigest(password)] = name;
  st->padding = std::make_shared<padding::Slot>();
  // The slot belongs to this server, so a scheme set here leaves other listeners alone. A bad
  // scheme fails before a socket is opened.
  if (!record.PaddingScheme.empty()) {
    if (!padding::UpdatePaddingScheme(record.PaddingScheme, *st->padding))
      return Fail(Error("incorrect padding scheme format"));
  }
  bridge::ListenerConfig hc;
  hc.Tunnel = &tunnel;
  hc.Type = constant::Type::ANYTLS;
  hc.Additions = additions;
  auto handler = bridge::ListenerHandler::New(std::move(hc));
  if (!handler) return Fail(handler.error());
  st->handler = std::move(*handler);
  auto out = std::unique_ptr<Listener>(new Listener());
  out->config_ = record;
  out->state_ = st;
  std::size_t start = 0;
  const std::string& list = record.Listen;
  for (;;) {
    const auto comma = list.find(',', start);
    const std::string addr = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto l = inbound::ListenContext("tcp", addr);
    if (!l) {
      // Sockets bound in earlier rounds already have accept loops, so a failure has to close them
      // all; the server starts on all addresses or on none.
      CloseAll(*st);
      return Fail(l.error());
    }
    st->listeners.push_back(*l);
    if (!st->tls) {
      CloseAll(*st);
      return Fail(Error("disallow using AnyTLS without certificates config"));
    }
    // The loop captures the state and not the Listener, so accepting does not depend on the
    // Listener's lifetime.
    inbound::StartAcceptLoop(*l, [st](net::ConnPtr c) -> Task<void> {
      // The handshake runs at the first read of the preamble.
      net::ConnPtr conn = component::tls::Server(std::move(c), *st->tls);
      return AnyTLSHandleConn(st, std::move(conn));
    });
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Creating the item starts nothing. New runs when the item is told to listen, so a bad scheme or a
// missing certificate is reported there.
Result<constant::InboundListenerPtr> NewAnyTLS(const AnyTLSOption& option) {
  return base::NewServerKind<AnyTLSOption, AnyTLSServer>(
      {"anytls", "AnyTLS"}, option, BuildRecord,
      [](AnyTLSServer record, constant::Tunnel& tunnel, inbound::Additions additions) -> Result<base::ServerPtr> {
        auto l = New(tunnel, std::move(additions), record);
        if (!l) return Fail(l.error());
        return base::ServerPtr(std::move(*l));
      });
}

}  // namespace zentra::listener::anytls
