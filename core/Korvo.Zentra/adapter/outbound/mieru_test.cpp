// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/mieru.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "adapter/outbound/v2ray_testing.h"
#include "common/coro/semaphore.h"
#include "common/structure/structure.h"
#include "common/value/value.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/socks5/socks5.h"
#include "testing/read.h"
#include "testing/wait_until.h"

namespace zentra::adapter::outbound {
namespace {

namespace net = common::net;
namespace sstest = transport::shadowsocks::sstest;
namespace mr = transport::mieru;
using sstest::Bytes;
using ::zentra::testing::ReadExactly;

// Takes the same road as a configured entry: YAML text to value, value to option through the proxy
// decoder, option to adapter. A failure at any of the three steps comes back as the error of the
// result, so a test compares one text whatever step refused the entry. The text has to hold a
// mapping at the top level, since the result of Get is dereferenced without a test.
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
  // Closes the flow mapping, so a case that appends it must leave its brace open. The cases with
  // an empty username or password spell out their own ending instead.
  const std::string tail = ", username: u, password: p}";
  // The start of the expected text tells which step refuses the entry. Port ' 443' gets past
  // building the profile and fails only when the first port is taken from the string. In the two
  // range cases the order matters: a reversed range in first place is an error, while the same
  // range in second place is accepted.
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
    // An empty expected text stands for success; the YAML is printed on a mismatch because the
    // cases have no names.
    EXPECT_EQ(a ? "" : a.error().Text(), c.err) << c.yaml;
  }
  MieruOption o;
  o.Name = "m";
  o.Server = "::1";
  o.Port = "8000-9000,443";
  o.Transport = "TCP";
  o.UserName = "u";
  o.Password = "p";
  // The list "8000-9000,443" mixes a range and a single port and must give two bindings in the
  // order written, the range kept as text and the single port as a number.
  auto p = buildMieruClientConfig(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->server.ip_address, "::1");
  ASSERT_EQ(p->server.bindings.size(), 2u);
  EXPECT_EQ(p->server.bindings[0].port_range, "8000-9000");
  EXPECT_EQ(p->server.bindings[1].port, 443);
  EXPECT_FALSE(p->multiplexing);
  auto a = NewMieru(o);
  ASSERT_TRUE(a);
  // The adapter's address takes the first port of the list, here the start of the range, and puts
  // the IPv6 server in brackets.
  EXPECT_EQ((*a)->Addr(), "[::1]:8000");
  o.PortRange = "10000-10010,9000-8000";
  o.Port.clear();
  auto q = buildMieruClientConfig(o);
  ASSERT_TRUE(q);
  // Two ranges go in and one binding comes out: the reversed range is left out without an error,
  // which matches the accepted last case of the table above.
  EXPECT_EQ(q->server.bindings.size(), 1u);
}

// The key against Python's hashlib (SHA-256 and PBKDF2-HMAC-SHA-256).
TEST(Mieru, KeyVector) {
  // The time is part of the key. 1700000000 lies 20 seconds past a full minute, so 9 seconds more
  // makes 29, still under the half minute where rounding would move to the next one.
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
    // The accept task is queued before the thread starts, so run() finds work and does not return
    // at once. The listener is already bound by then, which lets a test ask for the port as soon
    // as the constructor returns.
    asio::co_spawn(io_, Accept(this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  MieruServer(const MieruServer&) = delete;
  MieruServer& operator=(const MieruServer&) = delete;
  ~MieruServer() {
    // The listener and the list of open connections belong to the loop's thread, so the closing is
    // posted there instead of being done from the test's thread.
    asio::post(io_, [this] {
      listener_.Close();
      for (auto* c : open_) (void)c->Close();
    });
    // Its tasks end with the closes: the loop runs dry. What still runs
    // after a short while is dropped.
    (void)zentra::testing::WaitUntil([this] { return io_.stopped(); }, std::chrono::milliseconds(50));
    io_.stop();
    // The join has to come before the members go: the thread still uses io_, and destroying a
    // joinable std::thread ends the process.
    thread_.join();
  }
  // The listener binds port 0, so the system picks a free port and tests learn it here.
  std::uint16_t Port() const { return listener_.LocalAddr().port; }
  int Accepted() const { return accepted_.load(); }

 private:
  // The cipher state of one connection. Both directions use the same key but count their own
  // nonce, and sent_nonce records whether the server's starting nonce has already gone out in
  // front of its first segment.
  struct Side {
    Bytes key, rnonce, wnonce;
    bool sent_nonce = false;
  };
  // Counts the nonce up as one big-endian number: the last byte first, with a carry to the left.
  // 00 FF becomes 01 00, and a nonce of FF bytes alone wraps to zero.
  static void Inc(Bytes& n) {
    for (std::size_t i = n.size(); i-- > 0;) {
      if (++n[i] != 0) break;
    }
  }
  static Result<Bytes> Open(const Bytes& key, const Bytes& nonce, const Bytes& sealed) {
    auto a = transport::shadowsocks::shadowaead::AESGCMWithKey(key);
    // Drops the 16 bytes of the GCM tag, so the input must hold at least that many. The callers
    // read 48 bytes for metadata, which gives 32, or the payload length plus 16.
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
    // The metadata has a fixed size, 32 bytes and a 16-byte tag, so it can be read before any
    // length is known.
    auto sealed = co_await ReadExactly<Bytes>(c, 48);
    if (!sealed) co_return Fail(sealed.error());
    auto md = Open(s.key, s.rnonce, *sealed);
    if (!md) co_return Fail(md.error());
    // A nonce step follows each sealed block that was opened, first the metadata and then the
    // payload if there is one. Client and server must count alike, or the next block fails to
    // open.
    Inc(s.rnonce);
    const auto& m = *md;
    // The type selects the layout. From 6 upwards byte 21 holds the prefix padding, 22 and 23 the
    // payload length and 24 the suffix padding; below 6 the length is in 15 and 16, the suffix in
    // 17, and there is no prefix.
    const bool data = m[0] >= 6;
    const std::size_t prefix = data ? m[21] : 0;
    const std::size_t len = data ? (std::size_t{m[22]} << 8 | m[23]) : (std::size_t{m[15]} << 8 | m[16]);
    const std::size_t suffix = data ? m[24] : m[17];
    (void)co_await ReadExactly<Bytes>(c, prefix);
    Bytes payload;
    // An empty payload has no sealed block at all, not even a tag, so nothing is read and the
    // nonce stays where it is.
    if (len > 0) {
      auto sp = co_await ReadExactly<Bytes>(c, len + 16);
      if (!sp) co_return Fail(sp.error());
      auto p = Open(s.key, s.rnonce, *sp);
      if (!p) co_return Fail(p.error());
      Inc(s.rnonce);
      payload = std::move(*p);
    }
    (void)co_await ReadExactly<Bytes>(c, suffix);
    co_return std::pair{std::move(*md), std::move(payload)};
  }
  // Builds the bytes in wire order: the nonce on first use, sealed metadata, prefix padding,
  // sealed payload, suffix padding. A type 7 segment with 100 bytes takes 48 + 3 + 116 + 5 = 172
  // bytes, and 12 more when it is the connection's first. It advances the write nonce, so segments
  // must be sent in the order they are built. The payload length has to fit in 16 bits.
  static Bytes Segment(Side& s, std::uint8_t type, std::uint32_t session, const Bytes& payload) {
    Bytes out;
    if (!s.sent_nonce) {
      out = s.wnonce;
      s.sent_nonce = true;
    }
    Bytes md(32, 0);
    md[0] = type;
    // Writes the session id big-endian into bytes 6 to 9, where IdOf reads it back.
    for (int i = 0; i < 4; ++i) md[6 + i] = static_cast<std::uint8_t>(session >> (24 - 8 * i));
    // Both paddings are nonzero so that a client which fails to skip them loses its place in the
    // stream. The prefix applies to types from 6 upwards only.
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
      // Counted before the key is looked for, so a connection that is dropped later for a wrong
      // password counts too.
      ++self->accepted_;
      asio::co_spawn(ex, Serve(self, std::move(*c)), asio::detached);
    }
  }
  static Task<void> Serve(MieruServer* self, net::ConnPtr c) {
    // The list borrows the pointer while this coroutine owns the connection. The entry is erased
    // before the connection is destroyed, so the destructor's closing loop does not meet a dead
    // one.
    self->open_.push_back(c.get());
    co_await ServeConn(self, *c);
    std::erase(self->open_, c.get());
  }

  // What the server keeps of one session.
  struct Sess {
    std::unique_ptr<net::socket::TcpConn> up;  // a TCP session's destination
    bool udp = false;
    bool answered = false;
    std::uint8_t cmd = 0;
    // Bytes of the datagram stream that do not make a whole frame yet; they wait here for the
    // session's next data segment.
    Bytes udp_in;
  };
  // The connection's sessions and its one writer.
  struct ConnState {
    // Borrowed from Serve, which owns the connection; a shared ConnState does not keep it alive.
    net::Conn* c;
    Side side;
    std::map<std::uint32_t, std::shared_ptr<Sess>> sessions;
    common::coro::Semaphore wmu{1};
    int live_tasks = 0;
  };
  static Task<bool> Send(ConnState& cs, std::uint8_t type, std::uint32_t id, const Bytes& payload) {
    // The semaphore is taken before the segment is built, not just around the write. The relay
    // tasks and the reading loop share one write nonce, and a segment sealed earlier but written
    // later would reach the client out of nonce order.
    co_await cs.wmu.Acquire();
    auto seg = Segment(cs.side, type, id, payload);
    auto w = co_await cs.c->Write(std::as_bytes(std::span(seg)));
    cs.wmu.Release();
    co_return w.has_value();
  }
  static std::uint32_t IdOf(const Bytes& md) {
    return std::uint32_t{md[6]} << 24 | std::uint32_t{md[7]} << 16 | std::uint32_t{md[8]} << 8 | md[9];
  }

  static Task<void> ServeConn(MieruServer* self, net::Conn& c) {
    // Shared because the relay tasks hold it too and can outlast the loop below.
    auto cs = std::make_shared<ConnState>();
    cs->c = &c;
    Side& s = cs->side;
    // The first segment cannot go through ReadSegment: it starts with the client's nonce in clear,
    // and the key is not known yet.
    auto nonce = co_await ReadExactly<Bytes>(c, 12);
    auto sealed = co_await ReadExactly<Bytes>(c, 48);
    if (!nonce || !sealed) co_return;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::optional<Bytes> md;
    // The key depends on the rounded time, and the client may have derived it just before a minute
    // changed or with a slightly different clock. The current minute is tried first, then its
    // neighbours up to two away. The GCM tag tells which key fits, as a wrong one fails to open.
    for (int d : {0, -60, 60, -120, 120}) {
      auto key = mr::DeriveKey(self->user_, self->password_, now + d);
      if (auto m = Open(key, *nonce, *sealed)) {
        s.key = key;
        md = std::move(*m);
        break;
      }
    }
    // No fitting key, or a first segment that is not an open request, ends the connection without
    // an answer. The wrong password test rests on this.
    if (!md || (*md)[0] != 2) co_return;
    // The nonce as received served for the metadata just opened, so the payload needs the
    // following one.
    s.rnonce = *nonce;
    Inc(s.rnonce);
    s.wnonce = Bytes(12, 0x07);
    // The first segment's payload and suffix, then segments one by one.
    const std::size_t len = std::size_t{(*md)[15]} << 8 | (*md)[16];
    // An open request carries its target in the payload, so the sealed block is read here without
    // the test for length zero that ReadSegment makes.
    auto sp = co_await ReadExactly<Bytes>(c, len + 16);
    if (!sp) co_return;
    auto first = Open(s.key, s.rnonce, *sp);
    if (!first) co_return;
    Inc(s.rnonce);
    (void)co_await ReadExactly<Bytes>(c, (*md)[17]);
    std::pair<Bytes, Bytes> seg{std::move(*md), std::move(*first)};
    for (;;) {
      // Segments are handled one at a time, so those of a session keep their order. A false result
      // ends the connection together with every session on it.
      if (!co_await OnSegment(self, cs, seg.first, std::move(seg.second))) break;
      auto next = co_await ReadSegment(c, s);
      if (!next) break;
      seg = std::move(*next);
    }
    for (auto& [id, ss] : cs->sessions) {
      // Closing the destination makes the relay task's pending read fail, which ends that task.
      if (ss->up) (void)ss->up->Close();
    }
    auto ex = co_await asio::this_coro::executor;
    // The relay tasks write through the connection that Serve destroys after this returns. The
    // pause lets them notice the close and send their last segment first.
    asio::steady_timer t(ex, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }

  // Answers the open request of `id` and starts its destination side.
  static Task<bool> Answer(ConnState& cs, std::uint32_t id, Sess& ss, Bytes early) {
    ss.answered = true;
    const Bytes none;
    // Type 3 answers the open request. It goes out before early data is passed on, so the client
    // sees the answer ahead of any datagram reply that data causes.
    if (!co_await Send(cs, 3, id, none)) co_return false;
    if (!early.empty()) co_return co_await OnData(cs, id, ss, std::move(early));
    co_return true;
  }

  // Acts on one segment by its type: 2 opens a session, 4 closes it, 6 carries the client's data.
  // False means that the whole connection is to be dropped; data for an unknown session and other
  // types are skipped with true.
  static Task<bool> OnSegment(MieruServer* self, std::shared_ptr<ConnState> cs, const Bytes& md, Bytes payload) {
    auto ex = co_await asio::this_coro::executor;
    const std::uint32_t id = IdOf(md);
    const auto type = md[0];
    if (type == 2) {
      // The request: 5, command, 0, then a SOCKS address.
      const Bytes& req = payload;
      if (req.size() < 4 || req[0] != 5) co_return false;
      auto target = transport::socks5::UDPAddr(std::span(req).subspan(3));
      if (!target) co_return false;
      auto ss = std::make_shared<Sess>();
      ss->cmd = req[1];
      // Command 3 asks for datagrams, which need no destination up front because each one names
      // its own. Any other command is treated as a stream and dialled.
      ss->udp = req[1] == 3;
      if (!ss->udp) {
        const net::Addr to{"tcp", target->host, target->port};
        auto up = co_await net::socket::TcpConn::Dial(to);
        if (!up) co_return false;
        ss->up = std::move(*up);
        // The lambda captures nothing and receives its state as parameters. Parameters are kept in
        // the coroutine's frame, whereas captures would be gone once the temporary lambda is
        // destroyed.
        asio::co_spawn(
            ex,
            [](std::shared_ptr<ConnState> cs, std::shared_ptr<Sess> ss, std::uint32_t id) -> Task<void> {
              // Keeps a chunk at 16384 bytes or less, well inside the 16-bit payload length of a
              // segment.
              std::vector<std::byte> buf(16384);
              for (;;) {
                auto n = co_await ss->up->Read(buf);
                if (!n) break;
                Bytes p(reinterpret_cast<std::uint8_t*>(buf.data()),
                        reinterpret_cast<std::uint8_t*>(buf.data()) + *n);
                if (!co_await Send(*cs, 7, id, p)) break;
              }
              // When the destination ends or fails, a type 4 segment tells the client that the
              // session is over.
              const Bytes none;
              (void)co_await Send(*cs, 4, id, none);
            }(cs, ss, id),
            asio::detached);
      }
      cs->sessions[id] = ss;
      // Leaves the session unanswered; its first data segment then finds answered still false and
      // triggers the answer, with that data handed on behind it.
      if (self->answer_after_data_) co_return true;
      Bytes none;
      co_return co_await Answer(*cs, id, *ss, std::move(none));
    }
    auto it = cs->sessions.find(id);
    if (it == cs->sessions.end()) co_return true;
    // Holds its own reference, so the session stays alive while the calls below are suspended.
    auto ss = it->second;
    if (type == 4) {
      if (ss->up) (void)ss->up->Close();
      cs->sessions.erase(it);
      co_return true;
    }
    if (type != 6) co_return true;
    if (!ss->answered) co_return co_await Answer(*cs, id, *ss, std::move(payload));
    co_return co_await OnData(*cs, id, *ss, std::move(payload));
  }

  // Stream data goes straight to the destination. Datagram data is a byte stream of frames, a zero
  // byte, a two-byte length, the SOCKS datagram and FF, which may be split or joined over
  // segments.
  static Task<bool> OnData(ConnState& cs, std::uint32_t id, Sess& ss, Bytes payload) {
    if (!ss.udp) {
      (void)co_await ss.up->Write(std::as_bytes(std::span(payload)));
      co_return true;
    }
    auto ex = co_await asio::this_coro::executor;
    Bytes& in = ss.udp_in;
    in.insert(in.end(), payload.begin(), payload.end());
    while (in.size() >= 3) {
      const std::size_t n = std::size_t{in[1]} << 8 | in[2];
      // A frame is 4 bytes longer than its datagram: with n = 10 it needs 14 bytes, and 13 would
      // wait for the next segment.
      if (in.size() < n + 4) break;
      const Bytes dgram(in.begin() + 3, in.begin() + 3 + static_cast<std::ptrdiff_t>(n));
      // The frame is removed before it is decoded, so a malformed datagram is skipped and the loop
      // still moves on.
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n + 4));
      auto d = transport::socks5::DecodeUDPPacket(dgram);
      if (!d) continue;
      auto to = transport::socks5::UDPAddr(d->first);
      if (!to) continue;
      // Each datagram gets its own loopback socket and waits up to two seconds for one reply. The
      // wait holds up the connection's reading loop, so replies come back in the order of the
      // requests.
      auto sock = net::socket::UdpConn::Listen(ex, net::Addr{"udp", "127.0.0.1", 0});
      if (!sock) continue;
      (void)co_await (*sock)->WriteTo(std::as_bytes(d->second), *to);
      (void)(*sock)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
      std::vector<std::byte> back(16384);
      auto r = co_await (*sock)->ReadFrom(back);
      (void)(*sock)->Close();
      if (!r) continue;
      // The reply names the address the client asked for, not the one the packet came from.
      auto reply = transport::socks5::EncodeUDPPacket(
          d->first, std::span(reinterpret_cast<const std::uint8_t*>(back.data()), r->size));
      if (!reply) continue;
      // The reply uses the same framing. 1200 bytes from an IPv4 address become 1210 with the
      // SOCKS header, so the length bytes are 04 BA and the frame has 1214.
      Bytes frame{0, static_cast<std::uint8_t>(reply->size() >> 8), static_cast<std::uint8_t>(reply->size())};
      frame.insert(frame.end(), reply->begin(), reply->end());
      frame.push_back(0xFF);
      if (!co_await Send(cs, 7, id, frame)) co_return false;
    }
    co_return true;
  }

  std::string user_, password_;
  bool answer_after_data_;
  // Declared before the listener, which is built from its executor and must be destroyed first.
  asio::io_context io_;
  net::socket::TcpListener listener_;
  std::vector<net::Conn*> open_;
  // Atomic because the loop's thread counts while the test's thread reads.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Leaves the multiplexing level and the handshake mode empty, so a test that sets neither runs
// with the defaults.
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
  // Building the adapter must not start the client; the first stream does.
  EXPECT_FALSE((*a)->RunningForTest());
  const Bytes payload = sstest::Payload(120000, 7);
  std::string err;
  EXPECT_TRUE(v2test::EchoThrough(**a, payload, &err) == payload) << err;
  EXPECT_TRUE((*a)->RunningForTest());
  // 40000 bytes exceed the server's 16384-byte buffer, so the echo has to come back in several
  // segments.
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
  // Only the beginning is compared, because the port differs from run to run.
  EXPECT_TRUE(err.starts_with("dial to 127.0.0.1:")) << err;
}

// Streams open at the same time share connections at a multiplexing level
// above "off": the server counts fewer connections than streams; at
// "MULTIPLEXING_OFF" each stream has its own.
TEST(Mieru, SessionsShareConnectionsAsTheLevelSays) {
  struct Case {
    std::string level;
    int connections;  // for 8 streams
  };
  // The empty level gives the same count as MULTIPLEXING_LOW, which pins the default.
  const Case cases[] = {{"MULTIPLEXING_OFF", 8}, {"MULTIPLEXING_LOW", 2}, {"MULTIPLEXING_HIGH", 1}, {"", 2}};
  std::vector<Bytes> payloads;
  // Sizes run from 20000 to 27000 and the seeds differ, so data delivered to the wrong session
  // shows up as a mismatch.
  for (int i = 0; i < 8; ++i) payloads.push_back(sstest::Payload(20000 + 1000 * i, static_cast<std::uint8_t>(i)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // A new server for each level starts the count of connections at zero.
    MieruServer server("alice", "secret");
    auto o = MieruOptionFor(server.Port());
    o.Multiplexing = c.level;
    auto a = NewMieru(o);
    ASSERT_TRUE(a) << a.error().Text();
    const auto back = v2test::EchoEachThrough(**a, payloads);
    for (std::size_t i = 0; i < payloads.size(); ++i) EXPECT_TRUE(back[i] == payloads[i]) << i;
    EXPECT_EQ(server.Accepted(), c.connections);
  }
}

// HANDSHAKE_NO_WAIT sends the first data with the open request: a server
// that answers only after the first data still carries streams and
// datagrams. The standard mode waits for the answer before its data.
TEST(Mieru, NoWaitHandshakeSendsDataBeforeTheAnswer) {
  // This server stays silent until data arrives, so a client that waited for the answer first
  // would never get on. The standard mode is therefore tested against a second, ordinary server
  // below.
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
