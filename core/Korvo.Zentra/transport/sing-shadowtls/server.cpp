/*
 * Runs the server side of a connection that opens as a real TLS handshake with another site. A
 * service's settings are checked once when it is made; each connection then goes to the handler of
 * the configured version, which dials the handshake server and relays TLS records. A detached
 * coroutine carries server records to the client while the handler carries client records the
 * other way, and both use a relay state on the handler's frame. Once that coroutine is started,
 * the handler must wait for its release before returning. The outcome is a data stream, an empty
 * result after plain relaying, or an error.
 */
#include <deque>

#include <fmt/format.h>

#include "common/coro/semaphore.h"
#include "common/net/relay.h"
#include "common/netip/addr.h"
#include "component/tls/hello.h"
#include "transport/sing-shadowtls/conns.h"
#include "transport/sing-shadowtls/shadowtls.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::sing_shadowtls {

namespace {

constexpr int kV2RecordsExamined = 3;
constexpr std::size_t kV2Snapshots = 16;

std::span<const std::byte> ServerBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Relays for good: what was read ahead goes first.
Task<Result<Accepted>> RelayForGood(net::Conn& client, net::Conn& hs, std::string client_ahead, std::string hs_ahead) {
  if (!client_ahead.empty()) (void)co_await hs.Write(ServerBytes(client_ahead));
  if (!hs_ahead.empty()) (void)co_await client.Write(ServerBytes(hs_ahead));
  co_await net::Relay(client, hs);
  // An empty `conn` tells the caller that relaying used up the connection and there is no stream
  // to serve.
  co_return Accepted{};
}

bool ValidHost(std::string_view address) {
  const auto colon = address.rfind(':');
  // The last colon splits off the port: "example.com:443" gives "example.com", while ":443" gives
  // an empty host and is refused.
  const std::string host(address.substr(0, colon == std::string_view::npos ? address.size() : colon));
  if (host.empty()) return false;
  if (common::netip::ParseAddr(host)) return true;
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '[' || c == ']' || c == ':'))
      return false;
  return true;
}

// The two relay loops of versions 2 and 3 share one shape: records from the
// handshake server go to the client (each seen by `on_server_record`, which
// may rewrite it) until the client side decides to switch.
struct Relaying {
  net::Conn& client;
  net::Conn& hs;
  RecordReader server_reader;
  // Set by the handler before it closes `hs`, so that the server loop ends without closing the
  // client that is about to be handed over.
  bool switched = false;
  // Released once, as the server loop's last use of this object. The handler acquires it before
  // its own frame, which holds the object, goes away.
  common::coro::Semaphore done{0};

  Relaying(net::Conn& c, net::Conn& h) : client(c), hs(h), server_reader(h) {}
};

Task<void> ServerToClient(Relaying& r, std::function<void(RawRecord&)> on_server_record) {
  for (;;) {
    auto rec = co_await r.server_reader.Next();
    // A record that arrives after the switch is dropped, because the client's stream now carries
    // data frames instead of the handshake.
    if (!rec || r.switched) break;
    // Runs before the write, so version 2 has stored the tag over this record by the time the
    // client can answer it.
    on_server_record(*rec);
    if (!co_await r.client.Write(ServerBytes(rec->raw))) break;
  }
  // The handshake server went away before a switch: the client goes too.
  if (!r.switched) (void)r.client.Close();
  r.done.Release();
}

std::string ServerName(std::string_view hello_payload) {
  auto parsed = component::tls::core::ParseClientHello(hello_payload);
  return parsed ? parsed->server_name : std::string();
}

}  // namespace

Result<std::shared_ptr<Service>> NewService(ServiceConfig config) {
  if (config.version == 3 && config.users.empty()) return Fail(Error("missing users"));
  if (config.version < 1 || config.version > 3)
    return Fail(Error(fmt::format("unknown protocol version: {}", config.version)));
  // Version 3 may go without a default address when wildcard names are on, since the client's
  // server name can then supply the address.
  if (!ValidHost(config.handshake.address) && (config.version != 3 || config.wildcard_sni == WildcardSNI::kOff))
    return Fail(Error("missing default handshake information"));
  // Version 1 dials before it reads anything from the client, so it has no server name to look up.
  if (config.version == 1) config.handshake_for_server_name.clear();
  return std::make_shared<Service>(std::move(config));
}

Task<Result<net::ConnPtr>> Service::DialHandshake(const context::Context& ctx, const std::string& server_name,
                                                  bool authed) const {
  const HandshakeServer* via = &config_.handshake;
  std::string address = config_.handshake.address;
  // Under kAuthed the client's name is followed only once its hello has matched a user.
  const bool wildcard = config_.version == 3 && !server_name.empty() &&
                        (config_.wildcard_sni == WildcardSNI::kAll || (authed && config_.wildcard_sni == WildcardSNI::kAuthed));
  // An entry for the exact name wins over the wildcard. Under kAll with no entry, "example.com" is
  // dialed as "example.com:443"; `via` stays on the default server, so that server's dialer still
  // applies.
  if (auto it = config_.handshake_for_server_name.find(server_name); it != config_.handshake_for_server_name.end()) {
    via = &it->second;
    address = via->address;
  } else if (wildcard) {
    address = server_name + ":443";
  }
  const HandshakeDialer& dial = via->dialer ? via->dialer : config_.dialer;
  co_return co_await dial(ctx, std::move(address));
}

Task<Result<Accepted>> Service::Handle(const context::Context& ctx, net::ConnPtr conn) const {
  Result<Accepted> r = Fail(Error(""));
  if (config_.version == 1)
    r = co_await HandleV1(ctx, std::move(conn));
  else if (config_.version == 2)
    r = co_await HandleV2(ctx, std::move(conn));
  else
    r = co_await HandleV3(ctx, std::move(conn));
  co_return r;
}

// Version 1: relay until each direction sent its change_cipher_spec and the
// handshake record after it (the encrypted Finished); then raw bytes.
Task<Result<Accepted>> Service::HandleV1(const context::Context& ctx, net::ConnPtr conn) const {
  auto hs = co_await DialHandshake(ctx, "", false);
  if (!hs) co_return Fail(hs.error());
  Relaying relay(*conn, **hs);
  RecordReader client_reader(*conn);
  bool server_done = false;
  // The flags belong to one direction each. For the record types 0x16, 0x16, 0x14, 0x16 the third
  // sets `ccs` and the fourth sets `done`; the earlier handshake records do not count because
  // `ccs` is still false.
  auto watch = [](bool& ccs, bool& done, const RawRecord& rec) {
    if (rec.type == 0x14) ccs = true;
    else if (rec.type == 0x16 && ccs) done = true;
  };
  const auto ex = co_await asio::this_coro::executor;
  bool server_ccs = false;
  // The lambda captures nothing and takes its state as parameters. Parameters live in the
  // coroutine's frame, while captures would live in the closure, which is gone after this
  // statement although the coroutine runs on.
  asio::co_spawn(
      ex,
      [](Relaying& r, bool& ccs, bool& done, decltype(watch) w) -> Task<void> {
        for (;;) {
          auto rec = co_await r.server_reader.Next();
          if (!rec) {
            (void)r.client.Close();
            break;
          }
          w(ccs, done, *rec);
          if (!co_await r.client.Write(ServerBytes(rec->raw))) break;
          // Checked after the write, so that the last handshake record still reaches the client.
          if (done) break;
        }
        r.done.Release();
      }(relay, server_ccs, server_done, watch),
      asio::detached);
  bool client_ccs = false, client_done = false;
  while (!client_done) {
    auto rec = co_await client_reader.Next();
    if (!rec) {
      (void)(*hs)->Close();
      // Closing `hs` ends the server loop's pending read, and the loop then releases `done`.
      co_await relay.done.Acquire();
      co_return Fail(rec.error());
    }
    watch(client_ccs, client_done, *rec);
    if (!co_await (*hs)->Write(ServerBytes(rec->raw))) break;
  }
  co_await relay.done.Acquire();
  (void)(*hs)->Close();
  if (!client_done || !server_done) co_return Fail(Error("shadowtls: handshake did not finish"));
  // The client may send data right behind its Finished, so bytes the reader has already taken from
  // the socket go along to the new stream.
  co_return Accepted{std::make_unique<RawConn>(std::move(conn), client_reader.TakeBuffered()), ""};
}

// Version 2: the client's first data records are checked for the tag over
// every byte relayed to it, at each record boundary.
Task<Result<Accepted>> Service::HandleV2(const context::Context& ctx, net::ConnPtr conn) const {
  RecordReader client_reader(*conn);
  auto first = co_await client_reader.Next();
  if (!first) co_return Fail(first.error());
  // Anything but a handshake record gives an empty name, and the lookup runs with that.
  const std::string name = first->type == 0x16 ? ServerName(first->Payload()) : std::string();
  auto hs = co_await DialHandshake(ctx, name, false);
  if (!hs) co_return Fail(hs.error());
  if (!co_await (*hs)->Write(ServerBytes(first->raw))) co_return Fail(Error("shadowtls: handshake server closed"));

  Relaying relay(*conn, **hs);
  RunningHmac all(config_.password);
  // The client tags what it had received when it sent its first data, but more server records may
  // have been relayed by then. One snapshot per record, 16 at most, lets an older tag still match.
  std::deque<std::string> tags;
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex,
                 ServerToClient(relay,
                                [&](RawRecord& rec) {
                                  all.Update(rec.raw);
                                  tags.push_back(all.Tag(kV2TagSize));
                                  if (tags.size() > kV2Snapshots) tags.pop_front();
                                }),
                 asio::detached);
  int examined = 0;
  for (;;) {
    auto rec = co_await client_reader.Next();
    if (!rec) {
      (void)(*hs)->Close();
      co_await relay.done.Acquire();
      co_return Fail(rec.error());
    }
    // Under TLS 1.3 the client's encrypted Finished also has type 0x17 and uses up one of the 3
    // tries. It is relayed as a miss, and the next record can still switch. After 3 misses
    // everything is relayed unexamined.
    if (rec->type == 0x17 && examined < kV2RecordsExamined) {
      ++examined;
      const auto payload = rec->Payload();
      const bool match = payload.size() >= kV2TagSize &&
                         std::find(tags.begin(), tags.end(), std::string(payload.substr(0, kV2TagSize))) != tags.end();
      if (match) {
        relay.switched = true;
        (void)(*hs)->Close();
        co_await relay.done.Acquire();
        // `payload` is a view into `rec`, which is still alive here; what follows its 8-byte tag
        // becomes the first data of the stream.
        co_return Accepted{std::make_unique<FramedConn>(std::move(conn), client_reader.TakeBuffered(), std::nullopt, "",
                                                        std::string(payload.substr(kV2TagSize))),
                           ""};
      }
    }
    // When the handshake server takes no more data, the client is closed too, and the result
    // counts as a connection relayed to its end.
    if (!co_await (*hs)->Write(ServerBytes(rec->raw))) {
      (void)conn->Close();
      co_await relay.done.Acquire();
      co_return Accepted{};
    }
  }
}

// Version 3: the hello's session ID names the user; the handshake server's
// encrypted records are tagged for the client; the client's first valid
// data frame switches.
Task<Result<Accepted>> Service::HandleV3(const context::Context& ctx, net::ConnPtr conn) const {
  RecordReader client_reader(*conn);
  auto first = co_await client_reader.Next();
  if (!first) co_return Fail(first.error());
  const User* user = nullptr;
  std::string name;
  if (first->type == 0x16) {
    name = ServerName(first->Payload());
    // The search stops at the first password that fits, so of two users who share a password the
    // earlier one is reported.
    for (const auto& u : config_.users)
      if (HelloAuthentic(u.password, first->Payload())) {
        user = &u;
        break;
      }
  }
  auto hs = co_await DialHandshake(ctx, name, user != nullptr);
  if (!hs) co_return Fail(hs.error());
  if (!co_await (*hs)->Write(ServerBytes(first->raw))) co_return Fail(Error("shadowtls: handshake server closed"));
  if (user == nullptr) co_return co_await RelayForGood(*conn, **hs, client_reader.TakeBuffered(), "");

  RecordReader server_reader(**hs);
  auto sh = co_await server_reader.Next();
  if (!sh) co_return Fail(sh.error());
  const std::string sr = sh->type == 0x16 ? ServerRandomOf(sh->Payload()) : std::string();
  if (!co_await conn->Write(ServerBytes(sh->raw))) co_return Fail(Error("shadowtls: client closed"));
  // Without a random there is nothing to seed the MACs with. In strict mode a server that did not
  // choose TLS 1.3 also leads to plain relaying, even for a known user.
  if (sr.empty() || (config_.strict_mode && !ServerHelloIsTls13(sh->Payload())))
    co_return co_await RelayForGood(*conn, **hs, client_reader.TakeBuffered(), server_reader.TakeBuffered());

  const std::string& pw = user->password;
  Relaying relay(*conn, **hs);
  // The first reader may hold bytes that followed the server hello; a new reader on `hs` alone
  // would lose them.
  relay.server_reader = RecordReader(**hs, server_reader.TakeBuffered());
  RunningHmac hmac_sr(pw);
  hmac_sr.Update(sr);
  const std::string key = XorKey(pw, sr);
  RunningHmac hmac_c(pw);
  hmac_c.Update(sr + "C");
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex,
                 ServerToClient(relay,
                                [&](RawRecord& rec) {
                                  // Records of other types pass unchanged. `hmac_sr` runs on
                                  // across fragments, so each tag also covers the earlier ones,
                                  // while the XOR key starts from its first byte in each record. A
                                  // 40-byte fragment goes out as 44 bytes, tag first.
                                  if (rec.type != 0x17) return;
                                  std::string fragment(rec.Payload());
                                  XorInPlace(fragment, key);
                                  hmac_sr.Update(fragment);
                                  rec.raw = AppDataRecord(hmac_sr.Tag(kTagSize) + fragment);
                                }),
                 asio::detached);
  for (;;) {
    auto rec = co_await client_reader.Next();
    if (!rec) {
      (void)(*hs)->Close();
      co_await relay.done.Acquire();
      co_return Fail(rec.error());
    }
    std::string data;
    // A failed check leaves `hmac_c` as it was, so the client's own TLS records can pass to the
    // handshake server before the first data frame without upsetting it.
    if (rec->type == 0x17 && OpenFrame(hmac_c, rec->Payload(), data)) {
      relay.switched = true;
      (void)(*hs)->Close();
      co_await relay.done.Acquire();
      // The sending MAC starts fresh from the random and "S", but `hmac_c` is handed on already
      // fed with the first frame and its tag, because the next frame's tag builds on them.
      RunningHmac hmac_s(pw);
      hmac_s.Update(sr + "S");
      FramedConn::V3Macs macs{std::move(hmac_s), std::move(hmac_c), std::nullopt};
      co_return Accepted{std::make_unique<FramedConn>(std::move(conn), client_reader.TakeBuffered(), std::move(macs), "",
                                                      std::move(data)),
                         user->name};
    }
    if (!co_await (*hs)->Write(ServerBytes(rec->raw))) {
      (void)conn->Close();
      co_await relay.done.Acquire();
      co_return Accepted{};
    }
  }
}

}  // namespace zentra::transport::sing_shadowtls
