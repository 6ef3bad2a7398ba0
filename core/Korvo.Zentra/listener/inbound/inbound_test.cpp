#include "listener/inbound/inbound.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/coro/io_pool.h"
#include "common/net/socket/tcp_conn.h"
#include "listener/inbound/listen_socket.h"
#include "testing/io_loop.h"
#include "testing/netns.h"
#include "testing/shell.h"
#include "testing/wait_until.h"
#include "transport/socks5/socks5.h"

namespace zentra::listener::inbound {
namespace {

using zentra::testing::WaitUntil;

TEST(Records, DestinationsFromSocksAndHttp) {
  Metadata m;
  ParseSocksAddr(*transport::socks5::ParseAddr("example.com.:443"), m);
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_EQ(m.DstPort, 443);
  EXPECT_FALSE(m.DstIP.IsValid());
  Metadata v4;
  ParseSocksAddr(std::vector<std::uint8_t>{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 80}, v4);
  EXPECT_EQ(v4.DstIP.String(), "10.0.0.1");
  struct Case {
    const char* host;
    const char* ip;
    const char* name;
    std::uint16_t port;
  } cases[] = {
      {"[2001:db8::1]:8443", "2001:db8::1", "", 8443},
      {"example.org", "", "example.org", 80},
      {"example.org.:81", "", "example.org", 81},
      {"host:abc", "", "host:abc", 80},
  };
  for (const auto& c : cases) {
    Metadata h;
    ParseHTTPAddr(c.host, h);
    EXPECT_EQ(h.DstIP.IsValid() ? h.DstIP.String() : "", c.ip) << c.host;
    if (*c.name) {
      EXPECT_EQ(h.Host, c.name) << c.host;
    }
    EXPECT_EQ(h.DstPort, c.port) << c.host;
  }
  Metadata np;
  ParseHTTPAddr("host:abc", np);
  EXPECT_EQ(np.Host, "host:abc");
}

TEST(Records, LaterAdditionWins) {
  net::Addr peer{"tcp", "127.0.0.1", 1234};
  auto m = NewPacket(*transport::socks5::ParseAddr("1.2.3.4:53"), peer, std::nullopt, constant::Type::SOCKS5,
                     {WithInName("a"), WithInName("b")});
  EXPECT_EQ(m->InName, "b");
  EXPECT_EQ(m->SrcPort, 1234);
  EXPECT_EQ(m->NetWork, constant::NetWork::UDP);
  EXPECT_FALSE(m->InIP.IsValid());
}

TEST(Gate, LanListsAndSkipAuth) {
  auto p = [](const char* s) { return *netip::ParsePrefix(s); };
  const net::Addr mapped{"tcp", "::ffff:192.168.1.7", 1};
  SetAllowedIPs({p("0.0.0.0/0"), p("::/0")});
  SetDisAllowedIPs({});
  EXPECT_TRUE(IsRemoteAddrAllowed(mapped));
  SetDisAllowedIPs({p("192.168.0.0/16")});
  EXPECT_FALSE(IsRemoteAddrAllowed(mapped));
  SetDisAllowedIPs({});
  SetAllowedIPs({});
  EXPECT_FALSE(IsRemoteAddrAllowed(mapped));
  EXPECT_FALSE(IsRemoteAddrAllowed(net::Addr{}));
  SetAllowedIPs({p("0.0.0.0/0"), p("::/0")});
  SetSkipAuthPrefixes({p("192.168.0.0/16")});
  EXPECT_TRUE(SkipAuthRemoteAddr(mapped));
  SetSkipAuthPrefixes({});
  EXPECT_FALSE(SkipAuthRemoteAddr(mapped));
}

TEST(PreResolve, Table) {
  EXPECT_EQ(*PreResolve("tcp", "localhost:7890"), "127.0.0.1:7890");
  EXPECT_EQ(*PreResolve("tcp6", "localhost:7890"), "[::1]:7890");
  EXPECT_EQ(*PreResolve("tcp", ":7890"), ":7890");
  EXPECT_EQ(*PreResolve("unix", "/tmp/x"), "/tmp/x");
  EXPECT_EQ(PreResolve("udp", "example.com:53").error().Text(), "invalid network address: example.com:53");
}

TEST(Listen, PortZeroReportsTheChosenPort) {
  auto l = ListenContext("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  EXPECT_NE((*l)->Addr().port, 0);
  (*l)->Close();
  EXPECT_FALSE(MPTCP());
}

TEST(Accept, BackoffGrowsFrom10msTo1s) {
  using std::chrono::milliseconds;
  std::vector<milliseconds> seen;
  milliseconds b{0};
  for (int i = 0; i < 9; ++i) seen.push_back(b = AcceptBackoff(b));
  const std::vector<milliseconds> want{milliseconds(10),  milliseconds(20),  milliseconds(40),
                                       milliseconds(80),  milliseconds(160), milliseconds(320),
                                       milliseconds(640), milliseconds(1000), milliseconds(1000)};
  EXPECT_EQ(seen, want);
}

// What an accepted connection carries, as the kernel has it.
struct Accepted {
  int keepalive = -1, idle = -1, interval = -1, count = -1, no_delay = -1;
  bool non_blocking = false, cloexec = false;
  net::Addr local, remote, kernel_local, kernel_remote;
};

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

// Listens on `address`, connects one client to `connect_to` and reports the
// accepted connection; the client's own ends go to `client_local/remote`.
std::optional<Accepted> AcceptOne(const std::string& address, const std::string& connect_to,
                                  net::Addr& client_local) {
  auto l = ListenContext("tcp", address);
  if (!l) return std::nullopt;
  std::mutex mu;
  std::optional<Accepted> got;
  StartAcceptLoop(*l, [&](net::ConnPtr c) -> Task<void> {
    auto* tcp = net::FindCapability<net::socket::TcpConn>(*c);
    Accepted a;
    const int fd = tcp->Socket().native_handle();
    a.keepalive = IntOption(fd, SOL_SOCKET, SO_KEEPALIVE);
    a.idle = IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    a.interval = IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL);
    a.count = IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT);
    a.no_delay = IntOption(fd, IPPROTO_TCP, TCP_NODELAY);
    a.non_blocking = (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
    a.cloexec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    a.local = c->LocalAddr();
    a.remote = c->RemoteAddr();
    boost::system::error_code ec;
    const auto kl = tcp->Socket().local_endpoint(ec), kr = tcp->Socket().remote_endpoint(ec);
    a.kernel_local = net::socket::FromEndpoint("tcp", kl.address(), kl.port());
    a.kernel_remote = net::socket::FromEndpoint("tcp", kr.address(), kr.port());
    std::lock_guard lock(mu);
    got = a;
    co_return;
  });
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  boost::system::error_code ec;
  const auto port = (*l)->Addr().port;
  client.connect({asio::ip::make_address(connect_to), port}, ec);
  if (!ec) {
    const auto cl = client.local_endpoint(ec);
    client_local = net::socket::FromEndpoint("tcp", cl.address(), cl.port());
    WaitUntil([&] {
      std::lock_guard lock(mu);
      return got.has_value();
    });
  }
  (*l)->Close();
  std::lock_guard lock(mu);
  return got;
}

// Whether a client connection to 127.0.0.1:`port` is taken.
bool Connects(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  boost::system::error_code ec;
  client.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Where an accept loop served its connections: each connection's context by
// the client address it came from, and how many were served on a thread
// other than their socket's.
struct ServedOn {
  std::mutex mu;
  int served = 0, elsewhere = 0;
  std::map<std::string, std::set<const void*>> by_client;

  std::function<Task<void>(net::ConnPtr)> Handler() {
    return [this](net::ConnPtr c) -> Task<void> {
      auto* tcp = net::FindCapability<net::socket::TcpConn>(*c);
      const void* ctx = &tcp->Socket().get_executor().context();
      std::lock_guard lock(mu);
      ++served;
      if (ctx != common::coro::IoPool::Current()) ++elsewhere;
      by_client[c->RemoteAddr().host].insert(ctx);
      co_return;
    };
  }
  bool Served(int n) {
    return WaitUntil([&] {
      std::lock_guard lock(mu);
      return served == n;
    });
  }
};

// A listener with a socket per I/O context: its port is refused to any other
// listener, every connection is served on the thread that accepted it, the
// connections are spread over the contexts, and closing stops every socket
// and frees the port.
TEST(Accept, ASocketPerContextServesWhereItAccepts) {
  auto l = ListenContext("tcp", "127.0.0.1:0", true);
  ASSERT_TRUE(l);
  const auto port = (*l)->Addr().port;
  ASSERT_NE(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_FALSE(ListenContext("tcp", address, true));
  EXPECT_FALSE(ListenContext("tcp", address));

  ServedOn on;
  StartAcceptLoop(*l, on.Handler());
  constexpr int kClients = 64;
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(Connects(port));
  EXPECT_TRUE(on.Served(kClients));
  {
    std::lock_guard lock(on.mu);
    EXPECT_EQ(on.elsewhere, 0);
    if (common::coro::IoPool::Get().Size() > 1) {
      EXPECT_GT(on.by_client["127.0.0.1"].size(), 1u);
    }
  }
  (*l)->Close();
  EXPECT_TRUE(WaitUntil([&] { return !Connects(port); }));
  // Every accept loop has ended and let go of the listener.
  EXPECT_TRUE(WaitUntil([&] { return l->use_count() == 1; }));
  auto again = ListenContext("tcp", address);
  EXPECT_TRUE(again) << (again ? "" : again.error().Text());
  if (again) (*again)->Close();
}

// A client's connections from `source` to 127.0.0.1:`port`.
bool ConnectsFrom(const char* source, std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  boost::system::error_code ec;
  client.open(asio::ip::tcp::v4(), ec);
  if (!ec) client.bind({asio::ip::make_address(source), 0}, ec);
  if (!ec) client.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Served by client: the connections of one client address, coming in turns
// with another client's, all live on one context and are served there; the
// other client's first connection is given the next context, so two clients
// are on two threads.
TEST(Accept, ByClientKeepsAClientsConnectionsOnOneContext) {
  auto l = ListenContext("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  const auto port = (*l)->Addr().port;
  ServedOn on;
  StartAcceptLoopByClient(*l, on.Handler());
  constexpr int kRounds = 16;
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_TRUE(ConnectsFrom("127.0.0.1", port));
    EXPECT_TRUE(ConnectsFrom("127.0.0.2", port));
  }
  EXPECT_TRUE(on.Served(2 * kRounds));
  {
    std::lock_guard lock(on.mu);
    EXPECT_EQ(on.elsewhere, 0);
    auto& contexts = on.by_client;
    ASSERT_EQ(contexts.size(), 2u);
    EXPECT_EQ(contexts["127.0.0.1"].size(), 1u);
    EXPECT_EQ(contexts["127.0.0.2"].size(), 1u);
    if (common::coro::IoPool::Get().Size() > 1) {
      EXPECT_NE(*contexts["127.0.0.1"].begin(), *contexts["127.0.0.2"].begin());
    }
  }
  (*l)->Close();
  EXPECT_TRUE(WaitUntil([&] { return l->use_count() == 1; }));
}

// Closing never waits for the listening sockets' context: with it busy the
// caller goes on at once and the port can be bound again; the accept loop
// ends once the context runs again.
TEST(Accept, CloseDoesNotWaitForABusyContext) {
  auto l = ListenContext("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string address = "127.0.0.1:" + std::to_string((*l)->Addr().port);
  StartAcceptLoop(*l, [](net::ConnPtr c) -> Task<void> {
    (void)c->Close();
    co_return;
  });
  {
    zentra::testing::BusyContext busy(IoContext().get_executor());
    auto closing = std::async(std::launch::async, [&] { (*l)->Close(); });
    EXPECT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto again = ListenContext("tcp", address);
    EXPECT_TRUE(again) << (again ? "" : again.error().Text());
    if (again) (*again)->Close();
    busy.Release();
    closing.wait();
  }
  EXPECT_TRUE(WaitUntil([&] { return l->use_count() == 1; }));
}

// Accepted connections get the listener's keep-alive settings and no-delay
// (set once on the listening socket), know both their ends as the kernel has
// them, and their sockets are non-blocking and closed on exec.
TEST(Accept, ConnectionsCarryTheListenersOptionsAndTheirEnds) {
  struct Case {
    const char* listen;
    const char* connect;
    bool disabled;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1", false},
      {":0", "127.0.0.1", false},  // every address: the local end is asked for
      {"127.0.0.1:0", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + (c.disabled ? " keep-alive off" : ""));
    SetKeepAlive(std::chrono::seconds(77), std::chrono::seconds(33), c.disabled);
    net::Addr client;
    auto a = AcceptOne(c.listen, c.connect, client);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->keepalive, c.disabled ? 0 : 1);
    if (!c.disabled) {
      EXPECT_EQ(a->idle, 77);
      EXPECT_EQ(a->interval, 33);
      EXPECT_EQ(a->count, 9);
    }
    EXPECT_EQ(a->no_delay, 1);
    EXPECT_TRUE(a->non_blocking);
    EXPECT_TRUE(a->cloexec);
    EXPECT_EQ(a->local, a->kernel_local);
    EXPECT_EQ(a->remote, a->kernel_remote);
    EXPECT_EQ(a->remote.port, client.port);
  }
  SetKeepAlive(std::chrono::seconds(0), std::chrono::seconds(0), true);
}

// What one listener of the multipath test showed: whether `ss` lists it as
// a multipath listener, and the protocol of the connection it accepted
// from a multipath client (with the multipath state the kernel reports).
struct MultipathSeen {
  bool listed = false, served = false, accepted_multipath = false, info = false;
};

MultipathSeen ServeMultipathClient(const zentra::testing::Netns& ns, bool per_context) {
  MultipathSeen seen;
  auto l = ListenContext("tcp", "127.0.0.1:0", per_context);
  if (!l) return seen;
  const auto port = (*l)->Addr().port;
  const std::string ss = zentra::testing::Shell("ip netns exec " + ns.Name() + " ss -HMln");
  seen.listed = ss.find("127.0.0.1:" + std::to_string(port) + " ") != std::string::npos;
  std::promise<void> accepted;
  StartAcceptLoop(*l, [&](net::ConnPtr c) -> Task<void> {
    const int fd = net::FindCapability<net::socket::TcpConn>(*c)->Socket().native_handle();
    seen.accepted_multipath = IsMultipathSocket(fd);
    std::array<std::byte, 128> info{};
    socklen_t len = info.size();
    seen.info = ::getsockopt(fd, 284 /* SOL_MPTCP */, 1 /* MPTCP_INFO */, info.data(), &len) == 0;
    std::array<std::byte, 1> b{};
    if (auto n = co_await c->Read(b)) (void)co_await c->Write(std::span<const std::byte>(b.data(), *n));
    accepted.set_value();
  });
  const int client = ::socket(AF_INET, SOCK_STREAM, 262 /* IPPROTO_MPTCP */);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounded waits: a listener that never serves fails the case, not the run.
  const timeval bound{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char echo = 0;
  if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(client, "x", 1, 0) == 1 && ::recv(client, &echo, 1, 0) == 1) {
    seen.served = echo == 'x';
    seen.served = seen.served && accepted.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  if (client >= 0) ::close(client);
  (*l)->Close();
  return seen;
}

// "inbound-mptcp" reaches the listening socket: in a namespace with multipath
// TCP switched on, a listener opened after the switch went on (one socket, or
// one per context) is a multipath one and accepts a multipath client as
// such; one opened before, or after it went off again, is plain TCP and
// serves the same client through the kernel's fallback.
TEST(Listen, MultipathListenersFollowTheSwitchWhenOpened) {
  zentra::testing::Netns ns("zentra-mptcp-" + std::to_string(::getpid()));
  if (!ns.Ok() || !ns.Exec("sysctl -qw net.mptcp.enabled=1")) GTEST_SKIP() << "needs root and multipath TCP";
  struct Case {
    const char* name;
    std::optional<bool> set;  // what SetMPTCP is given before opening
    bool per_context, multipath;
  } cases[] = {
      {"never switched", std::nullopt, false, false},
      {"switched on", true, false, true},
      {"switched on, a socket per context", true, true, true},
      {"switched off again", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.set) SetMPTCP(*c.set);
    MultipathSeen seen;
    ns.Run([&] { seen = ServeMultipathClient(ns, c.per_context); });
    EXPECT_TRUE(seen.served);
    EXPECT_EQ(seen.listed, c.multipath);
    EXPECT_EQ(seen.accepted_multipath, c.multipath);
    EXPECT_EQ(seen.info, c.multipath);
    EXPECT_EQ(MPTCP(), c.set.value_or(false));
  }
}

// Runs in a process of its own (descriptor limits are process-wide): with
// descriptors exhausted the accept loop keeps running and serves every
// waiting client once descriptors are free again. Gives an exit status.
int AcceptSurvivesDescriptorExhaustion() {
  constexpr int kClients = 8, kRoom = 2;
  auto l = ListenContext("tcp", "127.0.0.1:0");
  if (!l) return 2;
  const auto port = (*l)->Addr().port;
  std::mutex mu;
  std::vector<net::ConnPtr> held;
  std::atomic<int> accepted{0};
  std::atomic<bool> hold{true};
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
    clients.push_back(fd);
  }
  // Room for `kRoom` more descriptors only: the first accepts use it up.
  // Holes below the highest open descriptor are filled first.
  int top = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    top = std::max(top, std::atoi(e.path().filename().c_str()));
  }
  for (;;) {
    int filler = ::dup(0);
    if (filler < 0) return 9;
    if (filler > top) {
      ::close(filler);
      break;
    }
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = static_cast<rlim_t>(top + 1 + kRoom);
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 4;
  // The clients wait in the backlog until the loop starts.
  StartAcceptLoop(*l, [&](net::ConnPtr c) -> Task<void> {
    ++accepted;
    if (hold.load()) {
      std::lock_guard lock(mu);
      held.push_back(std::move(c));
    } else {
      c->Close();
    }
    co_return;
  });
  if (!WaitUntil([&] { return accepted.load() == kRoom; })) return 5;
  if (::dup(0) >= 0 || errno != EMFILE) return 6;
  if (accepted.load() != kRoom) return 7;
  // Descriptors come back: the loop must pick up the rest.
  hold = false;
  zentra::testing::RunIn(IoContext().get_executor(), [&] {
    std::lock_guard lock(mu);
    held.clear();
  });
  if (!WaitUntil([&] { return accepted.load() == kClients; })) return 8;
  (*l)->Close();
  return 0;
}

TEST(AcceptDeathTest, SurvivesRunningOutOfDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(AcceptSurvivesDescriptorExhaustion()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zentra::listener::inbound
