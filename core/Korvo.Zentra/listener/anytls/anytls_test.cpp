// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "listener/anytls/anytls.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "adapter/outbound/anytls.h"
#include "common/base64/base64.h"
#include "common/crypto/hpke.h"
#include "common/net/read_full.h"
#include "common/net/socket/loopback.h"
#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "component/tls/ech.h"
#include "listener/base/server.h"
#include "listener/bridge/direct_testing.h"
#include "listener/inbound/listener.h"
#include "testing/bytes.h"
#include "testing/io_loop.h"
#include "testing/log_capture.h"
#include "testing/ports.h"
#include "transport/anytls/client.h"
#include "transport/anytls/session/session.h"

namespace zentra::listener::anytls {
namespace {

namespace net = common::net;
namespace socket = common::net::socket;
using zentra::testing::B;
using zentra::testing::FreePort;
using zentra::testing::Text;

// One tunnel serves all the tests and its list of seen connections keeps growing, so a test that
// counts entries notes the size beforehand. It is left allocated until the process ends.
bridge::testing::DirectTestTunnel& TheTunnel() {
  static auto* t = new bridge::testing::DirectTestTunnel();
  return *t;
}

// The key pair is made once and reused, as each test would otherwise generate its own.
const component::ca::RandomKeyPair& TestPair() {
  static const auto pair = *component::ca::NewRandomTLSKeyPair("p256");
  return pair;
}

// The valid starting point: tests change single fields of it to reach the case they want.
AnyTLSOption Item(const std::string& ports) {
  AnyTLSOption o;
  o.Base.NameStr = "anytls-in";
  o.Base.Listen = "127.0.0.1";
  o.Base.Port = ports;
  o.Users = {{"alice", "alice-secret"}, {"bob", "bob-secret"}};
  o.Certificate = TestPair().certificate_pem;
  o.PrivateKey = TestPair().private_key_pem;
  return o;
}

// Returns null when creating or listening fails, after recording the failure, so callers assert on
// the result before using it.
constant::InboundListenerPtr Start(const AnyTLSOption& o) {
  auto k = NewAnyTLS(o);
  EXPECT_TRUE(k) << k.error().Text();
  if (!k) return nullptr;
  auto r = (*k)->Listen(TheTunnel());
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *k : nullptr;
}

// Ends when the peer closes or a write fails; the connection is owned by this frame and goes with
// it.
Task<void> EchoOne(std::unique_ptr<socket::TcpConn> c) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write(std::span(buf).first(*n))) break;
  }
}

// Echoes every byte of each of the next `count` connections, each on a task
// of its own.
Task<void> Echo(socket::TcpListener& l, int count) {
  // Each connection gets a detached task so that a stream left open does not hold up the next
  // accept. The listener is held by reference and must outlive this loop; closing it makes the
  // pending accept fail, which ends the loop.
  for (int i = 0; i < count; ++i) {
    auto c = co_await l.Accept();
    if (!c) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, EchoOne(std::move(*c)), asio::detached);
  }
}

Task<Result<net::ConnPtr>> DialLoopback(std::uint16_t port) {
  const net::Addr to{"tcp", "127.0.0.1", port};
  auto d = co_await socket::TcpConn::Dial(to);
  if (!d) co_return Fail(d.error());
  co_return net::ConnPtr(std::move(*d));
}

// The certificate is generated by the test and no authority signed it, so verification is switched
// off. The dial function copies the port because it runs later, when a session is needed.
transport::anytls::ClientConfig ClientTo(std::uint16_t port, std::string password) {
  transport::anytls::ClientConfig c;
  c.password = std::move(password);
  c.tls.Host = "127.0.0.1";
  c.tls.SkipCertVerify = true;
  c.dial = [port](const context::Context&) { return DialLoopback(port); };
  return c;
}

std::uint16_t PortOf(const constant::InboundListenerPtr& l) {
  const auto a = l->Address();
  return static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

// Two proxy connections one after the other must travel as streams 1 and 2 of a single TLS
// connection. The server is started through New directly, which gives access to Accepted and
// AddrList.
TEST(AnyTLSServer, OurClientCarriesStreamsOnOneSession) {
  const auto item = Item(std::to_string(FreePort()));
  AnyTLSServer record;
  record.Enable = true;
  record.Listen = "127.0.0.1:" + item.Base.Port;
  record.Users = item.Users;
  record.Certificate = item.Certificate;
  record.PrivateKey = item.PrivateKey;
  auto running = New(TheTunnel(), {inbound::WithInName("anytls-in")}, record);
  ASSERT_TRUE(running) << running.error().Text();
  auto& l = *running;
  const auto port = l->AddrList().front().port;
  const auto before = TheTunnel().Seen().size();
  std::vector<std::uint32_t> ids;
  std::vector<bool> whole;
  socket::RunTask([&](auto ex) -> Task<void> {
    auto echo = socket::TcpListener::Listen(ex, net::Addr{"tcp", "127.0.0.1", 0});
    const auto echo_port = echo->LocalAddr().port;
    asio::co_spawn(ex, Echo(*echo, 2), asio::detached);
    transport::anytls::Client client(ClientTo(port, "bob-secret"));
    std::vector<std::byte> payload(300000);
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
    // is 1792 + 1, which is 1 after truncation. A lost or swapped block therefore shows up in the
    // comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::byte>(i * 7 + i / 251);
    for (int round = 0; round < 2; ++round) {
      const net::Addr to{"tcp", "127.0.0.1", echo_port};
      const auto bg = context::Context::Background();
      auto c = co_await client.CreateProxy(bg, to);
      EXPECT_TRUE(c) << c.error().Text();
      if (!c) break;
      if (auto* s = dynamic_cast<transport::anytls::session::StreamConn*>(c->get())) ids.push_back(s->Get().Id());
      // The writer runs beside the reader: with 300000 bytes echoed back, writing everything first
      // could fill the buffers in both directions and stall. It captures nothing and takes its
      // arguments as parameters, so its frame does not depend on the lambda object.
      auto writer = [](net::Conn& c, std::span<const std::byte> p) -> Task<void> { (void)co_await c.Write(p); };
      asio::co_spawn(ex, writer(**c, payload), asio::detached);
      std::vector<std::byte> back(payload.size());
      auto r = co_await net::ReadFull(**c, back);
      whole.push_back(r && back == payload);
      (void)(*c)->Close();
      // Gives the close time to get through, so that the next round can take the same session
      // again.
      co_await zentra::testing::Sleep(std::chrono::milliseconds(50));
    }
    (void)client.Close();
    echo->Close();
  });
  // The numbers continue from 1 to 2 because both streams belong to one session; together with the
  // single accepted connection this proves the reuse.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(whole, (std::vector<bool>{true, true}));
  EXPECT_EQ(l->Accepted(), 1u);
  const auto seen = TheTunnel().Seen();
  ASSERT_EQ(seen.size(), before + 2);
  EXPECT_EQ(seen.back().Type, constant::Type::ANYTLS);
  EXPECT_EQ(seen.back().InName, "anytls-in");
  // The client sent just a digest, so the name "bob" can come only from the server's user table.
  EXPECT_EQ(seen.back().InUser, "bob");
  (void)l->Close();
}

// A raw TLS client that sends `bytes` and reports what came back before the
// server closed.
std::string SendRawPreamble(std::uint16_t port, std::string bytes, bool wait, std::size_t split = 0) {
  // Stays "unset" if the dial fails, so that case cannot pass for an answer or a close.
  std::string got = "unset";
  socket::RunTask([&](auto) -> Task<void> {
    const net::Addr to{"tcp", "127.0.0.1", port};
    auto d = co_await socket::TcpConn::Dial(to);
    if (!d) co_return;
    component::tls::Config cfg;
    cfg.insecure_skip_verify = true;
    auto c = component::tls::Client(net::ConnPtr(std::move(*d)), cfg);
    if (split > 0) {
      // Two TLS records: the server's first read cannot hold the whole preamble.
      (void)co_await c->Write(B(std::string_view(bytes).substr(0, split)));
      co_await zentra::testing::Sleep(std::chrono::milliseconds(50));
      (void)co_await c->Write(B(std::string_view(bytes).substr(split)));
    } else {
      (void)co_await c->Write(B(bytes));
    }
    (void)c->SetReadDeadline(net::Clock::now() + std::chrono::seconds(wait ? 10 : 3));
    std::vector<std::byte> buf(4096);
    auto r = co_await c->Read(buf);
    // The client's own read time-out also gets the "closed: " prefix, so callers look for "i/o
    // timeout" to tell a silent server from one that hung up.
    got = r ? Text(std::span(buf).first(*r)) : "closed: " + r.error().Text();
  });
  return got;
}

// The raw 32 bytes, as the server computes them for its user table.
std::string Sha256(std::string_view s) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<const char*>(d), 32);
}

TEST(AnyTLSServer, BadPreamblesAreClosedWithoutAnswer) {
  // The time-out is a process-wide setting. One second keeps the stalled case short, and the end
  // of the test puts back 30 seconds for the others.
  inbound::SetHandshakeTimeout(std::chrono::seconds(1));
  auto l = Start(Item(std::to_string(FreePort())));
  ASSERT_TRUE(l);
  const auto port = PortOf(l);
  // The length 00 1e announces 30 bytes and 30 zero bytes follow, so digest and filler make 64
  // bytes.
  const std::string filler(std::string("\x00\x1e", 2) + std::string(30, '\0'));
  // A wrong password: closed at once, not at the handshake time-out.
  const auto started = std::chrono::steady_clock::now();
  auto wrong = SendRawPreamble(port, Sha256("nobody") + filler, false);
  EXPECT_TRUE(wrong.starts_with("closed: ")) << wrong;
  EXPECT_NE(wrong, "closed: read: i/o timeout");
  // The limit lies below the one-second handshake time-out, so a close this early must come from
  // the password check.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  // The digest alone, without the filler length: closed.
  auto bare = SendRawPreamble(port, Sha256("alice-secret"), true);
  EXPECT_TRUE(bare.starts_with("closed: ")) << bare;
  // Here the server does wait for more bytes and its own timer ends the connection. The client
  // waits up to 10 seconds, so its deadline does not get in first.
  EXPECT_EQ(bare.find("i/o timeout"), std::string::npos) << bare;
  // The whole preamble in pieces still starts a session: a heart request
  // with it is answered.
  const std::string heart("\x08\x00\x00\x00\x05\x00\x00", 7);
  // The item sets no scheme of its own, so the default digest matches the server's and the server
  // has no scheme to send ahead of the heart answer.
  const std::string settings = "v=1\npadding-md5=" + transport::anytls::padding::DefaultFactory()->Md5();
  std::string settings_frame("\x04\x00\x00\x00\x00", 5);
  // The length goes high byte first: a text of 48 bytes is announced as 00 30.
  settings_frame += static_cast<char>(settings.size() >> 8);
  settings_frame += static_cast<char>(settings.size());
  settings_frame += settings;
  // The first 40 bytes hold the digest, the length and 6 filler bytes, so the server has to read
  // again for the other 24. The frames arrive along with those and must be passed on to the
  // session.
  auto ok = SendRawPreamble(port, Sha256("alice-secret") + filler + settings_frame + heart, true, 40);
  // The answer repeats the request's bytes after the first, so it belongs to this request.
  EXPECT_EQ(ok, std::string("\x09\x00\x00\x00\x05\x00\x00", 7));
  (void)l->Close();
  inbound::SetHandshakeTimeout(std::chrono::seconds(30));
}

TEST(AnyTLSServer, KindRecordLogAndRefusals) {
  zentra::testing::LogCapture logs;
  const auto p = FreePort();
  auto l = Start(Item(std::to_string(p)));
  ASSERT_TRUE(l);
  EXPECT_TRUE(logs.Has("AnyTLS[anytls-in] proxy listening at: 127.0.0.1:" + std::to_string(p))) << logs.All();
  // The cast to the concrete kind is needed to reach the record, which the general listener
  // interface used here does not give.
  auto* kind = dynamic_cast<base::ServerKind<AnyTLSOption, AnyTLSServer>*>(l.get());
  ASSERT_NE(kind, nullptr);
  auto json = nlohmann::json::parse(kind->ServerRecord().String());
  EXPECT_EQ(json["enable"], true);
  EXPECT_EQ(json["listen"], "127.0.0.1:" + std::to_string(p));
  EXPECT_EQ(json["users"]["alice"], "alice-secret");
  // An empty ech-key is still written, while the two fields checked below are left out when empty.
  EXPECT_EQ(json["ech-key"], "");
  EXPECT_FALSE(json.contains("padding-scheme"));
  EXPECT_FALSE(json.contains("client-auth-type"));
  (void)l->Close();

  // One change to a valid item and the exact error it must lead to.
  struct Refusal {
    std::function<void(AnyTLSOption&)> change;
    std::string err;
  };
  const Refusal refusals[] = {
      {[](AnyTLSOption& o) { o.PrivateKey.clear(); }, "disallow using AnyTLS without certificates config"},
      {[](AnyTLSOption& o) { o.PaddingScheme = "no stop here"; }, "incorrect padding scheme format"},
  };
  for (const auto& r : refusals) {
    auto o = Item(std::to_string(FreePort()));
    r.change(o);
    auto bad = NewAnyTLS(o);
    // The item itself is accepted even with bad settings; the refusal comes from Listen.
    ASSERT_TRUE(bad);
    auto started = (*bad)->Listen(TheTunnel());
    // A start that wrongly succeeds yields an empty text, which differs from both expected errors.
    EXPECT_EQ(started ? "" : started.error().Text(), r.err);
  }
}

// A server with its own padding scheme must hand it to the client during the first session, and
// the client must use it for the next one, so the update is logged once and not twice.
TEST(AnyTLSServer, ClientTakesTheServersScheme) {
  const std::string scheme = "stop=3\n0=10-10\n1=200-300\n2=300-400";
  auto o = Item(std::to_string(FreePort()));
  o.PaddingScheme = scheme;
  auto l = Start(o);
  ASSERT_TRUE(l);
  const std::string md5 = transport::anytls::padding::PaddingFactory::New(scheme)->Md5();
  zentra::testing::LogCapture logs;
  // The level is raised to debug for the update message and put back after the run, as it is
  // shared by the process.
  const auto level = log::Level();
  log::SetLevel(log::LogLevel::Debug);
  std::string slot_md5;
  socket::RunTask([&](auto ex) -> Task<void> {
    auto echo = socket::TcpListener::Listen(ex, net::Addr{"tcp", "127.0.0.1", 0});
    const net::Addr to{"tcp", "127.0.0.1", echo->LocalAddr().port};
    asio::co_spawn(ex, Echo(*echo, 2), asio::detached);
    transport::anytls::Client client(ClientTo(PortOf(l), "alice-secret"));
    const auto bg = context::Context::Background();
    // This stream stays open on purpose: while its session is busy, the second request has to open
    // another.
    auto first = co_await client.CreateProxy(bg, to);
    EXPECT_TRUE(first);
    (void)co_await zentra::testing::WaitUntilAsync([&] { return logs.Has("[Update padding succeed]"); },
                                                   zentra::testing::kWaitTimeout, std::chrono::milliseconds(10));
    // Read after the wait for the log line, because the scheme arrives on its own some time after
    // the stream is created.
    slot_md5 = client.PaddingSlot()->Load()->Md5();
    // A second session while the first is busy: its settings carry the new
    // digest, so the server sends nothing more.
    auto second = co_await client.CreateProxy(bg, to);
    EXPECT_TRUE(second);
    (void)co_await (*second)->Write(B("ping"));
    std::byte buf[4];
    (void)co_await net::ReadFull(**second, buf);
    // Two sessions prove that the second request sent settings of its own and did not ride on the
    // first.
    EXPECT_EQ(client.SessionPool().Sessions(), 2u);
    (void)(*first)->Close();
    (void)(*second)->Close();
    (void)client.Close();
    echo->Close();
  });
  log::SetLevel(level);
  EXPECT_EQ(slot_md5, md5);
  // A second entry would mean that the new session still announced the old digest and was sent the
  // scheme again.
  EXPECT_EQ(logs.Count("[Update padding succeed] " + md5), 1u) << logs.All();
  (void)l->Close();
}

// Goes through the outbound adapter instead of the bare client, from its options to an echoed
// message.
TEST(AnyTLSServer, AdapterDialsThroughTheInbound) {
  auto l = Start(Item(std::to_string(FreePort())));
  ASSERT_TRUE(l);
  adapter::outbound::AnyTLSOption o;
  o.Name = "at";
  o.Server = "127.0.0.1";
  o.Port = PortOf(l);
  o.Password = "alice-secret";
  o.SkipCertVerify = true;
  auto a = adapter::outbound::NewAnyTLS(o);
  ASSERT_TRUE(a) << a.error().Text();
  // No SNI is set in the options, so the server's address is used as the TLS host.
  EXPECT_EQ((*a)->TLSSettings().Host, "127.0.0.1");
  std::string echoed;
  socket::RunTask([&](auto ex) -> Task<void> {
    auto echo = socket::TcpListener::Listen(ex, net::Addr{"tcp", "127.0.0.1", 0});
    asio::co_spawn(ex, Echo(*echo, 1), asio::detached);
    constant::Metadata m;
    m.DstIP = *common::netip::ParseAddr("127.0.0.1");
    m.DstPort = echo->LocalAddr().port;
    const auto bg = context::Context::Background();
    auto c = co_await (*a)->DialContext(bg, m);
    EXPECT_TRUE(c) << c.error().Text();
    if (c) {
      (void)co_await (*c)->Write(B("round trip"));
      // Ten bytes, the exact length of "round trip"; ReadFull waits until all of them are in.
      std::byte buf[10];
      if (co_await net::ReadFull(**c, buf)) echoed = Text(buf);
      (void)(*c)->Close();
    }
    // Lets the stream's close go out before the adapter shuts its sessions.
    co_await zentra::testing::Sleep(std::chrono::milliseconds(20));
    (void)(*a)->Close();
    echo->Close();
  });
  EXPECT_EQ(echoed, "round trip");
  (void)l->Close();
}

// Answers every datagram on `s` with `tag` and the datagram, until closed.
Task<void> UdpEcho(socket::UdpConn& s, std::string tag) {
  // Large enough for any UDP payload, so datagrams are not cut on receipt.
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto got = co_await s.ReadFrom(buf);
    if (!got) co_return;
    const auto head = B(tag);
    std::vector<std::byte> reply(head.begin(), head.end());
    // The tag goes in front of the received bytes, so an answer shows which of the two servers
    // sent it.
    reply.insert(reply.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size));
    if (!co_await s.WriteTo(reply, got->from)) co_return;
  }
}

// Datagrams 1 and 3 are larger than the padded first writes of a session:
// they are cut into several writes on the way; 3 is also larger than one
// read block of a packet flow, so it must arrive whole across blocks.
std::string AnyTLSFill(int i) {
  if (i == 1) return std::string(15000, 'x');
  return i == 3 ? std::string(60000, 'y') : "";
}

// Sends datagram `first`..`first + count - 1` on one packet connection of
// `a`, each to the next of `ports` in turn, and gives each answer with the
// port it came from.
Task<std::vector<std::pair<std::string, std::uint16_t>>> UdpExchange(adapter::outbound::AnyTLS& a,
                                                                     std::vector<std::uint16_t> ports, int first,
                                                                     int count) {
  std::vector<std::pair<std::string, std::uint16_t>> out;
  constant::Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.DstIP = *common::netip::ParseAddr("127.0.0.1");
  // The association is opened with the first port, but each datagram below carries its own
  // destination.
  m.DstPort = ports[0];
  const auto bg = context::Context::Background();
  auto pc = co_await a.ListenPacketContext(bg, m);
  EXPECT_TRUE(pc) << pc.error().Text();
  if (!pc) co_return out;
  std::vector<std::byte> buf(65536);
  for (int i = first; i < first + count; ++i) {
    // With two ports, even numbers go to the first and odd ones to the second, whatever `first`
    // is: a run starting at 2 begins with the first port again.
    const net::Addr to{"udp", "127.0.0.1", ports[static_cast<std::size_t>(i) % ports.size()]};
    const std::string payload = "datagram " + std::to_string(i) + AnyTLSFill(i);
    (void)co_await (*pc)->WriteTo(B(payload), to);
    (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    auto got = co_await (*pc)->ReadFrom(buf);
    EXPECT_TRUE(got) << got.error().Text();
    // Stopping here leaves the list short, and the caller's size check then fails instead of
    // waiting through the remaining time-outs.
    if (!got) break;
    out.emplace_back(Text(std::span(buf).first(got->size)), got->from.port);
  }
  (void)(*pc)->Close();
  // Leaves time for the close to reach the pool, which the caller inspects right after this
  // returns.
  co_await zentra::testing::Sleep(std::chrono::milliseconds(20));
  co_return out;
}

// Packet connections of the adapter carry datagrams to two echo servers
// through the inbound: each answer comes back from the server it was sent
// to, and the tunnel sees each datagram with its own destination as the
// user's UDP, never the marker host. The first association opens the
// session on one context; the second, from another context, takes the same
// pooled session.
TEST(AnyTLSServer, AdapterCarriesUdpToTwoDestinations) {
  auto l = Start(Item(std::to_string(FreePort())));
  ASSERT_TRUE(l);
  adapter::outbound::AnyTLSOption o;
  o.Name = "at";
  o.Server = "127.0.0.1";
  o.Port = PortOf(l);
  o.Password = "bob-secret";
  o.SkipCertVerify = true;
  o.UDP = true;
  auto a = adapter::outbound::NewAnyTLS(o);
  ASSERT_TRUE(a) << a.error().Text();
  const std::size_t seen_before = TheTunnel().Seen().size();
  // Two separate loops stand for two callers on different contexts sharing one adapter.
  zentra::testing::IoLoop home, other;
  const net::Addr any{"udp", "127.0.0.1", 0};
  auto e1 = socket::UdpConn::Listen(home.io.get_executor(), any);
  auto e2 = socket::UdpConn::Listen(home.io.get_executor(), any);
  ASSERT_TRUE(e1 && e2);
  const std::vector<std::uint16_t> ports{(*e1)->LocalAddr().port, (*e2)->LocalAddr().port};
  asio::co_spawn(home.io, UdpEcho(**e1, "one:"), asio::detached);
  asio::co_spawn(home.io, UdpEcho(**e2, "two:"), asio::detached);

  // Sends datagrams 0 and 1; the second has the 15000-byte filling.
  auto answers = home.Run(UdpExchange(**a, ports, 0, 2));
  // The session made by the first association, number 1, is back in the pool and idle, ready for
  // the other context.
  EXPECT_EQ((*a)->Client().SessionPool().IdleSeqs(), (std::vector<std::uint64_t>{1}));
  // Sends datagrams 2 to 7, among them number 3 with its 60000-byte filling, over a session whose
  // socket lives on the first loop.
  auto away = other.Run(UdpExchange(**a, ports, 2, 6));
  answers.insert(answers.end(), away.begin(), away.end());
  ASSERT_EQ(answers.size(), 8u);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const std::string want =
        std::string(i % 2 ? "two:" : "one:") + "datagram " + std::to_string(i) + AnyTLSFill(static_cast<int>(i));
    // Compares inside EXPECT_TRUE so that a failure prints the size and the first 20 characters
    // and not up to 60000 bytes.
    EXPECT_TRUE(answers[i].first == want) << i << ": got " << answers[i].first.size() << " bytes, "
                                          << answers[i].first.substr(0, 20);
    EXPECT_EQ(answers[i].second, ports[i % 2]);
  }
  // Still one session after both runs, so the second context opened none of its own.
  EXPECT_EQ((*a)->Client().SessionPool().Sessions(), 1u);
  const auto seen = TheTunnel().Seen();
  std::size_t udp = 0;
  for (std::size_t i = seen_before; i < seen.size(); ++i) {
    EXPECT_NE(seen[i].Host, "sp.v2.udp-over-tcp.arpa");
    // Entries that are not UDP are skipped and do not advance the counter, which keeps the
    // alternation of ports below in step.
    if (seen[i].NetWork != constant::NetWork::UDP) continue;
    // Datagrams are sent one at a time, each after the previous answer, so the tunnel sees them in
    // sending order and the ports alternate.
    EXPECT_EQ(seen[i].DstPort, ports[udp % 2]);
    EXPECT_EQ(seen[i].InUser, "bob");
    ++udp;
  }
  EXPECT_EQ(udp, 8u);
  // Closes on the loop where the session was opened. The adapter is passed as a parameter, so the
  // coroutine's frame holds its own reference.
  home.Run([](std::shared_ptr<adapter::outbound::AnyTLS> a) -> Task<void> {
    (void)a->Close();
    co_await zentra::testing::Sleep(std::chrono::milliseconds(20));
  }(*a));
  (*e1)->Close();
  (*e2)->Close();
  // The echo tasks use their sockets by reference, so they get a turn to see the close and end
  // before the sockets are destroyed.
  home.Run(zentra::testing::Sleep(std::chrono::milliseconds(20)));
  (void)l->Close();
}

// An ech-key block holding a fresh key whose configuration names
// `public_name`, and that configuration as the list clients put into
// ech-opts (standard base64).
struct AnyTLSEchKey {
  std::string pem, config_list;
};
AnyTLSEchKey MakeAnyTLSEchKey(std::uint8_t id, const std::string& public_name) {
  const auto kp = common::crypto::HpkeGenerateKeyPair();
  const std::string config = component::tls::core::MakeEchConfig(id, kp.public_key, public_name);
  // Two bytes, high byte first: 288 becomes 01 20.
  auto u16 = [](std::size_t n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; };
  // The server's entry is the private key and then the configuration, each behind its own two-byte
  // length, so the reader can tell where the key ends.
  const std::string entry = u16(kp.private_key.size()) + kp.private_key + u16(config.size()) + config;
  AnyTLSEchKey out;
  out.pem = "-----BEGIN ECH KEYS-----\n" + common::base64::Encode(entry, common::base64::Encoding::Std) +
            "\n-----END ECH KEYS-----\n";
  // Clients get the configuration in list form and without the private key, while the server's
  // entry above holds the bare configuration.
  out.config_list = common::base64::Encode(component::tls::core::MarshalEchConfigList({config}),
                                           common::base64::Encoding::Std);
  return out;
}

// ECH: an adapter with the inbound's configuration list in ech-opts carries
// a stream and a datagram through an inbound holding the key (with and
// without a browser hello); a list of another key is refused by the server,
// so the handshake fails where a client without ECH would pass.
TEST(AnyTLSServer, EchThroughTheInbound) {
  const auto key = MakeAnyTLSEchKey(7, "public.anytls.test");
  // One inbound with one key serves all three cases; what varies is the client side.
  auto item = Item(std::to_string(FreePort()));
  item.EchKey = key.pem;
  auto l = Start(item);
  ASSERT_TRUE(l);
  // An empty fingerprint means that no browser hello is asked for.
  struct Case {
    std::string name, fingerprint, config_list;
    bool works;
  };
  // The last case has the same public name but a freshly generated key and another id, so the
  // failure comes from the key and not from the name.
  const Case cases[] = {
      {"plain hello", "", key.config_list, true},
      {"chrome hello", "chrome", key.config_list, true},
      {"another key", "", MakeAnyTLSEchKey(9, "public.anytls.test").config_list, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapter::outbound::AnyTLSOption o;
    o.Name = "at";
    o.Server = "127.0.0.1";
    o.Port = PortOf(l);
    o.Password = "alice-secret";
    // Differs from the key's public name, so the real server name and the outer one cannot be
    // confused.
    o.SNI = "inner.anytls.test";
    o.SkipCertVerify = true;
    o.ClientFingerprint = c.fingerprint;
    o.ECHOpts = {true, c.config_list};
    auto a = adapter::outbound::NewAnyTLS(o);
    ASSERT_TRUE(a) << a.error().Text();
    std::string echoed, err;
    std::vector<std::pair<std::string, std::uint16_t>> answers;
    // Each case has its own loop and echo servers, so tasks of one case cannot run into the next.
    zentra::testing::IoLoop loop;
    auto echo = socket::TcpListener::Listen(loop.io.get_executor(), net::Addr{"tcp", "127.0.0.1", 0});
    auto udp_echo = socket::UdpConn::Listen(loop.io.get_executor(), net::Addr{"udp", "127.0.0.1", 0});
    ASSERT_TRUE(echo && udp_echo);
    asio::co_spawn(loop.io, Echo(*echo, 1), asio::detached);
    asio::co_spawn(loop.io, UdpEcho(**udp_echo, "u:"), asio::detached);
    // The lambda captures by reference, so it must stay alive while its coroutine runs; Run
    // returns after the coroutine ends, and the lambda lasts until the end of the case.
    auto stream = [&](std::uint16_t port) -> Task<void> {
      constant::Metadata m;
      m.DstIP = *common::netip::ParseAddr("127.0.0.1");
      m.DstPort = port;
      const auto bg = context::Context::Background();
      auto conn = co_await (*a)->DialContext(bg, m);
      if (!conn) {
        // The dial error is kept for the checks below, because the last case expects one.
        err = conn.error().Text();
        co_return;
      }
      (void)co_await (*conn)->Write(B("over ech"));
      // Eight bytes, the length of "over ech".
      std::byte buf[8];
      if (co_await net::ReadFull(**conn, buf)) echoed = Text(buf);
      (void)(*conn)->Close();
      co_await zentra::testing::Sleep(std::chrono::milliseconds(20));
    };
    loop.Run(stream(echo->LocalAddr().port));
    if (c.works) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(echoed, "over ech");
      // With a single port and a count of 1 this sends just datagram 0, which has no filling, so
      // the answer is short enough to compare directly.
      answers = loop.Run(UdpExchange(**a, {(*udp_echo)->LocalAddr().port}, 0, 1));
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].first, "u:datagram 0");
    } else {
      // The full text is compared, so a failure for another reason, such as a refused connection,
      // does not pass as the expected one.
      EXPECT_EQ(err, "failed to create session: tls: server rejected ECH");
      EXPECT_EQ(echoed, "");
    }
    loop.Run([](std::shared_ptr<adapter::outbound::AnyTLS> a) -> Task<void> {
      (void)a->Close();
      co_await zentra::testing::Sleep(std::chrono::milliseconds(20));
    }(*a));
    echo->Close();
    (*udp_echo)->Close();
    // The detached echo tasks refer to sockets of this case, so they are given time to end before
    // those are destroyed.
    loop.Run(zentra::testing::Sleep(std::chrono::milliseconds(20)));
  }
  (void)l->Close();
}

}  // namespace
}  // namespace zentra::listener::anytls
