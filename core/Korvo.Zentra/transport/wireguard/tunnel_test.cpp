// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/wireguard/tunnel.h"


#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

#include <gtest/gtest.h>

#include "common/base64/base64.h"
#include "common/net/owned_conn.h"
#include "component/dialer/dialer.h"
#include "testing/bytes.h"
#include "testing/io_loop.h"
#include "testing/main/package.h"
#include "testing/read.h"
#include "transport/wireguard/wgpeer_testing.h"

namespace zentra::transport::wireguard {
namespace {

namespace net = common::net;
namespace netip = common::netip;
using ::zentra::testing::ReadToEnd;
using namespace wgtest;

// The stack thread starts inside the test namespace, before any tunnel.
class WgTunnelEnvironment final : public ::testing::Environment {
 public:
  // GoogleTest sets environments up before it runs any test. A thread inherits the network
  // namespace of the thread that creates it, so the stack thread has to be started from inside the
  // namespace.
  void SetUp() override {
    if (zentra::testing::main::Selected(__FILE__)) StartStackInNamespace();
  }
};
// Initialising this constant registers the environment before main runs. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const kWgTunnelEnvironment = ::testing::AddGlobalTestEnvironment(new WgTunnelEnvironment);

// The wg tool takes keys in base64, while the text given to IpcSet carries them in hex.
std::string B64(const Key& k) {
  return common::base64::Encode(std::string_view(reinterpret_cast<const char*>(k.data()), 32),
                                common::base64::Encoding::Std);
}

// The span points into the caller's characters, so they must stay alive until the co_await on this
// task ends. Only an error is reported; the written count is not compared.
Task<Result<void>> WriteAll(net::Conn& c, std::string_view s) {
  auto w = co_await c.Write(std::as_bytes(std::span(s.data(), s.size())));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// Temporaries stay out of co_await expressions: g++ 12 mishandles those
// with destructors.
Task<Result<net::ConnPtr>> DialUdp(netip::AddrPort to) {
  const auto ctx = context::Context::Background();
  const std::string addr = to.String();
  auto c = co_await component::dialer::DialContext(ctx, "udp", addr, {});
  co_return c;
}

std::shared_ptr<Bind> LoopbackBind(std::uint16_t port) {
  BindOptions bo;
  bo.executor = StackThread::Get().Executor();
  bo.connect_mode = true;
  bo.connect_target = netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port);
  bo.dial = DialUdp;
  return std::make_shared<Bind>(std::move(bo));
}

// A stream through `tunnel` for use on the calling executor.
Task<Result<net::ConnPtr>> DialThrough(common::coro::Owned<Tunnel> tunnel, const char* addr) {
  // The call carries only a pointer to what stays in this frame.
  const netip::AddrPort ap = *netip::ParseAddrPort(addr);
  const netip::AddrPort* to = &ap;
  // The deadline is fixed before the call crosses to the stack thread, so time spent waiting there
  // counts against the 20 seconds.
  const auto deadline = net::Clock::now() + std::chrono::seconds(20);
  auto c = co_await tunnel.Call([to, deadline](Tunnel& t) { return t.DialTcp(*to, deadline); });
  if (!c) co_return Fail(c.error());
  co_return net::NewOwnedConn(tunnel.Owner(), std::move(*c));
}

// Datagrams queued in one go leave in batches (runs of one size as one
// segmented send): each arrives whole, once and in order.
TEST(WireGuardBind, BatchedSendsArriveWholeAndInOrder) {
  // The stack thread's sockets live in the test namespace.
  if (auto why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
  // Puts this thread in the namespace too, so that the receiving socket shares a loopback with the
  // stack thread's sockets.
  WgScope scope;
  ASSERT_TRUE(scope.Ok());
  const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  // The 79 datagrams, 93020 bytes in all, may arrive before the first recv, so the socket asks for
  // 4 MiB to hold them.
  const int big = 1 << 22;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  const std::uint16_t port = ntohs(sa.sin_port);
  auto bind = LoopbackBind(port);
  // Sizes: a run, a short one ending it, another run, single odd sizes.
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 70; ++i) sizes.push_back(1200);
  sizes.push_back(300);
  for (int i = 0; i < 5; ++i) sizes.push_back(1200);
  for (std::size_t n : {1500u, 20u, 1200u}) sizes.push_back(n);
  std::promise<void> queued;
  asio::post(StackThread::Get().Executor(), [&] {
    const netip::AddrPort to(*netip::ParseAddr("127.0.0.1"), port);
    // One handler queues everything without giving up the stack thread, so the bind has whole runs
    // to batch.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // Each datagram is filled with its index. The indexes run from 0 to 78 and fit a byte, so
      // the first and last byte received tell which datagram it is and expose a swap or a bad cut.
      std::vector<std::uint8_t> d(sizes[i], static_cast<std::uint8_t>(i));
      d[1] = d[2] = d[3] = 0;  // the reserved bytes, cleared by the bind
      bind->Send(to, d);
    }
    queued.set_value();
  });
  queued.get_future().wait();
  // With a timeout a lost datagram makes recv return -1 after 5 seconds, which fails the size
  // check instead of hanging the test.
  timeval tv{5, 0};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<std::uint8_t> buf(65536);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto n = ::recv(rx, buf.data(), buf.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizes[i])) << i;
    EXPECT_EQ(buf[0], static_cast<std::uint8_t>(i));
    EXPECT_EQ(buf[n - 1], static_cast<std::uint8_t>(i));
  }
  std::promise<void> closed;
  // The bind works on the stack thread, so it is closed there. Waiting for the promise keeps the
  // locals captured by reference alive until the handler is done.
  asio::post(StackThread::Get().Executor(), [&] {
    bind->Close();
    closed.set_value();
  });
  closed.get_future().wait();
  ::close(rx);
}

// Both TCPs of the stack: our own and lwIP's.
class WireGuardTunnel : public ::testing::TestWithParam<TcpStack> {
 protected:
  // The choice outlasts a single test, so TearDown puts the own stack back for whatever runs next.
  void SetUp() override { SetTcpStack(GetParam()); }
  void TearDown() override { SetTcpStack(TcpStack::kOwn); }
};

TEST_P(WireGuardTunnel, TcpAndUdpThroughWireguardGo) {
  if (auto why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
  // Declared before the peer and the servers, so it is destroyed after them: the peer's destructor
  // runs its ip command while this thread is still in the namespace.
  WgScope scope;
  ASSERT_TRUE(scope.Ok());
  // Both parameter runs share one process id, which WgGoPeer appends to the name, so the base
  // names must differ to keep the two devices apart.
  WgGoPeer peer(GetParam() == TcpStack::kOwn ? "zwgt1" : "zwgt2", "10.77.1.1/24", "fd77:1::1/64");
  ASSERT_TRUE(peer.Ok()) << peer.Error();
  const Key priv = NewPrivateKey();
  const Key psk = NewPrivateKey();
  zentra::testing::TempDir dir;
  // wg reads a preshared key from a file, not from its command line.
  const std::string pskfile = dir.Write("psk", B64(psk) + "\n");
  // WireGuard drops inner packets whose source is outside the sender's allowed addresses, so these
  // must match the prefixes in to.local below.
  ASSERT_TRUE(peer.AddPeer(B64(PublicKey(priv)), "10.77.1.2/32,fd77:1::2/128", "preshared-key " + pskfile));
  // One server takes three ports: 18080 serves GET, 18081 hashes uploads and 18082 echoes UDP. The
  // IPv6 server does the same from 18090.
  TestServer srv("10.77.1.1", 18080);
  ASSERT_TRUE(srv.Ok());
  TestServer srv6("fd77:1::1", 18090);
  ASSERT_TRUE(srv6.Ok());

  TunnelOptions to;
  to.local = {*netip::ParsePrefix("10.77.1.2/32"), *netip::ParsePrefix("fd77:1::2/128")};
  to.bind = LoopbackBind(peer.Port());
  auto tunnel = Tunnel::Open(to);
  // The public_key line opens a peer section, and the lines after it apply to that peer, so
  // private_key has to come first. The shell pipeline turns the peer's base64 key into the hex
  // this format wants.
  const std::string text = "private_key=" + KeyHex(priv) + "\npublic_key=" +
                           KeyHex(*ParseKeyHex(Trim(zentra::testing::Shell(
                               "echo " + peer.PublicKey() + " | base64 -d | od -An -tx1 | tr -d ' \\n'")))) +
                           "\nendpoint=127.0.0.1:" + std::to_string(peer.Port()) + "\npreshared_key=" + KeyHex(psk) +
                           "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
  zentra::testing::IoLoop loop;
  auto owner = tunnel.Owner();
  auto dial = [&](const char* addr) { return DialThrough(tunnel, addr); };
  // The coroutine uses its captures through the lambda object, a temporary that lives until Run
  // returns, so Run must finish the task before this statement ends. Failures leave by co_return
  // because GoogleTest's ASSERT macros use a plain return, which a coroutine cannot contain.
  loop.Run([&]() -> Task<void> {
    auto set = co_await tunnel.Call([&](Tunnel& t) { return t.IpcSet(text); });
    EXPECT_TRUE(set) << set.error().Text();
    auto started = co_await tunnel.Call([](Tunnel& t) { return t.Start(); });
    EXPECT_TRUE(started);

    // A large download arrives whole.
    for (const char* addr : {"10.77.1.1:18080", "[fd77:1::1]:18090"}) {
      auto c = co_await dial(addr);
      EXPECT_TRUE(c) << c.error().Text();
      if (!c) co_return;
      // An HTTP/1.0 server closes the connection after its answer, and that close is what ends
      // ReadToEnd.
      EXPECT_TRUE(co_await WriteAll(**c, "GET /8000000 HTTP/1.0\r\n\r\n"));
      auto all = co_await ReadToEnd(**c);
      EXPECT_TRUE(all) << all.error().Text();
      if (!all) co_return;
      const auto head_end = all->find("\r\n\r\n");
      EXPECT_NE(head_end, std::string::npos);
      // The 4 is the blank line that ends the header: with head_end at 150, a full answer is
      // 8000154 bytes long.
      EXPECT_EQ(all->size() - head_end - 4, 8000000u) << addr;
      EXPECT_EQ(Sha256Hex(std::string_view(*all).substr(head_end + 4)), BodyHash(8000000)) << addr;
    }
    // A reader that stalls: the window closes (the peer probes it) and
    // opens again; nothing is lost.
    {
      auto c = co_await dial("10.77.1.1:18080");
      EXPECT_TRUE(c);
      if (!c) co_return;
      EXPECT_TRUE(co_await WriteAll(**c, "GET /12000000 HTTP/1.0\r\n\r\n"));
      co_await zentra::testing::Sleep(std::chrono::milliseconds(1500));
      auto all = co_await ReadToEnd(**c);
      EXPECT_TRUE(all);
      if (!all) co_return;
      const auto head_end = all->find("\r\n\r\n");
      EXPECT_EQ(Sha256Hex(std::string_view(*all).substr(head_end + 4)), BodyHash(12000000));
    }
    // A closed port is refused.
    {
      // The servers hold 18080 to 18082 and 18090 to 18092, so nothing listens on this port.
      auto c = co_await dial("10.77.1.1:18099");
      EXPECT_FALSE(c);
      if (!c) {
        EXPECT_NE(c.error().Text().find("connection refused"), std::string::npos) << c.error().Text();
      }
    }
    // An upload arrives whole, in segments that each fit the tunnel's MTU:
    // the peer's kernel puts no fragments together meanwhile (its own MSS
    // is larger than ours).
    for (const char* addr : {"10.77.1.1:18081", "[fd77:1::1]:18091"}) {
      // The counter covers the namespace's whole life, so only its change across this upload means
      // anything.
      const long fragments = FragmentsReassembled();
      auto c = co_await dial(addr);
      EXPECT_TRUE(c);
      if (!c) co_return;
      std::string up(5000000, '\0');
      // Neighbouring bytes differ (0, 221, 187 for the first three), so a lost or shifted piece
      // changes the hash.
      for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>((i * 7919) >> 3);
      const std::string len_line = std::to_string(up.size()) + "\n";
      // The server reads this line as the byte count and answers after that many bytes, so the
      // upload needs no half-close to mark its end.
      EXPECT_TRUE(co_await WriteAll(**c, len_line));
      EXPECT_TRUE(co_await WriteAll(**c, up));
      auto all = co_await ReadToEnd(**c);
      EXPECT_TRUE(all);
      if (all) {
        EXPECT_EQ(*all, Sha256Hex(up)) << addr;
      }
      EXPECT_EQ(FragmentsReassembled(), fragments) << addr << ": our segments came in IP fragments";
    }
    // UDP of our own stack.
    for (const char* addr : {"10.77.1.1:18082", "[fd77:1::1]:18092"}) {
      const netip::AddrPort ap = *netip::ParseAddrPort(addr);
      const netip::AddrPort* app = &ap;
      // ListenUdp is given the remote address here, the same one the datagrams are sent to.
      auto pc = co_await tunnel.Call([app](Tunnel& t) { return t.ListenUdp(*app); });
      EXPECT_TRUE(pc) << pc.error().Text();
      if (!pc) co_return;
      auto u = net::NewOwnedPacketConn(owner, std::move(*pc));
      const net::Addr dst{"udp", ap.Addr().String(), ap.Port()};
      std::string got;
      // UDP may lose a datagram, so the ping is sent up to five times, with two seconds to wait
      // for each echo. The length 13 leaves out the literal's closing null.
      for (int attempt = 0; attempt < 5 && got.empty(); ++attempt) {
        EXPECT_TRUE(co_await u->WriteTo(std::as_bytes(std::span("ping over udp", 13)), dst));
        (void)u->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
        std::vector<std::byte> buf(2048);
        auto r = co_await u->ReadFrom(buf);
        if (r) {
          got.assign(reinterpret_cast<const char*>(buf.data()), r->size);
          EXPECT_EQ(r->from.port, ap.Port());
        }
      }
      EXPECT_EQ(got, "ping over udp") << addr;
      // An answer larger than the tunnel's MTU comes in IP fragments.
      std::string big;
      for (int attempt = 0; attempt < 5 && big.empty(); ++attempt) {
        // The server takes the number after "big " and returns that many bytes of the body GET
        // serves, so BodyHash can check the answer.
        EXPECT_TRUE(co_await u->WriteTo(std::as_bytes(std::span("big 3000", 8)), dst));
        (void)u->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
        std::vector<std::byte> buf(65536);
        if (auto r = co_await u->ReadFrom(buf)) big.assign(reinterpret_cast<const char*>(buf.data()), r->size);
      }
      EXPECT_EQ(big.size(), 3000u) << addr;
      EXPECT_EQ(Sha256Hex(big), BodyHash(3000)) << addr;
      // Datagrams of ours larger than the MTU leave in IP fragments: the
      // peer's kernel puts them together and echoes each whole, up to the
      // largest a datagram holds; one byte more is refused.
      const std::size_t largest = ap.Addr().Is4() ? 65507 : 65527;
      // With the default MTU of 1408 even 1400 bytes need fragments, since the IPv4 and UDP
      // headers bring them to 1428. The largest size is 65535 less 20 and 8 header bytes for IPv4,
      // and less only 8 for IPv6, whose length field leaves out the fixed header.
      for (std::size_t n : {std::size_t{1400}, std::size_t{3000}, largest}) {
        std::string sent(n, '\0');
        // The size is part of the pattern: 1400 bytes start with 'w' and 3000 with 'k', so
        // payloads of different sizes differ in content too.
        for (std::size_t i = 0; i < n; ++i) sent[i] = static_cast<char>('a' + (i * 31 + n) % 26);
        std::string echoed;
        for (int attempt = 0; attempt < 5 && echoed.empty(); ++attempt) {
          auto w = co_await u->WriteTo(std::as_bytes(std::span(sent)), dst);
          EXPECT_TRUE(w) << n << " bytes: " << w.error().Text();
          if (!w) break;
          (void)u->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
          std::vector<std::byte> buf(65536);
          // An echo of an earlier try or size is passed over.
          while (auto r = co_await u->ReadFrom(buf)) {
            // Reading goes on until an echo of this size comes or the deadline fails the read;
            // only then does the outer loop send again.
            if (r->size != n) continue;
            echoed.assign(reinterpret_cast<const char*>(buf.data()), r->size);
            break;
          }
        }
        EXPECT_EQ(echoed.size(), n) << addr;
        EXPECT_TRUE(echoed == sent) << addr << ", " << n << " bytes";
      }
      const std::string too_large(largest + 1, 'x');
      auto refused = co_await u->WriteTo(std::as_bytes(std::span(too_large)), dst);
      EXPECT_FALSE(refused) << addr;
      if (!refused) {
        EXPECT_EQ(refused.error().Text(), "message too long");
      }
      (void)u->Close();
    }
  }());
  EXPECT_NE(peer.Show("latest-handshakes").find('\t'), std::string::npos);
  // Close touches the timer, the stack and the device, so it is posted to the stack thread instead
  // of being run from this one.
  tunnel.Post([](Tunnel& t) { t.Close(); });
  tunnel.Close();
}

// Every 25th data message lost each way (through a relay): streams both
// ways still arrive whole, by retransmission.
TEST_P(WireGuardTunnel, LossyPathThroughRelay) {
  if (auto why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
  WgScope scope;
  ASSERT_TRUE(scope.Ok());
  WgGoPeer peer(GetParam() == TcpStack::kOwn ? "zwgt3" : "zwgt4", "10.77.3.1/24");
  ASSERT_TRUE(peer.Ok()) << peer.Error();
  const Key priv = NewPrivateKey();
  ASSERT_TRUE(peer.AddPeer(B64(PublicKey(priv)), "10.77.3.2/32"));
  // The relay counts each direction apart and drops the 25th, 50th and so on of the data messages
  // of 100 bytes or more. Handshakes always pass, and so does a bare 40-byte ACK, which is padded
  // to 48 and grows to 80 with WireGuard's 32 bytes.
  Relay relay(peer.Port(), "", "", 25);
  ASSERT_TRUE(relay.Ok());
  TestServer srv("10.77.3.1", 18380);
  ASSERT_TRUE(srv.Ok());

  TunnelOptions to;
  to.local = {*netip::ParsePrefix("10.77.3.2/32")};
  // Both the bind and the endpoint line below name the relay's port, not the peer's, so the outer
  // traffic crosses the relay.
  to.bind = LoopbackBind(relay.Port());
  auto tunnel = Tunnel::Open(to);
  const std::string text = "private_key=" + KeyHex(priv) + "\npublic_key=" +
                           KeyHex(*ParseKeyHex(Trim(zentra::testing::Shell(
                               "echo " + peer.PublicKey() + " | base64 -d | od -An -tx1 | tr -d ' \\n'")))) +
                           "\nendpoint=127.0.0.1:" + std::to_string(relay.Port()) + "\nallowed_ip=0.0.0.0/0\n";
  zentra::testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    auto set = co_await tunnel.Call([&](Tunnel& t) { return t.IpcSet(text); });
    EXPECT_TRUE(set) << set.error().Text();
    auto started = co_await tunnel.Call([](Tunnel& t) { return t.Start(); });
    EXPECT_TRUE(started);
    {
      // In the download the lost data segments are the peer kernel's, so our stack has to hold its
      // place at each gap until the missing piece is sent again. At this MTU 3000000 bytes take
      // over 2000 messages, of which more than 80 are dropped.
      auto c = co_await DialThrough(tunnel, "10.77.3.1:18380");
      EXPECT_TRUE(c) << c.error().Text();
      if (!c) co_return;
      EXPECT_TRUE(co_await WriteAll(**c, "GET /3000000 HTTP/1.0\r\n\r\n"));
      auto all = co_await ReadToEnd(**c);
      EXPECT_TRUE(all) << all.error().Text();
      if (!all) co_return;
      const auto head_end = all->find("\r\n\r\n");
      EXPECT_EQ(Sha256Hex(std::string_view(*all).substr(head_end + 4)), BodyHash(3000000));
    }
    {
      // In the upload the lost segments are our own, so here the stack under test does the
      // retransmitting. Port 18381 is the server's hashing port.
      auto c = co_await DialThrough(tunnel, "10.77.3.1:18381");
      EXPECT_TRUE(c);
      if (!c) co_return;
      std::string up(2000000, '\0');
      for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>((i * 7919) >> 3);
      EXPECT_TRUE(co_await WriteAll(**c, std::to_string(up.size()) + "\n"));
      EXPECT_TRUE(co_await WriteAll(**c, up));
      auto all = co_await ReadToEnd(**c);
      EXPECT_TRUE(all);
      if (all) {
        EXPECT_EQ(*all, Sha256Hex(up));
      }
    }
  }());
  tunnel.Post([](Tunnel& t) { t.Close(); });
  tunnel.Close();
}

// Each TEST_P above runs once for each stack, and the generator names the runs Own and Lwip
// instead of by index.
INSTANTIATE_TEST_SUITE_P(Stacks, WireGuardTunnel, ::testing::Values(TcpStack::kOwn, TcpStack::kLwip),
                         [](const auto& i) { return i.param == TcpStack::kOwn ? std::string("Own") : std::string("Lwip"); });

}  // namespace
}  // namespace zentra::transport::wireguard
