#include "transport/hysteria/conns/udp/udp.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "common/net/socket/udp_conn.h"
#include "testing/bytes.h"
#include "testing/io_loop.h"

namespace zentra::transport::hysteria::conns::udp {
namespace {

using common::net::socket::UdpConn;
using testing::B;
using namespace std::chrono_literals;

// ASSERT_* for coroutines: fails the test and ends the task.
#define HY_CO_ASSERT(cond)                 \
  if (!(cond)) {                           \
    ADD_FAILURE() << "failed: " #cond;     \
    co_return;                             \
  }

// Results keep the order of the text and its duplicates, so "5,5" gives two entries, while a
// reversed range is put in ascending order: "1002-1000" reads as 1000, 1001, 1002.
TEST(HysteriaPorts, ParsesListsAndRanges) {
  struct Case {
    std::string text;
    std::vector<std::uint16_t> want;
    // Null when the text must parse; otherwise the error expected, with `want` unused.
    const Error* err;
  };
  const std::vector<Case> cases = {
      {"443", {443}, nullptr},
      {"1000-1002,80", {1000, 1001, 1002, 80}, nullptr},
      {"1002-1000", {1000, 1001, 1002}, nullptr},
      {"5,5", {5, 5}, nullptr},
      {"1-2-3", {}, &ErrInvalidPortRange},
      {"", {}, &ErrInvalidPort},
      {"80, 81", {}, &ErrInvalidPort},
      {"65536", {}, &ErrInvalidPort},
      {"a-1", {}, &ErrInvalidPortRange},
  };
  for (const auto& c : cases) {
    auto r = ParsePorts(c.text);
    if (c.err) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().Is(*c.err)) << c.text << ": " << r.error().Text();
      EXPECT_EQ(r.error().Text(), c.err->Text());
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

class LoopbackDialer final : public PacketDialer {
 public:
  Task<Result<PacketConnPtr>> ListenPacket(const Addr&) override {
    auto ex = co_await asio::this_coro::executor;
    auto s = UdpConn::Listen(ex, {"udp", "127.0.0.1", 0});
    if (!s) co_return Fail(s.error());
    ++opened;
    PacketConnPtr pc = std::move(*s);
    co_return pc;
  }
  Task<Result<Addr>> RemoteAddr(const std::string& a) override {
    const auto colon = a.rfind(':');
    Addr out{"udp", a.substr(0, colon), static_cast<std::uint16_t>(std::stoi(a.substr(colon + 1)))};
    co_return out;
  }
  // Counts successful binds, which lets the hop test see that a second socket was opened.
  int opened = 0;
};

// Resolves the name "localhost" to 127.0.0.1, as the engine's resolver would.
class NamingDialer final : public PacketDialer {
 public:
  Task<Result<PacketConnPtr>> ListenPacket(const Addr& a) override { return inner.ListenPacket(a); }
  Task<Result<Addr>> RemoteAddr(const std::string& a) override {
    auto out = co_await inner.RemoteAddr(a);
    // A failed lookup is passed on untouched; any other host keeps the text it came with.
    if (out && out->host == "localhost") out->host = "127.0.0.1";
    co_return out;
  }
  LoopbackDialer inner;
};

TEST(HysteriaCarriers, ObfuscatedSocketRoundTripDropsInvalid) {
  testing::IoLoop loop;
  loop.Run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto key = obfs::NewXPlusObfuscator("k");
    auto a = std::make_unique<ObfsUDPConn>(std::move(*UdpConn::Listen(ex, {"udp", "127.0.0.1", 0})), key);
    auto b = std::make_unique<ObfsUDPConn>(std::move(*UdpConn::Listen(ex, {"udp", "127.0.0.1", 0})), key);
    auto raw = std::move(*UdpConn::Listen(ex, {"udp", "127.0.0.1", 0}));
    // A short packet is not valid XPlus and is skipped; the next one arrives.
    (void)co_await raw->WriteTo(B("short"), b->LocalAddr());
    auto n = co_await a->WriteTo(B("hello"), b->LocalAddr());
    EXPECT_EQ(n.value_or(0), 5u);
    std::array<std::byte, 100> buf;
    auto r = co_await b->ReadFrom(buf);
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      co_return;
    }
    EXPECT_EQ(testing::Text(std::span(buf).first(r->size)), "hello");
    EXPECT_EQ(r->from, a->LocalAddr());
  }());
}

TEST(HysteriaCarriers, HoppingSendsToListedPortsAndKeepsThePreviousSocket) {
  testing::IoLoop loop;
  loop.Run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s1 = std::move(*UdpConn::Listen(ex, {"udp", "127.0.0.1", 0}));
    auto s2 = std::move(*UdpConn::Listen(ex, {"udp", "127.0.0.1", 0}));
    const auto p1 = s1->LocalAddr().port, p2 = s2->LocalAddr().port;
    auto dialer = std::make_shared<LoopbackDialer>();
    std::string server = "127.0.0.1:" + std::to_string(p1);
    std::string ports = std::to_string(p1) + "," + std::to_string(p2);
    auto hop = co_await NewObfsUDPHopClientPacketConn(server, ports, 100ms, nullptr, dialer);
    if (!hop) {
      ADD_FAILURE() << hop.error().Text();
      co_return;
    }
    auto& h = **hop;
    EXPECT_EQ(h.ServerAddr(), (Addr{"udp-hop", "127.0.0.1", p1}));
    EXPECT_EQ(h.ServerAddr().String(), server);
    // A buffer size set now holds for the sockets of later hops too.
    auto rcvbuf = [&h] {
      // Asks for the handle on each call, so after a hop the same lambda measures the new socket.
      // -1 marks a failed query.
      int v = 0;
      socklen_t len = sizeof v;
      return ::getsockopt(h.NativeHandle(), SOL_SOCKET, SO_RCVBUF, &v, &len) == 0 ? v : -1;
    };
    const int before = rcvbuf();
    EXPECT_TRUE(h.SetReadBuffer(4096));
    EXPECT_TRUE(h.SetWriteBuffer(4096));
    const int set = rcvbuf();
    // The kernel may adjust the size it is given, so the test looks for a change and remembers the
    // result instead of expecting 4096.
    EXPECT_NE(set, before);
    // The given address is ignored: the datagram goes to the chosen port.
    const Addr elsewhere{"udp", "127.0.0.1", 9};
    auto wrote = co_await h.WriteTo(B("one"), elsewhere);
    EXPECT_TRUE(wrote);
    std::array<std::byte, 64> buf;
    // The hop connection chooses among the listed ports itself, so the receiving side has to be
    // looked up.
    UdpConn* target = h.CurrentPort() == p1 ? s1.get() : s2.get();
    auto got = co_await target->ReadFrom(buf);
    HY_CO_ASSERT(got);
    EXPECT_EQ(testing::Text(std::span(buf).first(got->size)), "one");
    const Addr old_local = got->from;

    // After a hop, a reply to the old socket still arrives, as from the server.
    (void)co_await zentra::testing::WaitUntilAsync([&] { return h.Hops() > 0; }, zentra::testing::kWaitTimeout, 20ms);
    HY_CO_ASSERT(h.Hops() >= 1u);
    EXPECT_NE(h.LocalAddr(), old_local);
    EXPECT_EQ(rcvbuf(), set);
    (void)co_await s2->WriteTo(B("late"), old_local);
    // s2 answers no matter which port got "one", and the reply must still read as coming from
    // ServerAddr, which carries p1.
    auto r = co_await h.ReadFrom(buf);
    HY_CO_ASSERT(r);
    EXPECT_EQ(testing::Text(std::span(buf).first(r->size)), "late");
    EXPECT_EQ(r->from, h.ServerAddr());
    EXPECT_GE(dialer->opened, 2);

    // The deadline has already passed when the connection is closed, so the read below shows that
    // closing wins over a timeout.
    EXPECT_TRUE(h.SetReadDeadline(common::net::Clock::now()));
    EXPECT_TRUE(h.Close());
    EXPECT_TRUE(h.Close());
    auto after = co_await h.ReadFrom(buf);
    EXPECT_TRUE(!after && after.error().Is(common::net::ErrClosed));
    auto late = co_await h.WriteTo(B("x"), elsewhere);
    EXPECT_FALSE(late);
  }());
}

// A server given by name reads as that name and the port as given, while
// datagrams go to and come from its resolved address.
TEST(HysteriaCarriers, HoppingReportsTheServerAsGiven) {
  testing::IoLoop loop;
  loop.Run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = std::move(*UdpConn::Listen(ex, {"udp", "127.0.0.1", 0}));
    const auto port = server->LocalAddr().port;
    const std::string text = "localhost:" + std::to_string(port);
    // With one listed port and a 10 s interval, no hop gets in the way of the exchange.
    auto hop = co_await NewObfsUDPHopClientPacketConn(text, std::to_string(port), 10s, nullptr,
                                                      std::make_shared<NamingDialer>());
    HY_CO_ASSERT(hop);
    auto& h = **hop;
    EXPECT_EQ(h.ServerAddr(), (Addr{"udp-hop", "localhost", port}));
    EXPECT_EQ(h.ServerAddr().String(), text);
    HY_CO_ASSERT(co_await h.WriteTo(B("ping"), h.ServerAddr()));
    std::array<std::byte, 64> buf;
    auto got = co_await server->ReadFrom(buf);
    HY_CO_ASSERT(got);
    EXPECT_EQ(testing::Text(std::span(buf).first(got->size)), "ping");
    (void)co_await server->WriteTo(B("pong"), got->from);
    auto r = co_await h.ReadFrom(buf);
    HY_CO_ASSERT(r);
    EXPECT_EQ(testing::Text(std::span(buf).first(r->size)), "pong");
    EXPECT_EQ(r->from, h.ServerAddr());
    (void)h.Close();
  }());
}

TEST(HysteriaCarriers, HoppingDropsForeignSources) {
  testing::IoLoop loop;
  loop.Run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = std::move(*UdpConn::Listen(ex, {"udp", "127.0.0.1", 0}));
    // This sender differs from the server by host, and below it uses the same key, so its packets
    // decode and only the source check can drop them.
    auto foreign = std::move(*UdpConn::Listen(ex, {"udp", "127.0.0.2", 0}));
    const auto port = server->LocalAddr().port;
    std::string server_text = "127.0.0.1:" + std::to_string(port);
    std::string ports = std::to_string(port);
    auto key = obfs::NewXPlusObfuscator("k");
    PacketDialerPtr dialer = std::make_shared<LoopbackDialer>();
    auto hop = co_await NewObfsUDPHopClientPacketConn(server_text, ports, 10s, key, dialer);
    HY_CO_ASSERT(hop);
    auto& h = **hop;
    ObfsUDPConn wrapped_foreign(std::move(foreign), obfs::NewXPlusObfuscator("k"));
    ObfsUDPConn wrapped_server(std::move(server), obfs::NewXPlusObfuscator("k"));
    (void)co_await wrapped_foreign.WriteTo(B("stranger"), h.LocalAddr());
    (void)co_await wrapped_server.WriteTo(B("server"), h.LocalAddr());
    std::array<std::byte, 64> buf;
    // The stranger's packet was sent first; reading "server" here shows that it was skipped.
    auto r = co_await h.ReadFrom(buf);
    HY_CO_ASSERT(r);
    EXPECT_EQ(testing::Text(std::span(buf).first(r->size)), "server");
    (void)h.Close();
  }());
}

}  // namespace
}  // namespace zentra::transport::hysteria::conns::udp
