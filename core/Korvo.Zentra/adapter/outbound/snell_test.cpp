// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/snell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "adapter/outbound/v2ray_testing.h"
#include "common/structure/structure.h"
#include "common/value/value.h"
#include "transport/shadowsocks/shadowaead/conn.h"
#include "transport/ssr/tools/tools.h"
#include "testing/wait_until.h"

namespace zentra::adapter::outbound {
namespace {

namespace net = common::net;
namespace sstest = transport::shadowsocks::sstest;
namespace sn = transport::snell;
using sstest::Bytes;

// SnellServer and the sub-key test take sizeof minus 1 as the length, so the terminating NUL stays
// out of the key and 9 bytes are used. SnellOptionFor hands the same text to the client, and both
// ends must agree on it.
constexpr char kSnellPsk[] = "snell-psk";

// Takes an entry the way a configuration would bring it: parse, decode through SnellOption's field
// table, then NewSnell. An error from any of the three stages is passed on unchanged, so
// EntryChecks can compare exact texts. The YAML must be a map, because the result of Get is
// dereferenced without a test.
Result<std::shared_ptr<Snell>> SnellFromYAML(const std::string& yaml) {
  auto v = common::value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  SnellOption o;
  if (auto r = common::structure::ProxyDecoder().Decode(*v->Get<common::value::Map>(), o); !r) return Fail(r.error());
  return NewSnell(o);
}

// Returns exactly n bytes or an error, never a short read. With n of 0, as for an empty host name,
// it returns an empty buffer without touching the connection.
Task<Result<Bytes>> SnellServerRead(net::Conn& c, std::size_t n) {
  Bytes b(n);
  if (n > 0) {
    auto r = co_await transport::socks5::ReadFull(c, b);
    if (!r) co_return Fail(r.error());
  }
  co_return b;
}

// A Snell server for tests, from the server's side of the format: request
// headers, the reply byte, relaying, the end marks of reused streams, and
// datagrams inside the stream. On a loopback port of its own thread.
class SnellServer {
 public:
  // Port 0 lets the system choose a free port. The listener is bound before the thread starts, so
  // Port() is valid as soon as the constructor returns, and Accept is spawned before run() so that
  // the loop has work and does not return at once.
  explicit SnellServer(int version)
      : version_(version),
        listener_(*net::socket::TcpListener::Listen(io_.get_executor(), net::Addr{"tcp", "127.0.0.1", 0})) {
    asio::co_spawn(io_, Accept(this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  SnellServer(const SnellServer&) = delete;
  SnellServer& operator=(const SnellServer&) = delete;
  // The closes are posted because open_ is used by the coroutines on the server's thread and has
  // no lock. The join must come before the members go, since the thread runs on io_ and uses them.
  ~SnellServer() {
    asio::post(io_, [this] {
      listener_.Close();
      for (auto* c : open_) (void)c->Close();
    });
    // Its tasks end with the closes: the loop runs dry. What still runs
    // after a short while is dropped.
    (void)zentra::testing::WaitUntil([this] { return io_.stopped(); }, std::chrono::milliseconds(50));
    io_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return listener_.LocalAddr().port; }
  int Accepted() const { return accepted_.load(); }
  int Requests() const { return requests_.load(); }
  /// The next request is refused with this code and message.
  void RefuseNext(std::uint8_t code, std::string msg) {
    // A code of 0 means that nothing is to be refused, so code must be nonzero. Serve clears it
    // after one refusal. The message length travels in a single byte, which limits msg to 255
    // characters.
    refuse_code_ = code;
    refuse_msg_ = std::move(msg);
  }

 private:
  static Task<void> Accept(SnellServer* self) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      // Accept fails once the destructor has closed the listener, and that ends this loop.
      // Connections are served in coroutines of their own, so a long relay does not hold up the
      // next client.
      auto c = co_await self->listener_.Accept();
      if (!c) co_return;
      ++self->accepted_;
      asio::co_spawn(ex, Serve(self, std::move(*c)), asio::detached);
    }
  }
  // Handles one client connection, with one turn of the loop for one request. Only a reuse request
  // that ran to its end comes round again; the other paths leave with break, not co_return, so
  // that the erase after the loop still runs.
  static Task<void> Serve(SnellServer* self, net::ConnPtr raw) {
    const Bytes psk(kSnellPsk, kSnellPsk + sizeof(kSnellPsk) - 1);
    auto cipher = self->version_ == 1 ? sn::NewChacha20Poly1305(psk) : sn::NewAES128GCM(psk);
    auto conn = std::make_unique<transport::shadowsocks::shadowaead::Conn>(std::move(raw), cipher);
    auto* c = conn.get();
    // open_ does not own the connection; conn in this frame does. The pointer is there so that the
    // destructor can close a connection whose coroutine is still waiting, and it has to be taken
    // out before conn is destroyed.
    self->open_.push_back(c);
    for (;;) {
      // A request opens with three bytes: a 1, the command, and a byte that must be 0 here. A
      // failed read is the usual way out when the client has closed a connection between requests.
      auto head = co_await SnellServerRead(*c, 3);
      if (!head || (*head)[0] != 1) break;
      ++self->requests_;
      const std::uint8_t cmd = (*head)[1];
      if ((*head)[2] != 0) break;
      if (self->refuse_code_ != 0) {
        // A refusal is the byte 2, the code, the message length and the message: code 7 with "abc"
        // goes out as 2, 7, 3, 'a', 'b', 'c'. It is sent before the target address is read, and
        // the connection is then dropped.
        Bytes err{2, self->refuse_code_, static_cast<std::uint8_t>(self->refuse_msg_.size())};
        err.insert(err.end(), self->refuse_msg_.begin(), self->refuse_msg_.end());
        self->refuse_code_ = 0;
        (void)co_await c->Write(std::as_bytes(std::span(err)));
        break;
      }
      // Command 6 turns the stream into a datagram channel. No host or port follows the header, as
      // the datagrams carry their own destinations, so this must be tested before the address is
      // read.
      if (cmd == 6) {
        co_await ServeUdp(*c);
        break;
      }
      auto hl = co_await SnellServerRead(*c, 1);
      if (!hl) break;
      auto host = co_await SnellServerRead(*c, (*hl)[0]);
      auto port = co_await SnellServerRead(*c, 2);
      if (!host || !port) break;
      const net::Addr to{"tcp", std::string(host->begin(), host->end()), transport::ssr::tools::U16BE(port->data())};
      auto up = co_await net::socket::TcpConn::Dial(to);
      if (!up) break;
      // The single 0 byte reports success and goes out only after the target has been reached.
      // When the dial fails the client gets no reply byte, just the end of the connection.
      const Bytes ok{0};
      if (!co_await c->Write(std::as_bytes(std::span(ok)))) break;
      // Command 1 is for one request only: the relay runs to its end and the connection is not
      // used again. Any other command that gets this far is treated as a reuse request.
      if (cmd == 1) {
        co_await net::Relay(*c, **up);
        break;
      }
      // Reuse: the client's end mark ends its half; the target's end ends
      // ours, marked with an empty chunk; then the next request.
      auto* u = up->get();
      auto ex = co_await asio::this_coro::executor;
      // Shared between this coroutine and the one spawned below, whichever ends last. A plain bool
      // is enough because both run on the single thread of io_.
      auto done = std::make_shared<bool>(false);
      // Copies client to target while the loop below copies target to client. The lambda captures
      // nothing and takes its pointers as parameters, since those are kept in the coroutine frame
      // while the lambda object itself is gone after this statement.
      asio::co_spawn(
          ex,
          [](net::Conn* from, net::socket::TcpConn* to, std::shared_ptr<bool> done) -> Task<void> {
            std::vector<std::byte> buf(16384);
            for (;;) {
              auto n = co_await from->Read(buf);
              if (!n) break;
              if (!co_await to->Write(std::span(buf).first(*n))) break;
            }
            (void)to->CloseWrite();
            *done = true;
          }(c, u, done),
          asio::detached);
      std::vector<std::byte> buf(16384);
      for (;;) {
        auto n = co_await u->Read(buf);
        if (!n) break;
        if (!co_await c->Write(std::span(buf).first(*n))) break;
      }
      // The upload must have ended before the loop turns: it still reads from c, and would compete
      // with the next header read, and it writes to u, which is destroyed with up at the end of
      // this turn.
      while (!*done) {
        asio::steady_timer t(ex, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      // An empty write is the end mark for the server's half. The client waits for it before it
      // pools the stream, so without it VersionTwoReusesStreams would never see an idle stream.
      if (!co_await c->Write({})) break;
    }
    std::erase(self->open_, c);
  }
  static Task<void> ServeUdp(transport::shadowsocks::shadowaead::Conn& c) {
    // One chunk holds one datagram. If a read could join chunks, the datagram boundaries would be
    // lost, as the format handled below has no length field for the payload.
    c.SetOneChunkPerRead(true);
    auto ex = co_await asio::this_coro::executor;
    const Bytes ok{0};
    if (!co_await c.Write(std::as_bytes(std::span(ok)))) co_return;
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      auto n = co_await c.Read(std::as_writable_bytes(std::span(buf)));
      // A datagram from the client starts with a 1, then 0 and 4 for an IPv4 destination, four
      // address bytes at 3 to 6 and the port at 7 and 8. The payload begins at 9 and runs to the
      // end of the chunk.
      if (!n || *n < 4 || buf[0] != 1) co_return;
      // Only IP destinations are used here: 0, version, address, port.
      if (buf[1] != 0 || buf[2] != 4) co_return;
      const std::string ip = fmt::format("{}.{}.{}.{}", buf[3], buf[4], buf[5], buf[6]);
      const std::uint16_t port = transport::ssr::tools::U16BE(buf.data() + 7);
      const Bytes payload(buf.begin() + 9, buf.begin() + static_cast<std::ptrdiff_t>(*n));
      // A fresh socket serves one datagram and waits up to 2 seconds for one answer. Datagrams are
      // therefore handled strictly in turn, and one without an answer is skipped, not treated as
      // the end of the stream.
      auto sock = net::socket::UdpConn::Listen(ex, net::Addr{"udp", "127.0.0.1", 0});
      if (!sock) co_return;
      const net::Addr to{"udp", ip, port};
      (void)co_await (*sock)->WriteTo(std::as_bytes(std::span(payload)), to);
      (void)(*sock)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
      std::vector<std::byte> back(16384);
      auto r = co_await (*sock)->ReadFrom(back);
      (void)(*sock)->Close();
      if (!r) continue;
      // The reply header is 7 bytes: 4 for IPv4, then the address and port copied from the
      // request. The payload follows, so a 10-byte answer makes a 17-byte chunk.
      Bytes reply{4, buf[3], buf[4], buf[5], buf[6], buf[7], buf[8]};
      const auto* b = reinterpret_cast<const std::uint8_t*>(back.data());
      reply.insert(reply.end(), b, b + r->size);
      if (!co_await c.Write(std::as_bytes(std::span(reply)))) co_return;
    }
  }

  int version_;
  // Must be declared before listener_, whose initializer takes its executor; members are
  // initialized in order of declaration.
  asio::io_context io_;
  net::socket::TcpListener listener_;
  std::vector<net::Conn*> open_;
  // Atomic because the tests read these counts from their own thread while the server's thread
  // raises them.
  std::atomic<int> accepted_{0}, requests_{0};
  std::atomic<std::uint8_t> refuse_code_{0};
  std::string refuse_msg_;
  std::thread thread_;
};

// The version is passed on as given, 0 included, which stands for an entry without one. UDP is set
// for version 3 only, as NewSnell turns down an entry that asks for UDP with version 1 or 2.
SnellOption SnellOptionFor(std::uint16_t port, int version) {
  SnellOption o;
  o.Name = "snell1";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Psk = kSnellPsk;
  o.Version = version;
  o.UDP = version == 3;
  return o;
}

TEST(Snell, EntryChecks) {
  // The brace is left open on purpose: the rest of a case adds further keys and closes it.
  const std::string head = "{name: s, server: 127.0.0.1, port: 443, psk: k";
  struct Case {
    std::string rest, err;
  };
  const Case cases[] = {
      {"}", ""},
      {", version: 3, udp: true, obfs-opts: {mode: tls}}", ""},
      {", obfs-opts: {host: a.example}}", ""},
      {", version: 2, udp: true}", "snell version 2 not support UDP"},
      {", udp: true}", "snell version 1 not support UDP"},
      {", version: 4}", "snell version error: 4"},
      {", obfs-opts: {mode: websocket}}", "snell 127.0.0.1:443 obfs mode error: websocket"},
      {", obfs-opts: 5}", "snell 127.0.0.1:443 initialize obfs error: '' expected a map, got 'int'"},
  };
  for (const auto& c : cases) {
    auto a = SnellFromYAML(head + c.rest);
    // Success is mapped to an empty text, so an empty err means that the entry must be accepted.
    // An entry without a version is reported as version 1.
    EXPECT_EQ(a ? "" : a.error().Text(), c.err) << c.rest;
  }
}

// The sub-key against Debian's argon2 program.
TEST(Snell, SubKeyMatchesArgon2Program) {
  if (!sstest::Installed("/usr/bin/argon2", "argon2")) return;
  const std::string salt = "0123456789abcdef";
  // printf adds no newline, which would otherwise become part of the password. The program prints
  // the 32-byte key as bare hex with a newline at the end, hence the "\n" in the comparison below.
  const auto out = zentra::testing::RunShell(std::string("printf %s ") + kSnellPsk + " | argon2 " + salt +
                                             " -id -t 3 -k 8 -p 1 -l 32 -r");
  ASSERT_EQ(out.status, 0);
  const Bytes psk(kSnellPsk, kSnellPsk + sizeof(kSnellPsk) - 1);
  auto key = sn::SnellKDF(psk, transport::ssr::tools::AsBytes(salt), 32);
  ASSERT_TRUE(key);
  std::string hex;
  for (auto b : *key) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex + "\n", out.output);
  EXPECT_EQ(hex, "349d4c947c99fecdc0c1a9de0163c6383a12505138486e369633c2b1767822b2");
}

TEST(Snell, StreamsThroughTestServer) {
  const Bytes payload = sstest::Payload(100000, 4);
  // Version 0 is an entry that names no version. The client then speaks version 1, so the server
  // is started as version 1 too.
  for (int version : {0, 1, 3}) {
    SnellServer server(version == 0 ? 1 : version);
    auto a = NewSnell(SnellOptionFor(server.Port(), version));
    ASSERT_TRUE(a) << a.error().Text();
    std::string err;
    EXPECT_TRUE(v2test::EchoThrough(**a, payload, &err) == payload) << version << " " << err;
  }
}

// Through Debian's obfs-server in front of the test server.
TEST(Snell, ThroughObfsServer) {
  if (!sstest::Installed("/usr/bin/obfs-server", "simple-obfs")) return;
  const Bytes payload = sstest::Payload(50000, 5);
  for (const std::string mode : {"http", "tls"}) {
    SnellServer server(3);
    const auto port = sstest::FreePort();
    // The obfs-server listens on the port that the client dials and forwards the bare Snell stream
    // to the test server, so the disguise is checked against an independent implementation.
    sstest::Peer obfs({"/usr/bin/obfs-server", "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", mode, "-r",
                       "127.0.0.1:" + std::to_string(server.Port())},
                      port);
    ASSERT_TRUE(obfs.Ready());
    auto o = SnellOptionFor(port, 3);
    o.ObfsOpts = *common::value::ParseYAML("{mode: " + mode + ", host: cdn.example.com}");
    auto a = NewSnell(o);
    ASSERT_TRUE(a) << a.error().Text();
    std::string err;
    EXPECT_TRUE(v2test::EchoThrough(**a, payload, &err) == payload) << mode << " " << err;
  }
}

TEST(Snell, VersionTwoReusesStreams) {
  SnellServer server(2);
  auto made = NewSnell(SnellOptionFor(server.Port(), 2));
  ASSERT_TRUE(made);
  // Moved out of made so that a is the only owner. The reset at the end of the task then really
  // destroys the adapter while its loop is still there.
  std::shared_ptr<Snell> a = std::move(*made);
  const Bytes payload = sstest::Payload(20000, 6);
  net::socket::RunTask([&](auto ex) -> Task<void> {
    sstest::EchoServer echo(ex);
    constant::Metadata m;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = echo.Port();
    for (int i = 0; i < 3; ++i) {
      auto c = co_await a->DialContext(context::Context::Background(), m);
      EXPECT_TRUE(c) << c.error().Text();
      if (!c) break;
      EXPECT_TRUE(co_await sstest::RoundTrip(**c, payload) == payload) << i;
      // Closing hands the stream back; it is pooled once the server has
      // marked the end of this request (the echo ends when we do).
      (void)(*c)->Close();
      // Pooling happens some time after Close, so the test polls for up to 200 times 10 ms, about
      // 2 seconds, before it checks the count.
      for (int k = 0; k < 200 && a->PooledForTest() == 0; ++k) {
        asio::steady_timer t(ex, std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_EQ(a->PooledForTest(), 1u) << i;
    }
    echo.Stop();
    a.reset();  // the pooled stream goes with its loop
  });
  // Three requests over one accepted connection prove the reuse; without the pool both counts
  // would be 3.
  EXPECT_EQ(server.Requests(), 3);
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(Snell, ServerRefusal) {
  SnellServer server(3);
  server.RefuseNext(7, "abc");
  auto a = NewSnell(SnellOptionFor(server.Port(), 3));
  net::socket::RunTask([&](auto ex) -> Task<void> {
    sstest::EchoServer echo(ex);
    constant::Metadata m;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = echo.Port();
    // The set-up succeeds; the refusal comes with the first read.
    auto c = co_await (*a)->DialContext(context::Context::Background(), m);
    EXPECT_TRUE(c);
    if (c) {
      std::vector<std::byte> buf(16);
      auto r = co_await (*c)->Read(buf);
      EXPECT_EQ(r ? "" : r.error().Text(), "server reported code: 7, message: abc");
      (void)(*c)->Close();
    }
    // A host longer than the header can hold is refused before anything goes out.
    m.Host = std::string(256, 'a');
    auto tooLong = co_await (*a)->DialContext(context::Context::Background(), m);
    EXPECT_EQ(tooLong ? "" : tooLong.error().Text(), "host name too long");
    echo.Stop();
  });
}

// A server that cannot be reached: the direct path says "connect error",
// the version-2 pool hands the dial's own error on.
TEST(Snell, UnreachableServerErrors) {
  // Nothing listens on this port, so the dial fails at once instead of waiting for a timeout.
  const std::uint16_t closed = static_cast<std::uint16_t>(sstest::FreePort());
  for (const auto& [version, wrapped] : {std::pair{1, true}, std::pair{2, false}}) {
    auto a = NewSnell(SnellOptionFor(closed, version));
    ASSERT_TRUE(a);
    std::string text;
    net::socket::RunTask([&](auto) -> Task<void> {
      constant::Metadata m;
      m.DstIP = *common::netip::ParseAddr("127.0.0.1");
      m.DstPort = 80;
      auto c = co_await (*a)->DialContext(context::Context::Background(), m);
      text = c ? "" : c.error().Text();
    });
    ASSERT_FALSE(text.empty()) << version;
    EXPECT_EQ(text.find("connect error") != std::string::npos, wrapped) << version << ": " << text;
  }
}

TEST(Snell, DatagramsThroughTestServer) {
  SnellServer server(3);
  auto a = NewSnell(SnellOptionFor(server.Port(), 3));
  ASSERT_TRUE(a);
  // The sizes differ so that datagrams that were joined, cut or swapped would show up in the
  // comparison.
  const std::vector<Bytes> sent{sstest::Payload(1, 1), sstest::Payload(1400, 2), sstest::Payload(10, 3)};
  const auto back = v2test::DatagramsThrough(**a, sent);
  ASSERT_EQ(back.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(back[i] == sent[i]) << i;
  // Versions 1 and 2 carry no UDP.
  auto v1 = NewSnell(SnellOptionFor(server.Port(), 1));
  net::socket::RunTask([&](auto) -> Task<void> {
    constant::Metadata m;
    m.NetWork = constant::NetWork::UDP;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = 53;
    auto pc = co_await (*v1)->ListenPacketContext(context::Context::Background(), m);
    EXPECT_EQ(pc ? "" : pc.error().Text(), "unsupport UDP version");
  });
}

}  // namespace
}  // namespace zentra::adapter::outbound
