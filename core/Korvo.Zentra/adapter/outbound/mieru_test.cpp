// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/mieru.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "adapter/outbound/v2ray_testing.h"
#include "common/structure/structure.h"
#include "common/value/value.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/socks5/socks5.h"

namespace zentra::adapter::outbound {
namespace {

namespace net = common::net;
namespace sstest = transport::shadowsocks::sstest;
namespace mr = transport::mieru;
using sstest::Bytes;

Result<std::shared_ptr<Mieru>> MieruFromYAML(const std::string& yaml) {
  auto v = common::value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  MieruOption o;
  if (auto r = common::structure::ProxyDecoder().Decode(*v->Get<common::value::Map>(), o); !r) return Fail(r.error());
  return NewMieru(o);
}

TEST(Mieru, EntryChecks) {
  struct Case {
    std::string yaml, err;
  };
  const std::string tail = ", username: u, password: p}";
  const Case cases[] = {
      {"{name: m, server: 1.2.3.4, port: '443', transport: TCP" + tail, ""},
      {"{name: '', server: 1.2.3.4, port: '443', transport: TCP" + tail,
       "failed to build mieru client config: failed to validate mieru option: name is empty"},
      {"{name: m, server: '', port: '443', transport: TCP" + tail,
       "failed to build mieru client config: failed to validate mieru option: server is empty"},
      {"{name: m, server: 1.2.3.4, transport: TCP" + tail,
       "failed to build mieru client config: failed to validate mieru option: port must be set"},
      {"{name: m, server: 1.2.3.4, port: '443', transport: tcp" + tail,
       "failed to build mieru client config: failed to validate mieru option: transport must be TCP"},
      {"{name: m, server: 1.2.3.4, port: '443', transport: TCP, username: '', password: p}",
       "failed to build mieru client config: failed to validate mieru option: username is empty"},
      {"{name: m, server: 1.2.3.4, port: '443', transport: TCP, username: u, password: ''}",
       "failed to build mieru client config: failed to validate mieru option: password is empty"},
      {"{name: m, server: 1.2.3.4, port: '443', transport: TCP, multiplexing: MULTIPLEXING_high" + tail,
       "failed to build mieru client config: failed to validate mieru option: invalid multiplexing level: "
       "MULTIPLEXING_high"},
      {"{name: m, server: 1.2.3.4, port: '443', transport: TCP, handshake-mode: FAST" + tail,
       "failed to build mieru client config: failed to validate mieru option: invalid handshake mode: FAST"},
      {"{name: m, server: 1.2.3.4, port: abc, transport: TCP" + tail,
       "failed to build mieru client config: invalid port value: abc"},
      {"{name: m, server: 1.2.3.4, port: ' 443', transport: TCP" + tail,
       "failed to get first port from port string \" 443\": invalid port format:  443"},
      {"{name: m, server: 1.2.3.4, port-range: '9000-8000,10000-10010', transport: TCP" + tail,
       "failed to get first port from port string \"9000-8000,10000-10010\": begin port is greater than end port: "
       "9000-8000"},
      {"{name: m, server: 1.2.3.4, port-range: '10000-10010,9000-8000', transport: TCP" + tail, ""},
  };
  for (const auto& c : cases) {
    auto a = MieruFromYAML(c.yaml);
    EXPECT_EQ(a ? "" : a.error().Text(), c.err) << c.yaml;
  }
  MieruOption o;
  o.Name = "m";
  o.Server = "::1";
  o.Port = "8000-9000,443";
  o.Transport = "TCP";
  o.UserName = "u";
  o.Password = "p";
  auto p = buildMieruClientConfig(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->server.ip_address, "::1");
  ASSERT_EQ(p->server.bindings.size(), 2u);
  EXPECT_EQ(p->server.bindings[0].port_range, "8000-9000");
  EXPECT_EQ(p->server.bindings[1].port, 443);
  EXPECT_FALSE(p->multiplexing);
  auto a = NewMieru(o);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Addr(), "[::1]:8000");
  o.PortRange = "10000-10010,9000-8000";
  o.Port.clear();
  auto q = buildMieruClientConfig(o);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->server.bindings.size(), 1u);
}

// The key against Python's hashlib (SHA-256 and PBKDF2-HMAC-SHA-256).
TEST(Mieru, KeyVector) {
  Bytes key = mr::DeriveKey("alice", "pw", 1700000000);
  std::string hex;
  for (auto b : key) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "d7e33a6945106fe3a82e314813a12e59017894471383ede8dd0bc54ea039139b");
  // Within the same rounded minute the key stays.
  EXPECT_EQ(mr::DeriveKey("alice", "pw", 1700000000 + 9), key);
}

// A mieru server for tests from the server's side of our notes: it finds
// the key among the neighbouring minutes, opens the session named by its
// first payload, and relays (streams, or framed datagrams).
class MieruServer {
 public:
  /// With `answer_after_data` the server answers an open request only once
  /// the session's first data has arrived.
  MieruServer(std::string user, std::string password, bool answer_after_data = false)
      : user_(std::move(user)),
        password_(std::move(password)),
        answer_after_data_(answer_after_data),
        listener_(*net::socket::TcpListener::Listen(io_.get_executor(), net::Addr{"tcp", "127.0.0.1", 0})) {
    asio::co_spawn(io_, Accept(this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  MieruServer(const MieruServer&) = delete;
  MieruServer& operator=(const MieruServer&) = delete;
  ~MieruServer() {
    asio::post(io_, [this] {
      listener_.Close();
      for (auto* c : open_) (void)c->Close();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    io_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return listener_.LocalAddr().port; }
  int Accepted() const { return accepted_.load(); }

 private:
  struct Side {
    Bytes key, rnonce, wnonce;
    bool sent_nonce = false;
  };
  static void Inc(Bytes& n) {
    for (std::size_t i = n.size(); i-- > 0;) {
      if (++n[i] != 0) break;
    }
  }
  static Task<Result<Bytes>> ReadN(net::Conn& c, std::size_t n) {
    Bytes b(n);
    if (n > 0) {
      auto r = co_await transport::socks5::ReadFull(c, b);
      if (!r) co_return Fail(r.error());
    }
    co_return b;
  }
  static Result<Bytes> Open(const Bytes& key, const Bytes& nonce, const Bytes& sealed) {
    auto a = transport::shadowsocks::shadowaead::AESGCMWithKey(key);
    Bytes out(sealed.size() - 16);
    if (auto r = (*a)->Open(out.data(), nonce, sealed); !r) return Fail(r.error());
    return out;
  }
  static Bytes Seal(const Bytes& key, const Bytes& nonce, const Bytes& plain) {
    auto a = transport::shadowsocks::shadowaead::AESGCMWithKey(key);
    Bytes out(plain.size() + 16);
    (void)(*a)->Seal(out.data(), nonce, plain);
    return out;
  }
  // One segment from the client: metadata and payload.
  static Task<Result<std::pair<Bytes, Bytes>>> ReadSegment(net::Conn& c, Side& s) {
    auto sealed = co_await ReadN(c, 48);
    if (!sealed) co_return Fail(sealed.error());
    auto md = Open(s.key, s.rnonce, *sealed);
    if (!md) co_return Fail(md.error());
    Inc(s.rnonce);
    const auto& m = *md;
    const bool data = m[0] >= 6;
    const std::size_t prefix = data ? m[21] : 0;
    const std::size_t len = data ? (std::size_t{m[22]} << 8 | m[23]) : (std::size_t{m[15]} << 8 | m[16]);
    const std::size_t suffix = data ? m[24] : m[17];
    (void)co_await ReadN(c, prefix);
    Bytes payload;
    if (len > 0) {
      auto sp = co_await ReadN(c, len + 16);
      if (!sp) co_return Fail(sp.error());
      auto p = Open(s.key, s.rnonce, *sp);
      if (!p) co_return Fail(p.error());
      Inc(s.rnonce);
      payload = std::move(*p);
    }
    (void)co_await ReadN(c, suffix);
    co_return std::pair{std::move(*md), std::move(payload)};
  }
  static Bytes Segment(Side& s, std::uint8_t type, const Bytes& payload) {
    Bytes out;
    if (!s.sent_nonce) {
      out = s.wnonce;
      s.sent_nonce = true;
    }
    Bytes md(32, 0);
    md[0] = type;
    const std::size_t prefix = 3, suffix = 5;
    if (type >= 6) {
      md[21] = prefix;
      md[22] = static_cast<std::uint8_t>(payload.size() >> 8);
      md[23] = static_cast<std::uint8_t>(payload.size());
      md[24] = suffix;
    } else {
      md[15] = static_cast<std::uint8_t>(payload.size() >> 8);
      md[16] = static_cast<std::uint8_t>(payload.size());
      md[17] = suffix;
    }
    auto sm = Seal(s.key, s.wnonce, md);
    Inc(s.wnonce);
    out.insert(out.end(), sm.begin(), sm.end());
    if (type >= 6) out.insert(out.end(), prefix, 0x61);
    if (!payload.empty()) {
      auto sp = Seal(s.key, s.wnonce, payload);
      Inc(s.wnonce);
      out.insert(out.end(), sp.begin(), sp.end());
    }
    out.insert(out.end(), suffix, 0x62);
    return out;
  }
  static Task<void> Accept(MieruServer* self) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto c = co_await self->listener_.Accept();
      if (!c) co_return;
      ++self->accepted_;
      asio::co_spawn(ex, Serve(self, std::move(*c)), asio::detached);
    }
  }
  static Task<void> Serve(MieruServer* self, net::ConnPtr c) {
    self->open_.push_back(c.get());
    co_await ServeOne(self, *c);
    std::erase(self->open_, c.get());
  }
  static Task<void> ServeOne(MieruServer* self, net::Conn& c) {
    auto ex = co_await asio::this_coro::executor;
    Side s;
    auto nonce = co_await ReadN(c, 12);
    auto sealed = co_await ReadN(c, 48);
    if (!nonce || !sealed) co_return;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::optional<Bytes> md;
    for (int d : {0, -60, 60, -120, 120}) {
      auto key = mr::DeriveKey(self->user_, self->password_, now + d);
      if (auto m = Open(key, *nonce, *sealed)) {
        s.key = key;
        md = std::move(*m);
        break;
      }
    }
    if (!md || (*md)[0] != 2) co_return;
    s.rnonce = *nonce;
    Inc(s.rnonce);
    const std::size_t len = std::size_t{(*md)[15]} << 8 | (*md)[16];
    auto sp = co_await ReadN(c, len + 16);
    if (!sp) co_return;
    auto req = Open(s.key, s.rnonce, *sp);
    if (!req) co_return;
    Inc(s.rnonce);
    (void)co_await ReadN(c, (*md)[17]);
    s.wnonce = Bytes(12, 0x07);
    // The request: 5, command, 0, then a SOCKS address.
    if (req->size() < 4 || (*req)[0] != 5) co_return;
    const std::uint8_t cmd = (*req)[1];
    auto target = transport::socks5::UDPAddr(std::span(*req).subspan(3));
    if (!target) co_return;
    Bytes early;
    if (self->answer_after_data_) {
      auto first = co_await ReadSegment(c, s);
      if (!first || first->first[0] != 6) co_return;
      early = std::move(first->second);
    }
    auto ok = Segment(s, 3, {});
    if (!co_await c.Write(std::as_bytes(std::span(ok)))) co_return;
    if (cmd == 3) {
      co_await ServeUdp(c, s, std::move(early));
      co_return;
    }
    const net::Addr to{"tcp", target->host, target->port};
    auto up = co_await net::socket::TcpConn::Dial(to);
    if (!up) co_return;
    auto* u = up->get();
    if (!early.empty() && !co_await u->Write(std::as_bytes(std::span(early)))) co_return;
    asio::co_spawn(
        ex,
        [](net::socket::TcpConn* from, net::Conn* to, Side* side) -> Task<void> {
          std::vector<std::byte> buf(16384);
          for (;;) {
            auto n = co_await from->Read(buf);
            if (!n) break;
            Bytes p(reinterpret_cast<std::uint8_t*>(buf.data()), reinterpret_cast<std::uint8_t*>(buf.data()) + *n);
            auto seg = Segment(*side, 7, p);
            if (!co_await to->Write(std::as_bytes(std::span(seg)))) break;
          }
          (void)to->Close();
        }(u, &c, &s),
        asio::detached);
    for (;;) {
      auto seg = co_await ReadSegment(c, s);
      if (!seg || seg->first[0] != 6) break;
      if (!co_await u->Write(std::as_bytes(std::span(seg->second)))) break;
    }
    (void)u->Close();
    asio::steady_timer t(ex, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
  static Task<void> ServeUdp(net::Conn& c, Side& s, Bytes in) {
    auto ex = co_await asio::this_coro::executor;
    for (bool first = true;; first = false) {
      if (!first || in.empty()) {
        auto seg = co_await ReadSegment(c, s);
        if (!seg || seg->first[0] != 6) co_return;
        in.insert(in.end(), seg->second.begin(), seg->second.end());
      }
      while (in.size() >= 3) {
        const std::size_t n = std::size_t{in[1]} << 8 | in[2];
        if (in.size() < n + 4) break;
        const Bytes dgram(in.begin() + 3, in.begin() + 3 + static_cast<std::ptrdiff_t>(n));
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n + 4));
        auto d = transport::socks5::DecodeUDPPacket(dgram);
        if (!d) continue;
        auto to = transport::socks5::UDPAddr(d->first);
        if (!to) continue;
        auto sock = net::socket::UdpConn::Listen(ex, net::Addr{"udp", "127.0.0.1", 0});
        if (!sock) continue;
        (void)co_await (*sock)->WriteTo(std::as_bytes(d->second), *to);
        (void)(*sock)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
        std::vector<std::byte> back(16384);
        auto r = co_await (*sock)->ReadFrom(back);
        (void)(*sock)->Close();
        if (!r) continue;
        auto reply = transport::socks5::EncodeUDPPacket(
            d->first, std::span(reinterpret_cast<const std::uint8_t*>(back.data()), r->size));
        if (!reply) continue;
        Bytes frame{0, static_cast<std::uint8_t>(reply->size() >> 8), static_cast<std::uint8_t>(reply->size())};
        frame.insert(frame.end(), reply->begin(), reply->end());
        frame.push_back(0xFF);
        auto out = Segment(s, 7, frame);
        if (!co_await c.Write(std::as_bytes(std::span(out)))) co_return;
      }
    }
  }

  std::string user_, password_;
  bool answer_after_data_;
  asio::io_context io_;
  net::socket::TcpListener listener_;
  std::vector<net::Conn*> open_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

MieruOption MieruOptionFor(std::uint16_t port) {
  MieruOption o;
  o.Name = "mieru1";
  o.Server = "127.0.0.1";
  o.Port = std::to_string(port);
  o.Transport = "TCP";
  o.UserName = "alice";
  o.Password = "secret";
  o.UDP = true;
  return o;
}

TEST(Mieru, StreamsAndDatagramsThroughTestServer) {
  MieruServer server("alice", "secret");
  auto a = NewMieru(MieruOptionFor(server.Port()));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_FALSE((*a)->RunningForTest());
  const Bytes payload = sstest::Payload(120000, 7);
  std::string err;
  EXPECT_TRUE(v2test::EchoThrough(**a, payload, &err) == payload) << err;
  EXPECT_TRUE((*a)->RunningForTest());
  const std::vector<Bytes> several{sstest::Payload(100, 1), sstest::Payload(40000, 2)};
  const auto each = v2test::EchoEachThrough(**a, several);
  for (std::size_t i = 0; i < several.size(); ++i) EXPECT_TRUE(each[i] == several[i]) << i;
  const std::vector<Bytes> sent{sstest::Payload(1, 1), sstest::Payload(1200, 2)};
  const auto back = v2test::DatagramsThrough(**a, sent);
  ASSERT_EQ(back.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(back[i] == sent[i]) << i;
  // After Close the next request starts the client again.
  EXPECT_TRUE((*a)->Close());
  EXPECT_FALSE((*a)->RunningForTest());
  EXPECT_TRUE(v2test::EchoThrough(**a, payload) == payload);
  // A wrong password finds no key on the server, which drops the stream.
  auto wrong = MieruOptionFor(server.Port());
  wrong.Password = "nope";
  auto b = NewMieru(wrong);
  v2test::EchoThrough(**b, payload, &err);
  EXPECT_TRUE(err.starts_with("dial to 127.0.0.1:")) << err;
}

// HANDSHAKE_NO_WAIT sends the first data with the open request: a server
// that answers only after the first data still carries streams and
// datagrams. The standard mode waits for the answer before its data.
TEST(Mieru, NoWaitHandshakeSendsDataBeforeTheAnswer) {
  MieruServer server("alice", "secret", true);
  auto o = MieruOptionFor(server.Port());
  o.HandshakeMode = "HANDSHAKE_NO_WAIT";
  auto a = NewMieru(o);
  ASSERT_TRUE(a) << a.error().Text();
  const Bytes payload = sstest::Payload(50000, 3);
  std::string err;
  EXPECT_TRUE(v2test::EchoThrough(**a, payload, &err) == payload) << err;
  const std::vector<Bytes> sent{sstest::Payload(1, 1), sstest::Payload(1200, 2)};
  const auto back = v2test::DatagramsThrough(**a, sent);
  ASSERT_EQ(back.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(back[i] == sent[i]) << i;

  // The standard mode against an ordinary server: the answer comes first.
  MieruServer plain("alice", "secret");
  auto std_opts = MieruOptionFor(plain.Port());
  std_opts.HandshakeMode = "HANDSHAKE_STANDARD";
  auto b = NewMieru(std_opts);
  ASSERT_TRUE(b);
  EXPECT_TRUE(v2test::EchoThrough(**b, payload, &err) == payload) << err;
}

}  // namespace
}  // namespace zentra::adapter::outbound
