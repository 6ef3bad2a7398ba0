// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The redirect and transparent-proxy inbounds against real nat and TPROXY
// rules. The whole test program moves into a network namespace of its own
// before anything starts (so every engine thread and socket lives there),
// with addresses on its loopback and nftables rules this file writes:
//   - connections to 10.200.0.1:80 are redirected (nat output) to the
//     redirect port;
//   - connections and datagrams to 10.201.0.0/24 are marked on output,
//     routed back in through lo and handed to the TPROXY port.
// Without root (or without nft) the tests are skipped.

#include "listener/tproxy/tproxy.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "listener/bridge/direct_testing.h"
#include "listener/redir/redir.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/shell.h"

namespace zentra::listener::tproxy {
namespace {

using bridge::testing::DirectTestTunnel;
using zentra::testing::Shell;

struct Namespace {
  bool ok = false;
  std::uint16_t redir_port = 0, tproxy_port = 0;
};

const Namespace& TheNamespace() {
  static const Namespace ns = [] {
    Namespace n;
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return n;
    n.redir_port = zentra::testing::FreePort();
    n.tproxy_port = zentra::testing::FreePort();
    const std::string setup =
        "ip link set lo up && ip addr add 10.200.0.1/32 dev lo && ip route add 10.201.0.0/24 dev lo && "
        "ip rule add fwmark 1 lookup 100 && ip route add local 0.0.0.0/0 dev lo table 100 && "
        "nft -f - <<'EOF'\n"
        "table ip zentra_test {\n"
        "  chain out {\n"
        "    type route hook output priority mangle;\n"
        "    ip daddr 10.201.0.0/24 meta l4proto { tcp, udp } meta mark set 1\n"
        "  }\n"
        "  chain pre {\n"
        "    type filter hook prerouting priority mangle;\n"
        "    ip daddr 10.201.0.0/24 meta l4proto { tcp, udp } tproxy to :" +
        std::to_string(n.tproxy_port) +
        " meta mark set 1 accept\n"
        "  }\n"
        "  chain nat_out {\n"
        "    type nat hook output priority -100;\n"
        "    ip daddr 10.200.0.1 tcp dport 80 redirect to :" +
        std::to_string(n.redir_port) +
        "\n"
        "  }\n"
        "}\n"
        "EOF\n";
    n.ok = std::system(("(" + setup + ") >/dev/null 2>&1").c_str()) == 0;
    return n;
  }();
  return ns;
}
// Enter the namespace before the test runner (and any engine thread) starts.
const bool kEntered = TheNamespace().ok;

#define SKIP_WITHOUT_NAMESPACE()                                                         \
  if (!kEntered) GTEST_SKIP() << "needs root and nftables for a network namespace"; \
  static_assert(true)

DirectTestTunnel& TheTunnel() {
  static auto* t = [] {
    auto* d = new DirectTestTunnel();
    d->stream_answer = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    d->packet_answer = [](std::span<const std::byte> q) {
      std::vector<std::byte> a;
      for (char c : std::string("answer:")) a.push_back(static_cast<std::byte>(c));
      a.insert(a.end(), q.begin(), q.end());
      return a;
    };
    return d;
  }();
  return *t;
}

TEST(Redir, RedirectedConnectionsKeepTheirDestination) {
  SKIP_WITHOUT_NAMESPACE();
  auto l = redir::New("0.0.0.0:" + std::to_string(TheNamespace().redir_port), TheTunnel(), {});
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(Shell("curl -s -m 5 http://10.200.0.1/"), "hello");
  auto seen = TheTunnel().Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Type, constant::Type::REDIR);
  EXPECT_EQ(seen.back().DstIP.String(), "10.200.0.1");
  EXPECT_EQ(seen.back().DstPort, 80);
  EXPECT_EQ(seen.back().InName, "DEFAULT-REDIR");

  // Straight to the port, without NAT state: closed without a reply.
  const auto before = TheTunnel().Seen().size();
  const auto direct = zentra::testing::RunShell("curl -s -m 5 http://127.0.0.1:" +
                                                std::to_string(TheNamespace().redir_port) + "/");
  EXPECT_NE(direct.status, 0);
  EXPECT_EQ(direct.output, "");
  EXPECT_EQ(TheTunnel().Seen().size(), before);
  (*l)->Close();
}

TEST(TProxy, StreamsAndDatagramsArriveWithTheirDestination) {
  SKIP_WITHOUT_NAMESPACE();
  const std::string at = "0.0.0.0:" + std::to_string(TheNamespace().tproxy_port);
  auto tcp = New(at, TheTunnel(), {inbound::WithInName("tp"), inbound::WithSpecialRules("")});
  ASSERT_TRUE(tcp) << tcp.error().Text();
  auto udp = NewUDP(at, TheTunnel(), {});
  ASSERT_TRUE(udp) << udp.error().Text();

  EXPECT_EQ(Shell("curl -s -m 5 http://10.201.0.7:8080/"), "hello");
  auto seen = TheTunnel().Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Type, constant::Type::TPROXY);
  EXPECT_EQ(seen.back().DstIP.String(), "10.201.0.7");
  EXPECT_EQ(seen.back().DstPort, 8080);
  EXPECT_EQ(seen.back().InName, "tp");

  // A DNS-sized datagram to 10.201.0.9:53: the client's socket is connected
  // there, so it takes the answer only from that address.
  const std::string client =
      "python3 -c \"import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3); "
      "s.connect(('10.201.0.9', 53)); s.send(b'query'); print(s.recv(100).decode(), end='')\"";
  EXPECT_EQ(Shell(client), "answer:query");
  seen = TheTunnel().Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().NetWork, constant::NetWork::UDP);
  EXPECT_EQ(seen.back().Type, constant::Type::TPROXY);
  EXPECT_EQ(seen.back().DstIP.String(), "10.201.0.9");
  EXPECT_EQ(seen.back().DstPort, 53);
  EXPECT_EQ(seen.back().InName, "DEFAULT-TPROXY");
  (*udp)->Close();
  (*tcp)->Close();
}

// The macOS form: the address is bound (a taken one fails with the bind
// error) and let go, then the inbound refuses to start.
TEST(TProxy, MacFormBindsThenRefuses) {
  const auto port = zentra::testing::FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  for (auto refuse : {RefuseTcp, RefuseUdp}) {
    auto r = refuse(address);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "not supported on current platform");
  }
  auto held = inbound::ListenPlain(address);
  ASSERT_TRUE(held) << held.error().Text();  // both let the address go
  auto taken = RefuseTcp(address);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Text().find("address already in use"), std::string::npos) << taken.error().Text();
  (*held)->Close();
}

TEST(Redir, PacketFilterRequestAndAnswer) {
  // The request of the packet filter's NAT lookup, byte for byte, and the
  // answer read back from a device that fills in the translated destination.
  const common::net::Addr peer{"tcp", "192.168.1.20", 50000}, local{"tcp", "127.0.0.1", 7892};
  const auto req = redir::PfNatLookRequest(peer, local);
  std::array<std::uint8_t, 84> want{};
  const std::uint8_t src[] = {192, 168, 1, 20}, dst[] = {127, 0, 0, 1};
  std::copy(std::begin(src), std::end(src), want.begin());
  std::copy(std::begin(dst), std::end(dst), want.begin() + 16);
  want[64] = 50000 >> 8, want[65] = 50000 & 0xff;
  want[68] = 7892 >> 8, want[69] = 7892 & 0xff;
  want[80] = 2, want[81] = 6, want[83] = 2;
  EXPECT_EQ(req, want);

  zentra::testing::TempDir dir;
  const auto device = dir.Write("pf", "");
  unsigned long asked = 0;
  redir::PfLookup pf(device, [&](int, unsigned long request, void* arg) {
    asked = request;
    auto* b = static_cast<std::uint8_t*>(arg);
    const std::uint8_t orig[] = {93, 184, 216, 34};
    std::copy(std::begin(orig), std::end(orig), b + 48);
    b[76] = 0x01, b[77] = 0xbb;
    return 0;
  });
  auto got = pf.Lookup(-1, peer, local);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(asked, 0xC0544417ul);
  EXPECT_EQ(*got, (transport::socks5::Addr{1, 93, 184, 216, 34, 0x01, 0xbb}));
  redir::PfLookup refusing(device, [](int, unsigned long, void*) {
    errno = EPERM;
    return -1;
  });
  EXPECT_FALSE(refusing.Lookup(-1, peer, local));
  redir::PfLookup missing(dir.path + "/no-such-device");
  EXPECT_FALSE(missing.Lookup(-1, peer, local));
}

}  // namespace
}  // namespace zentra::listener::tproxy
