/*
 * Exercises the dialer in two ways: whole dials over real loopback sockets, and the dual-stack
 * race fed with family dials whose outcome and delay are fixed beforehand. The socket tests mostly
 * go through DialLocal, which returns plain values rather than a live connection. The race tests
 * go from Race into DualStackDialContext, which calls back into ScriptedDial; the Script it reads
 * also records which fake connections were closed. Concurrency, the hosts table, the interface
 * name and the routing mark are process-wide, so a test that changes one puts it back before the
 * next test runs.
 */
#include "component/dialer/dialer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <map>

#include "common/net/socket/loopback.h"
#include "common/net/socket/tcp_conn.h"
#include "common/netip/asio.h"
#include "common/net/socket/udp_conn.h"
#include "component/iface/iface.h"
#include "log/log.h"
#include "testing/fresh_process.h"

namespace zentra::component::dialer {
namespace {

namespace net = common::net;
using net::socket::RunTask;
using net::socket::TcpConn;
using net::socket::TcpListener;

// The text must be a valid address, because the parse result is dereferenced without a check.
Addr A(const char* s) { return *common::netip::ParseAddr(s); }
// Nothing here cancels this context, so a scripted dial that waits on its own context is released
// when the race finishes and cancels the child context.
const context::Context kBg = context::Context::Background();

// Answers every name with a fixed list.
class FixedResolver final : public resolver::Resolver {
 public:
  // The list goes out unfiltered by family and as a success even when empty. An empty list
  // therefore passes resolution and fails later in the dial, which is why the expected text is "no
  // ip address" without the "dns resolve failed: " prefix.
  explicit FixedResolver(resolver::Addrs a) : a_(std::move(a)) {}
  Task<Result<resolver::Addrs>> LookupIP(const context::Context&, std::string) override { co_return a_; }
  Task<Result<resolver::Addrs>> LookupIPv4(const context::Context&, std::string) override { co_return a_; }
  Task<Result<resolver::Addrs>> LookupIPv6(const context::Context&, std::string) override { co_return a_; }

 private:
  resolver::Addrs a_;
};

// Dials `address` with `options` against a fresh listener on 127.0.0.1, whose
// port replaces "PORT" in the address. The connection itself is closed before
// its io_context goes: what is kept is its remote host, or the dial error.
struct Dialed {
  // Starts as an error, so a task that ends early cannot pass for a successful dial.
  Result<std::string> conn = Fail(Error("unset"));
  // Stays empty when the socket is not bound, when the dial fails and when the connection is not a
  // TcpConn.
  std::string bound_device;
};
// The task works on the parameters and on `out` by reference; this holds because RunTask comes
// back only after the task has ended.
Dialed DialLocal(std::string network, std::string address, Options options) {
  Dialed out;
  RunTask([&](auto ex) -> Task<void> {
    // Nobody accepts on this listener: the kernel completes the handshake from the listen backlog,
    // which is enough for the dial to succeed.
    auto l = TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
    // An address without the marker is dialled as written, which the cases with a fixed port or no
    // port at all rely on. The 4 is the length of "PORT".
    if (auto at = address.find("PORT"); at != std::string::npos)
      address.replace(at, 4, std::to_string(l->LocalAddr().port));
    auto conn = co_await DialContext(kBg, network, address, options);
    if (conn) {
      if (auto* tcp = dynamic_cast<TcpConn*>(conn->get())) {
        // Zeroed first, so a socket bound to no device reads back as the empty string.
        char dev[IFNAMSIZ] = {};
        socklen_t len = sizeof(dev);
        getsockopt(tcp->Socket().native_handle(), SOL_SOCKET, SO_BINDTODEVICE, dev, &len);
        out.bound_device = dev;
      }
      out.conn = (*conn)->RemoteAddr().host;
      (void)(*conn)->Close();
    } else {
      out.conn = Fail(conn.error());
    }
    l->Close();
  });
  return out;
}

// The error text tells which step refused the dial. "ip" gets through resolution and falls out at
// the final network check. The port "-1" over "tcp" takes the shortcut for IPv4 literals, which
// wraps the error with "connect failed: ", while the bad ports over "tcp4" go through
// SerialDialContext and keep the bare parse error.
TEST(Dialer, NetworksAndResolution) {
  auto mapped = std::make_shared<FixedResolver>(resolver::Addrs{A("::ffff:127.0.0.1")});
  auto empty = std::make_shared<FixedResolver>(resolver::Addrs{});
  struct Case {
    const char* network;
    const char* address;
    Options options;
    const char* want_error;  // nullptr: connects
  } cases[] = {
      {"tcp", "127.0.0.1:PORT", {}, nullptr},
      {"tcp6", "127.0.0.1:PORT", {WithOnlySingleStack(true)}, nullptr},  // tcp6 becomes tcp4
      {"tcp", "[::1]:PORT", {WithOnlySingleStack(true)}, "dns resolve failed: ip version error"},
      {"tcp4", "[::1]:PORT", {}, "dns resolve failed: ip version error"},
      {"ip", "127.0.0.1:PORT", {}, "invalided network stack"},
      {"tcp", "127.0.0.1", {}, "address 127.0.0.1: missing port in address"},
      {"tcp", "mapped.test:PORT", {WithResolver(mapped)}, nullptr},
      {"tcp", "nothing.test:PORT", {WithResolver(empty)}, "no ip address"},
      {"tcp4", "nothing.test:PORT", {WithResolver(empty)}, "no ip address"},
      // Ports that are not a decimal number up to 65535 fail as their text does.
      {"tcp4", "127.0.0.1:http", {}, R"(invalid port "http" parsing "127.0.0.1:http")"},
      {"tcp4", "127.0.0.1:65536", {}, R"(invalid port "65536" parsing "127.0.0.1:65536")"},
      {"tcp", "127.0.0.1:-1", {}, R"(connect failed: invalid port "-1" parsing "127.0.0.1:-1")"},
  };
  for (const auto& c : cases) {
    auto d = DialLocal(c.network, c.address, c.options);
    if (c.want_error == nullptr) {
      ASSERT_TRUE(d.conn.has_value()) << c.network << " " << c.address << ": " << d.conn.error().Text();
      EXPECT_EQ(*d.conn, "127.0.0.1");
    } else {
      ASSERT_FALSE(d.conn.has_value()) << c.network << " " << c.address;
      EXPECT_EQ(d.conn.error().Text(), c.want_error);
    }
  }
}

// The serial dial is refused at the first address and moves on to the second; the concurrent one
// starts both and returns the first that connects, so the refusal does not decide the outcome
// either way.
TEST(Dialer, SerialAndConcurrentDialOverTheList) {
  // 127.0.0.2 has no listener on the port; 127.0.0.1 does.
  auto list = std::make_shared<FixedResolver>(resolver::Addrs{A("127.0.0.2"), A("127.0.0.1")});
  for (bool concurrent : {false, true}) {
    SetTcpConcurrent(concurrent);
    EXPECT_EQ(GetTcpConcurrent(), concurrent);
    auto d = DialLocal("tcp4", "x.test:PORT", {WithResolver(list)});
    ASSERT_TRUE(d.conn.has_value()) << d.conn.error().Text();
    // Both addresses are IPv4, so both modes come down to one list of two failures. Joining two
    // errors puts one newline between them, and the serial mode's "connect failed: " prefix adds
    // none.
    auto both = DialLocal("tcp", "x.test:1", {WithResolver(list)});
    ASSERT_FALSE(both.conn.has_value());
    const std::string text = both.conn.error().Text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;  // two joined errors
  }
  // Later tests count on the serial mode. With concurrency left on, a "tcp" dial without a
  // preference would go straight to ParallelDialContext, whose errors lack the "connect failed: "
  // prefix that InterfaceBinding expects.
  SetTcpConcurrent(false);
}

// An IPv4 literal the hosts map is dialled at the mapped address, serially and
// concurrently; one they do not map is dialled as it is.
TEST(Dialer, HostsMapAnIPv4Literal) {
  class OneHost final : public resolver::Hosts {
   public:
    // A non-empty answer keeps the dialer from taking the literal as it is and sends it through
    // the resolver. An empty answer means the host is not mapped.
    resolver::Addrs Search(const std::string& host) const override {
      return host == "127.0.0.3" ? resolver::Addrs{A("127.0.0.1")} : resolver::Addrs{};
    }
  };
  resolver::HostsSlot.Store(std::make_shared<OneHost>());
  for (bool concurrent : {false, true}) {
    SetTcpConcurrent(concurrent);
    auto mapped = DialLocal("tcp", "127.0.0.3:PORT", {});
    ASSERT_TRUE(mapped.conn.has_value()) << concurrent << ": " << mapped.conn.error().Text();
    EXPECT_EQ(*mapped.conn, "127.0.0.1");
    auto plain = DialLocal("tcp", "127.0.0.4:PORT", {});  // nobody listens there
    ASSERT_FALSE(plain.conn.has_value()) << concurrent;
    EXPECT_NE(plain.conn.error().Text().find("refused"), std::string::npos) << plain.conn.error().Text();
  }
  SetTcpConcurrent(false);
  // The slot is shared by the whole process; emptying it keeps the mapping out of the tests that
  // follow.
  resolver::HostsSlot.Store(nullptr);
}

// Issues connect(2) and reports the local end, as the loopback detector does.
class NotingWatcher final : public ConnectWatcher {
 public:
  Connecting Connect(const context::Context&, int fd, const AddrPort& to) override {
    Connecting out;
    const auto remote = common::netip::ToTcpEndpoint(to);
    // errno is saved at once, before getsockname can overwrite it. On a non-blocking socket
    // EINPROGRESS is a normal value here and means that the handshake goes on.
    if (::connect(fd, remote.data(), static_cast<socklen_t>(remote.size())) != 0) out.error = errno;
    asio::ip::tcp::endpoint local;
    // The length goes in as the room available and comes back as the size written. The endpoint is
    // then resized to it, so that it holds the address the kernel gave.
    auto len = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd, local.data(), &len) == 0) {
      local.resize(len);
      out.local = common::netip::FromEndpoint(local);
    }
    return out;
  }
};

// A dialled stream knows both its ends as the kernel has them (whether or not
// a watcher saw the local one) without asking, and its socket is
// non-blocking and closed on exec.
TEST(Dialer, StreamEndsAndDescriptorFlags) {
  for (bool watched : {false, true}) {
    RunTask([&](auto ex) -> Task<void> {
      auto l = TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
      Options options;
      if (watched) options.push_back(WithConnectWatcher(std::make_shared<NotingWatcher>()));
      auto conn = co_await DialContext(kBg, "tcp", l->LocalAddr().String(), options);
      EXPECT_TRUE(conn.has_value()) << watched;
      // Google Test's ASSERT macros leave with a plain return, which a coroutine may not contain,
      // so the task checks with EXPECT and leaves by co_return.
      if (!conn) co_return;
      auto* tcp = dynamic_cast<TcpConn*>(conn->get());
      EXPECT_NE(tcp, nullptr);
      if (tcp == nullptr) co_return;
      const int fd = tcp->Socket().native_handle();
      // The socket's own answers are the reference: the addresses the connection reports are
      // compared with what the kernel says now, with and without a watcher.
      boost::system::error_code ec;
      const auto local = tcp->Socket().local_endpoint(ec);
      const auto remote = tcp->Socket().remote_endpoint(ec);
      EXPECT_EQ((*conn)->LocalAddr(), net::socket::FromEndpoint("tcp", local.address(), local.port())) << watched;
      EXPECT_EQ((*conn)->RemoteAddr(), net::socket::FromEndpoint("tcp", remote.address(), remote.port()));
      EXPECT_EQ((*conn)->RemoteAddr(), l->LocalAddr());
      // The two flags live in different places: O_NONBLOCK is a status flag read with F_GETFL,
      // FD_CLOEXEC a descriptor flag read with F_GETFD.
      EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      // Asio's own operations still work on it.
      auto accepted = co_await l->Accept();
      EXPECT_TRUE(accepted.has_value());
      const std::string ping = "ping";
      auto w = co_await (*conn)->Write(std::as_bytes(std::span(ping)));
      EXPECT_TRUE(w.has_value());
      std::array<std::byte, 8> buf{};
      auto r = co_await (*accepted)->Read(buf);
      // A failed read counts as 0 bytes, so it shows up as a mismatch with the 4 bytes sent.
      EXPECT_EQ(r.value_or(0), ping.size());
      (void)(*conn)->Close();
      l->Close();
    });
  }
}

// A loopback port nobody listens on fails the dial with the kernel's refusal,
// whether or not a watcher issued the connect (one look at the socket tells a
// watched loopback dial that it is over).
TEST(Dialer, RefusedLoopbackDialFails) {
  for (bool watched : {false, true}) {
    RunTask([&](auto ex) -> Task<void> {
      // Listening on port 0 and closing again yields a port the system has just picked and that
      // now has no listener. The address is read before the close.
      auto l = TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
      const std::string address = l->LocalAddr().String();
      l->Close();
      Options options;
      if (watched) options.push_back(WithConnectWatcher(std::make_shared<NotingWatcher>()));
      auto conn = co_await DialContext(kBg, "tcp", address, options);
      EXPECT_FALSE(conn.has_value()) << watched;
      if (!conn) {
        EXPECT_NE(conn.error().Text().find("refused"), std::string::npos) << conn.error().Text();
      }
    });
  }
}

TEST(Dialer, InterfaceBinding) {
  // A loopback destination is never bound, even with an interface named.
  auto d = DialLocal("tcp", "127.0.0.1:PORT", {WithInterface("lo")});
  ASSERT_TRUE(d.conn.has_value()) << d.conn.error().Text();
  EXPECT_EQ(d.bound_device, "");

  // The count includes the "." and ".." entries and the descriptor opendir itself holds. These are
  // the same in both counts, so only the comparison means anything.
  auto count_fds = [] {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
      while (readdir(dir) != nullptr) ++n;
      closedir(dir);
    }
    return n;
  };
  const int before = count_fds();
  // DialOne resolves the interface before it looks at where the destination lies, so an unknown
  // name fails even a loopback dial. ListenPacket differs: it drops the name for a loopback
  // remote.
  auto missing = DialLocal("tcp", "127.0.0.1:PORT", {WithInterface("nosuch0")});
  ASSERT_FALSE(missing.conn.has_value());
  EXPECT_EQ(missing.conn.error().Text(), "connect failed: interface not found");  // raced
  EXPECT_EQ(DialLocal("tcp4", "127.0.0.1:PORT", {WithInterface("nosuch0")}).conn.error().Text(),
            "interface not found");
  // An equal count shows that the failed dials left no descriptor behind, neither their own nor
  // the listener's.
  EXPECT_EQ(count_fds(), before);

  // The option's name is empty in the next dial, so ChooseInterface falls through to this one. It
  // is emptied again afterwards, or every later dial without an interface of its own would fail.
  OutboundInterfaceName.Store("nosuch0");  // the process-wide name counts too
  EXPECT_EQ(DialLocal("tcp4", "127.0.0.1:PORT", {}).conn.error().Text(), "interface not found");
  OutboundInterfaceName.Store("");
}

// The warning comes once in a process's life, so the count is taken in a
// process that has not given it yet.
TEST(Dialer, RoutingMarkWarnsOnce) {
  zentra::testing::InFreshProcess([] {
    int warnings = 0;
    log::SetOutputForTest([&](std::string_view line) {
      if (line.find("Routing mark on socket is not supported on current platform") != std::string_view::npos)
        ++warnings;
    });
    EXPECT_TRUE(DialLocal("tcp", "127.0.0.1:PORT", {WithRoutingMark(7)}).conn.has_value());
    // The first dial warns for its own mark, 7. The second has mark 0 and falls back to this 9, so
    // it reaches the warning as well, and the Once behind it lets just one line out.
    OutboundRoutingMark = 9;
    EXPECT_TRUE(DialLocal("tcp", "127.0.0.1:PORT", {}).conn.has_value());
    OutboundRoutingMark = 0;
    // The sink writes to a local counter, so it is removed before that counter goes out of scope.
    log::SetOutputForTest(nullptr);
    EXPECT_EQ(warnings, 1);
  });
}

// g++ 12 misreads Asio's recycled frame allocation here as a mismatched delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<void> UdpChecks(asio::any_io_executor ex) {
  // Despite its name this socket sends nothing back; it only receives the datagram at the end. The
  // "udp" network with ":0" further down binds the IPv6 wildcard with v6-only turned off.
  auto echo = net::socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0});
  const auto at = (*echo)->LocalAddr();
  const std::string udp = "udp", any = ":0", target = at.String();
  // A loopback remote resolves no interface, so a missing name does no harm.
  const AddrPort loop(A("127.0.0.1"), at.port);
  Options reuse{WithInterface("nosuch0"), WithAddrReuse(true)};
  auto pc = co_await ListenPacket(kBg, udp, any, loop, reuse);
  EXPECT_TRUE(pc.has_value()) << pc.error().Text();
  // A global unicast remote keeps the interface name, so the unknown one fails the call before a
  // socket is opened. No datagram is ever sent to this address.
  const AddrPort global(A("192.0.2.1"), 53);
  Options missing{WithInterface("nosuch0")};
  auto bad = co_await ListenPacket(kBg, udp, any, global, missing);
  EXPECT_FALSE(bad.has_value());
  // No local address at all: any address, a port the system picks.
  const std::string no_local;
  Options plain;
  auto unbound = co_await ListenPacket(kBg, udp, no_local, loop, plain);
  EXPECT_TRUE(unbound.has_value()) << unbound.error().Text();
  if (unbound) {
    EXPECT_NE((*unbound)->LocalAddr().port, 0);
  }

  Options none;
  auto conn = co_await DialContext(kBg, udp, target, none);
  EXPECT_TRUE(conn.has_value());
  if (!conn) co_return;
  const std::string hello = "hello";
  const auto bytes = std::as_bytes(std::span(hello));
  auto w = co_await (*conn)->Write(bytes);
  EXPECT_TRUE(w.has_value());
  std::vector<std::byte> buf(64);
  auto got = co_await (*echo)->ReadFrom(buf);
  EXPECT_TRUE(got.has_value());
  EXPECT_EQ(got->size, hello.size());
  // Connecting a UDP socket fixes its local end, so the sender the receiver sees must be the
  // address the connection reports.
  EXPECT_EQ(got->from, (*conn)->LocalAddr());
}

#pragma GCC diagnostic pop

TEST(Dialer, ListenPacketAndConnectedUdp) { RunTask(UdpChecks); }

// ---- The dual-stack race, with scripted family dials.

class FakeConn final : public net::Conn {
 public:
  // `closed` belongs to the Script, which must outlive the connection.
  FakeConn(std::string family, std::map<std::string, bool>* closed) : family_(std::move(family)), closed_(closed) {}
  Task<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Fail(net::ErrEof); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  // Only an explicit Close is recorded, not destruction. The tests can thus tell a connection the
  // race closed from one it merely dropped.
  Result<void> Close() override { return ((*closed_)[family_] = true, Result<void>{}); }
  net::Addr LocalAddr() const override { return {}; }
  // The host carries the family name; Family reads it back to tell which dial won.
  net::Addr RemoteAddr() const override { return {"tcp", family_, 0}; }
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::string family_;
  std::map<std::string, bool>* closed_;
};

// What one family does: after `after`, succeed, fail, or (never) wait for the
// context.
struct Step {
  enum { kOk, kFail, kNever } what;
  std::chrono::milliseconds after{0};
};
struct Script {
  Step v4, v6;
  std::map<std::string, bool> closed;
};

// The race splits the addresses by family before it calls a dial, so the first one speaks for the
// whole list. The context is taken by value and lives in the coroutine's own frame across its
// suspensions.
Task<Result<net::ConnPtr>> ScriptedDial(Script* s, context::Context ctx, std::vector<Addr> ips) {
  const std::string family = ips.front().Is4() ? "v4" : "v6";
  const Step step = family == "v4" ? s->v4 : s->v6;
  if (step.what == Step::kNever) {
    // Ends when the race returns and its guard cancels the context. Err is set by then, and the
    // failure pushed afterwards is discarded.
    co_await ctx.Wait();
    co_return Fail(*ctx.Err());
  }
  // The timer does not listen to the context, so a cancelled step still runs its full time and may
  // deliver a connection after the race has returned. NoPreferenceFirstWinsOtherClosed needs
  // exactly that late arrival.
  asio::steady_timer t(co_await asio::this_coro::executor, step.after);
  co_await t.async_wait(kAwait);
  if (step.what == Step::kFail) co_return Fail(Error(family + " refused"));
  co_return std::make_unique<FakeConn>(family, &s->closed);
}

struct RaceOutcome {
  Result<net::ConnPtr> conn = Fail(Error("unset"));
  std::chrono::milliseconds took{0};
};
// The winning connection leaves the task here, unlike in DialLocal: a FakeConn holds no I/O
// object, so it may outlive the io_context.
RaceOutcome Race(Script& s, int prefer) {
  RaceOutcome out;
  RunTask([&](auto) -> Task<void> {
    // A plain function that only forwards: what the dial needs is already in ScriptedDial's frame
    // when it returns.
    FamilyDialFn fn = [&s](const context::Context& ctx, std::string, std::vector<Addr> ips, std::string, Option) {
      return ScriptedDial(&s, ctx, std::move(ips));
    };
    Option opt;
    opt.prefer = prefer;
    // One address of each family, so that both are raced. They only select a script and are not
    // contacted.
    std::vector<Addr> ips{A("192.0.2.1"), A("2001:db8::1")};
    const auto start = std::chrono::steady_clock::now();
    out.conn = co_await DualStackDialContext(kBg, fn, "tcp", ips, "80", opt);
    // Measured inside the task, so the time RunTask goes on waiting for late dials is left out.
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  });
  return out;
}

std::string Family(const RaceOutcome& o) { return o.conn ? (*o.conn)->RemoteAddr().host : ""; }

using std::chrono::milliseconds;

// With IPv6 preferred, the IPv4 connection at 50 ms is not primary and is held. The queue then
// stays silent until the tick at 300 ms, where the held connection is returned while the IPv6 dial
// is still pending.
TEST(DualStack, PreferredFamilyPendingFallbackAtTick) {
  Script s{{Step::kOk, milliseconds(50)}, {Step::kNever}, {}};
  auto o = Race(s, 6);
  EXPECT_EQ(Family(o), "v4");
  EXPECT_GE(o.took, milliseconds(290));  // held until the 300 ms tick
  EXPECT_LT(o.took, milliseconds(3000));
}

// IPv4 arrives at 50 ms and is held; IPv6 arrives at 150 ms, before the tick, and being primary it
// wins at once.
TEST(DualStack, PreferredFamilyWinsBeforeTick) {
  Script s{{Step::kOk, milliseconds(50)}, {Step::kOk, milliseconds(150)}, {}};
  auto o = Race(s, 6);
  EXPECT_EQ(Family(o), "v6");
  EXPECT_TRUE(s.closed["v4"]);  // the held fallback is closed
}

// The IPv6 failure at 100 ms leaves no dial pending, so the queue is exhausted and the held IPv4
// connection is returned without waiting for the 300 ms tick.
TEST(DualStack, PreferredFamilyFailsFallbackAtOnce) {
  Script s{{Step::kOk, milliseconds(50)}, {Step::kFail, milliseconds(100)}, {}};
  auto o = Race(s, 6);
  EXPECT_EQ(Family(o), "v4");
  EXPECT_GE(o.took, milliseconds(100));
  EXPECT_LT(o.took, DualStackFallbackDelay);
}

// Without a preference both families are primary, so the first connection, IPv6 at 20 ms, ends the
// race.
TEST(DualStack, NoPreferenceFirstWinsOtherClosed) {
  Script s{{Step::kOk, milliseconds(120)}, {Step::kOk, milliseconds(20)}, {}};
  auto o = Race(s, 0);
  EXPECT_EQ(Family(o), "v6");
  EXPECT_TRUE(s.closed["v4"]);  // arrived after the return (RunTask waits for it) and was closed
  EXPECT_FALSE(s.closed["v6"]);
}

// IPv6 always fails first, at 10 ms against 60 ms. With IPv4 preferred its later error is still
// put in front, which shows that the order follows the preference and not the arrival.
TEST(DualStack, BothFailPreferredFirst) {
  for (int prefer : {4, 6}) {
    Script s{{Step::kFail, milliseconds(60)}, {Step::kFail, milliseconds(10)}, {}};
    auto o = Race(s, prefer);
    ASSERT_FALSE(o.conn.has_value());
    const std::string first = prefer == 4 ? "connect failed: v4 refused" : "connect failed: v6 refused";
    const std::string second = prefer == 4 ? "connect failed: v6 refused" : "connect failed: v4 refused";
    EXPECT_EQ(o.conn.error().Text(), first + "\n" + second);
  }
}

// With addresses of one family there is no race: that family's dial is the
// answer, its failure worded as a racer's.
TEST(DualStack, OneFamilyIsDialledAlone) {
  for (auto step : {Step::kOk, Step::kFail}) {
    Script s{{step, milliseconds(10)}, {Step::kNever}, {}};
    Result<net::ConnPtr> conn = Fail(Error("unset"));
    RunTask([&](auto) -> Task<void> {
      FamilyDialFn fn = [&s](const context::Context& ctx, std::string, std::vector<Addr> ips, std::string, Option) {
        return ScriptedDial(&s, ctx, std::move(ips));
      };
      std::vector<Addr> ips{A("192.0.2.1"), A("192.0.2.2")};
      const std::string tcp = "tcp", port = "80";  // no temporaries in a co_await (g++ 12)
      Option opt;
      conn = co_await DualStackDialContext(kBg, fn, tcp, ips, port, opt);
    });
    if (step == Step::kOk) {
      ASSERT_TRUE(conn.has_value());
      EXPECT_EQ((*conn)->RemoteAddr().host, "v4");
    } else {
      EXPECT_EQ(conn.error().Text(), "connect failed: v4 refused");
    }
  }
}

// Its error text differs from the expected one, so a dial made for an empty list would fail the
// check.
Task<Result<net::ConnPtr>> NeverCalled(const context::Context&, std::string, std::vector<Addr>, std::string, Option) {
  co_return Fail(Error("never"));
}

Task<void> EmptyListCheck(asio::any_io_executor) {
  FamilyDialFn fn = NeverCalled;
  std::vector<Addr> none;
  const std::string tcp = "tcp", port = "80";
  Option opt;
  auto r = co_await DualStackDialContext(kBg, fn, tcp, none, port, opt);
  EXPECT_EQ(r.error().Text(), "no ip address");
}

TEST(DualStack, EmptyList) { RunTask(EmptyListCheck); }

// The macOS bind control through a recording socket-option call: the
// family's option by network, nothing for addresses that stay local, and the
// option's error before that of a closed descriptor.
struct BoundIfSet {
  // The fields follow setsockopt's argument order: {3, 0, 25, 7} is descriptor 3, level 0, option
  // 25 and interface index 7.
  int fd, level, name, value;
  friend bool operator==(const BoundIfSet&, const BoundIfSet&) = default;
};

TEST(DialerBoundIf, OptionByNetworkAndAddress) {
  using Set = BoundIfSet;
  std::vector<Set> calls;
  int refuse = 0;
  // Stands in for setsockopt and keeps its contract: 0 on success, -1 with errno set on failure.
  // No real descriptor is touched, so the 3 used below need not be open.
  auto record = [&](int fd, int level, int name, const void* value, socklen_t size) {
    EXPECT_EQ(size, sizeof(int));
    calls.push_back({fd, level, name, *static_cast<const int*>(value)});
    if (refuse == 0) return 0;
    errno = refuse;
    return -1;
  };
  auto control = BoundIfControl(7, record);
  auto at = [](const char* text) { return *common::netip::ParseAddrPort(text); };
  // An empty `want` means the control succeeds without setting anything. A network without a 6 at
  // its end, plain "tcp" included, takes the IPv4 option, and an invalid address is bound like the
  // wildcard one.
  struct Case {
    std::string network;
    AddrPort address;
    std::vector<Set> want;
  } cases[] = {
      {"tcp4", at("93.184.216.34:443"), {{3, 0, 25, 7}}},
      {"tcp", at("93.184.216.34:443"), {{3, 0, 25, 7}}},
      {"udp4", at("0.0.0.0:0"), {{3, 0, 25, 7}}},
      {"tcp6", at("[2001:db8::1]:443"), {{3, 41, 125, 7}}},
      {"udp6", at("[::]:0"), {{3, 41, 125, 7}}},
      {"ip6", AddrPort{}, {{3, 41, 125, 7}}},
      {"ip4", AddrPort{}, {{3, 0, 25, 7}}},
      {"tcp4", at("127.0.0.1:80"), {}},
      {"udp6", at("[fe80::1]:53"), {}},
      {"udp4", at("224.0.0.251:5353"), {}},
      {"udp4", at("255.255.255.255:67"), {}},
      {"tcp6", at("[::1]:80"), {}},
  };
  for (const auto& c : cases) {
    calls.clear();
    EXPECT_TRUE(control(c.network, c.address, 3).has_value()) << c.network << " " << c.address.String();
    EXPECT_EQ(calls, c.want) << c.network << " " << c.address.String();
  }
  // With descriptor -1 and a refused option both errors are possible, and the option's must come
  // out. Once the option is accepted, the same descriptor gives ErrClosed.
  refuse = ENOPROTOOPT;
  auto refused = control("tcp4", at("93.184.216.34:443"), -1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), Error::FromCode(std::error_code(ENOPROTOOPT, std::system_category())).Text());
  refuse = 0;
  auto closed = control("tcp4", at("93.184.216.34:443"), -1);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), net::ErrClosed.Text());
}

}  // namespace
}  // namespace zentra::component::dialer
