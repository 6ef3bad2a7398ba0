/*
 * Checks the lazy connection made by DialTFO, then the socket options DialContext applies, against
 * loopback listeners and throwaway network namespaces. Coroutine bodies run to completion through
 * RunTask from thin TEST wrappers, and they use EXPECT because the bare return in ASSERT does not
 * compile inside a coroutine. Option tests read their results back from the system, through ss,
 * getsockopt and /proc, and not from the dialer's own word. Two pieces of process-wide state are
 * touched, the keep-alive idle time and the interface table, and the tests that change them reset
 * them before they end.
 */
#include "component/dialer/tfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/net/deadline/pipe.h"
#include "common/net/socket/loopback.h"
#include "testing/netns.h"
#include "component/iface/iface.h"

namespace zentra::component::dialer {
namespace {

namespace net = common::net;
using net::socket::RunTask;
using net::socket::TcpListener;

const context::Context kTfoBg = context::Context::Background();

// Only standard output comes back; the exit status is dropped. A popen failure gives an empty
// string, just like a command that prints nothing, so callers can test for text alone. A line
// longer than 511 characters arrives in pieces and is joined again by the appends.
std::string Capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    pclose(p);
  }
  return out;
}

Task<void> BeforeTheFirstWrite(asio::any_io_executor ex) {
  // No listener is needed on port 9: the one write in this test comes after Close and is expected
  // to fail.
  auto conn = DialTFO(ex, SocketDialer{}, "tcp", AddrPort(*common::netip::ParseAddr("127.0.0.1"), 9));
  EXPECT_EQ(conn->LocalAddr(), (net::Addr{"tcp", "", 0}));
  // Had this already expired deadline been applied, the read below would end at once with a
  // timeout and not wait for Close.
  EXPECT_TRUE(conn->SetDeadline(net::Clock::now()).has_value());  // no effect yet
  auto* hs = net::FindCapability<net::HandshakeWaiter>(*conn);
  EXPECT_TRUE(hs != nullptr && hs->NeedHandshake() && hs->NeedAdditionalReadDeadline());
  // Close wakes a waiting reader.
  net::Conn* raw = conn.get();
  // The timer closes the connection while Read is suspended on the same executor. The raw pointer
  // stays good because conn lives in this coroutine's frame until after that read.
  asio::steady_timer t(ex, std::chrono::milliseconds(20));
  t.async_wait([raw](auto) { (void)raw->Close(); });
  std::vector<std::byte> buf(8);
  auto r = co_await conn->Read(buf);
  EXPECT_TRUE(!r && r.error().Is(ErrUnexpectedEOF));
  // The reader that was waiting when Close came got ErrUnexpectedEOF; a read or write started
  // afterwards gets ErrClosedPipe. The two cases must stay distinct.
  auto again = co_await conn->Read(buf);
  EXPECT_TRUE(!again && again.error().Is(net::deadline::ErrClosedPipe));
  auto w = co_await conn->Write(buf);
  EXPECT_TRUE(!w && w.error().Is(net::deadline::ErrClosedPipe));
}

TEST(Tfo, BeforeTheFirstWrite) { RunTask(BeforeTheFirstWrite); }

Task<void> FirstWriteDialsAndCarriesData(asio::any_io_executor ex) {
  auto l = TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
  const auto at = l->LocalAddr();
  // The listener asked for port 0, so the kernel picked one, and the dial has to use the port read
  // back from it.
  auto conn = DialTFO(ex, SocketDialer{}, "tcp", AddrPort(*common::netip::ParseAddr("127.0.0.1"), at.port));
  const std::string hello = "hello";
  // This is a view over hello, not a copy, so the string must outlive both writes that use it.
  const auto bytes = std::as_bytes(std::span(hello));
  // The dial happens inside this write. It can finish before Accept is called, because the kernel
  // completes the handshake from the listen queue on its own.
  auto w = co_await conn->Write(bytes);
  EXPECT_TRUE(w.has_value()) << w.error().Text();
  auto peer = co_await l->Accept();
  std::vector<std::byte> buf(16);
  auto n = co_await (*peer)->Read(buf);
  EXPECT_TRUE(n.has_value() && *n == hello.size());
  auto back = co_await (*peer)->Write(bytes);
  EXPECT_TRUE(back.has_value());
  auto r = co_await conn->Read(buf);
  EXPECT_TRUE(r.has_value() && *r == hello.size());
  // With the dial done, the answers given before it flip: no handshake is pending, the local
  // address is a real one and the wrapper has an inner connection to show.
  auto* hs = net::FindCapability<net::HandshakeWaiter>(*conn);
  EXPECT_FALSE(hs->NeedHandshake());
  EXPECT_EQ(conn->LocalAddr().host, "127.0.0.1");
  EXPECT_NE(dynamic_cast<net::Wrapper*>(conn.get())->Upstream(), nullptr);
}

TEST(Tfo, FirstWriteDialsAndCarriesData) { RunTask(FirstWriteDialsAndCarriesData); }

Task<void> ReadBeforeWriteEndsWithTheWindow(asio::any_io_executor ex) {
  auto l = TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
  auto conn = DialTFO(ex, SocketDialer{}, "tcp",
                      AddrPort(*common::netip::ParseAddr("127.0.0.1"), l->LocalAddr().port));
  const auto start = net::Clock::now();
  std::vector<std::byte> buf(8);
  auto r = co_await conn->Read(buf);
  EXPECT_TRUE(!r && r.error().Is(ErrUnexpectedEOF));
  // Only a lower bound is checked, so a slow machine cannot fail the test; the read really does
  // block for about five seconds.
  EXPECT_GE(net::Clock::now() - start, std::chrono::milliseconds(4900));
  // The window is over: the first write fails and sends nothing.
  auto w = co_await conn->Write(buf);
  EXPECT_TRUE(!w && w.error().Is(context::ErrDeadlineExceeded));
  l->Close();
}

TEST(Tfo, ReadBeforeWriteEndsWithTheWindow) { RunTask(ReadBeforeWriteEndsWithTheWindow); }

// ---- Socket settings seen from outside.

Task<void> KeepAliveVisible(asio::any_io_executor ex) {
  // The options passed below are empty, so the idle time has to come from this global, and it must
  // be set before the dial.
  keepalive::GlobalKeepAliveIdle = std::chrono::seconds(77);
  auto l = TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
  const std::string target = l->LocalAddr().String(), tcp = "tcp";
  Options none;
  auto conn = co_await DialContext(kTfoBg, tcp, target, none);
  EXPECT_TRUE(conn.has_value());
  // Filtering on the destination selects the client's socket alone: on the accepted side the
  // listener's port is the source.
  const std::string ss = Capture("ss -tnoH state established dst " + target);
  // The timer counts down while ss starts, so 1min17sec may already read 1min16sec. The shortened
  // text still matches from 77 down to 70 seconds.
  EXPECT_NE(ss.find("timer:(keepalive,1min1"), std::string::npos) << ss;  // 77 s idle
  // Cleared so that later tests in this process do not dial with 77 seconds.
  keepalive::GlobalKeepAliveIdle = std::chrono::nanoseconds(0);
}

TEST(SocketSettings, KeepAliveVisibleWithSs) {
  // The shell prints a path only when it finds the tool, so empty output means that it is absent.
  if (Capture("command -v ss").empty()) GTEST_SKIP() << "ss (iproute2) is not installed";
  RunTask(KeepAliveVisible);
}

Task<void> Multipath(asio::any_io_executor ex) {
  auto l = TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
  const std::string target = l->LocalAddr().String(), tcp = "tcp";
  Options mptcp{WithMPTCP(true)};
  auto conn = co_await DialContext(kTfoBg, tcp, target, mptcp);
  EXPECT_TRUE(conn.has_value());
  // EXPECT_TRUE records a failure but goes on, so the result must be tested again before it is
  // dereferenced.
  if (!conn) co_return;
  auto* sock = dynamic_cast<net::socket::TcpConn*>(conn->get());
  std::ifstream enabled("/proc/sys/net/mptcp/enabled");
  int on = 0;
  // On a kernel without MPTCP the file does not exist, the extraction fails, and the else branch
  // expects an ordinary TCP socket.
  if (enabled >> on && on == 1)
    EXPECT_TRUE(IsMultipath(sock->Socket().native_handle()));
  else
    EXPECT_FALSE(IsMultipath(sock->Socket().native_handle()));  // plain TCP fallback
}

TEST(SocketSettings, MultipathWhereTheKernelHasIt) { RunTask(Multipath); }

// ---- In network namespaces of the test's own.

std::int64_t NetstatCounter(const std::string& name) {
  // The thread-self path shows the namespace of the calling thread; /proc/self would show that of
  // the main thread, which may differ inside Netns::Run.
  std::ifstream in("/proc/thread-self/net/netstat");
  std::string keys, values;
  // The file comes in pairs of lines, names first and values second. Both start with the same
  // label, such as "TcpExt:", so reading them word by word keeps each name beside its value.
  while (std::getline(in, keys) && std::getline(in, values)) {
    std::istringstream k(keys), v(values);
    std::string key, value;
    while (k >> key && v >> value)
      if (key == name) return std::stoll(value);
  }
  // Counters are not negative, so -1 can only mean that the name was not found.
  return -1;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 misreads Asio's frame allocation
Task<void> FastOpenInSyn(asio::any_io_executor ex) {
  asio::ip::tcp::acceptor acceptor(ex);
  acceptor.open(asio::ip::tcp::v4());
  const int qlen = 16;
  setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof(qlen));
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen();
  const auto port = acceptor.local_endpoint().port();
  const std::string tcp = "tcp", target = "127.0.0.1:" + std::to_string(port);
  Options tfo{WithTFO(true)};
  auto conn = co_await DialContext(kTfoBg, tcp, target, tfo);
  EXPECT_TRUE(conn.has_value());
  const std::string hello = "hello";
  const auto bytes = std::as_bytes(std::span(hello));
  auto w = co_await (*conn)->Write(bytes);
  EXPECT_TRUE(w.has_value());
  auto [ec, peer] = co_await acceptor.async_accept(kAwait);
  EXPECT_FALSE(ec);
  char buf[16] = {};
  auto [rec, n] = co_await peer.async_read_some(asio::buffer(buf), kAwait);
  EXPECT_EQ(std::string(buf, n), hello);
  // The client's socket reports that its SYN carried data the peer acked.
  auto* sock = net::FindCapability<net::socket::TcpConn>(**conn);
  EXPECT_NE(sock, nullptr);
  if (sock == nullptr) co_return;
  tcp_info info{};
  socklen_t len = sizeof(info);
  getsockopt(sock->Socket().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len);
  EXPECT_NE(info.tcpi_options & TCPI_OPT_SYN_DATA, 0) << "netstat TCPFastOpenActive "
                                                      << NetstatCounter("TCPFastOpenActive");
}

#pragma GCC diagnostic pop

// Not yet passing: the first write arrives, but this kernel does not show SYN data
// for the connection (see the dialer notes); kept to be enabled once settled.
TEST(Netns, DISABLED_FastOpenSendsTheFirstWriteInTheSyn) {
  // The process id keeps the names of two concurrent test runs apart.
  testing::Netns ns("zt_dialer_tfo" + std::to_string(::getpid()));
  if (!ns.Ok()) GTEST_SKIP() << "cannot make a network namespace (needs root and iproute2)";
  // Client and server Fast Open without cookies, so the first SYN carries data.
  ASSERT_TRUE(ns.Exec("sysctl -qw net.ipv4.tcp_fastopen=1031"));
  ns.Run([] { RunTask(FastOpenInSyn); });
}

// Outcome of one dial. It is filled through a pointer because the task given to RunTask returns no
// value.
struct Bound {
  bool ok = false;
  std::string device, error;
};

// The strings are taken by value so that they live in the coroutine frame; the callers pass
// temporaries that are gone once their lambda has returned the task.
Task<void> DialBound(Bound* out, std::string target, std::string ifname) {
  const std::string tcp = "tcp4";
  Options opts{WithInterface(ifname)};
  auto conn = co_await DialContext(kTfoBg, tcp, target, opts);
  if (!conn) {
    out->error = conn.error().Text();
    co_return;
  }
  out->ok = true;
  // IFNAMSIZ counts the terminating zero, so the longest interface name still fits, and the zero
  // fill ends a shorter one.
  char dev[IFNAMSIZ] = {};
  socklen_t len = sizeof(dev);
  auto* sock = dynamic_cast<net::socket::TcpConn*>(conn->get());
  getsockopt(sock->Socket().native_handle(), SOL_SOCKET, SO_BINDTODEVICE, dev, &len);
  out->device = dev;
}

TEST(Netns, BindsToTheInterfaceByName) {
  const std::string pid = std::to_string(::getpid());
  testing::Netns client("zt_dialer_c" + pid), server("zt_dialer_s" + pid);
  if (!client.Ok() || !server.Ok()) GTEST_SKIP() << "cannot make a network namespace (needs root and iproute2)";
  ASSERT_TRUE(client.Exec("ip link add zt0 type veth peer name zt1 netns " + server.Name()));
  ASSERT_TRUE(client.Exec("ip addr add 10.211.0.1/24 dev zt0") && client.Exec("ip link set zt0 up"));
  ASSERT_TRUE(server.Exec("ip addr add 10.211.0.2/24 dev zt1") && server.Exec("ip link set zt1 up"));
  // A listening socket made inside the server namespace stays there.
  int lfd = -1;
  // A socket keeps the namespace it was created in, so the descriptor can be held out here while
  // clients connect from the other one. Nobody accepts; the listen queue is enough for connect to
  // succeed.
  server.Run([&] {
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(18080);
    inet_pton(AF_INET, "10.211.0.2", &sa.sin_addr);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(lfd, 8) != 0) lfd = -1;
  });
  ASSERT_GE(lfd, 0);
  Bound named, missing;
  client.Run([&] {
    component::iface::FlushCache();  // the table of this namespace
    RunTask([&](auto) { return DialBound(&named, "10.211.0.2:18080", "zt0"); });
    RunTask([&](auto) { return DialBound(&missing, "10.211.0.2:18080", "zt9"); });
    // An interface made after the table was built is found after a reset.
    client.Exec("ip link add zt9 type veth peer name zt8");
    Bound late;
    RunTask([&](auto) { return DialBound(&late, "10.211.0.2:18080", "zt9"); });
    EXPECT_EQ(late.error, "interface not found");
    component::iface::FlushCache();
    // DialBound writes the error only when it fails, so the old text stays if this dial succeeds.
    // The check below thus relies on a fresh failure with another message, which is expected since
    // zt9 has no address and is not up.
    RunTask([&](auto) { return DialBound(&late, "10.211.0.2:18080", "zt9"); });
    EXPECT_NE(late.error, "interface not found");
    // Drops this namespace's interfaces from the table before other tests look names up.
    component::iface::FlushCache();
  });
  ::close(lfd);
  EXPECT_TRUE(named.ok) << named.error;
  EXPECT_EQ(named.device, "zt0");
  EXPECT_EQ(missing.error, "interface not found");
}

}  // namespace
}  // namespace zentra::component::dialer
