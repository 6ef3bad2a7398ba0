#include "component/process/process.h"

#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "testing/child.h"

namespace zentra::component::process {
namespace {

netip::Addr A(std::string_view s) { return *netip::ParseAddr(s); }

constexpr std::string_view kTcp4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0\n"
    "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        0 777 1 0\n"
    "   2: garbage\n";
constexpr std::string_view kUdp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
    "  10: 00000000000000000000000000000000:0035 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 00000000   101        0 5151 2 0 0\n"
    "  11: 0000000000000000FFFF00000100007F:0036 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 00000000   102        0 6161 2 0 0\n";

TEST(ProcNet, ParsesTables) {
  auto tcp = ParseProcNet(kTcp4, false);
  ASSERT_EQ(tcp.size(), 2u);
  EXPECT_EQ(tcp[0].local, A("127.0.0.1"));
  EXPECT_EQ(tcp[0].port, 8080);
  EXPECT_EQ(tcp[0].uid, 1000u);
  EXPECT_EQ(tcp[0].inode, 4242u);
  EXPECT_EQ(tcp[1].port, 50000);
  auto udp = ParseProcNet(kUdp6, true);
  ASSERT_EQ(udp.size(), 2u);
  EXPECT_EQ(udp[0].local, A("::"));
  EXPECT_EQ(udp[0].port, 53);
  EXPECT_EQ(udp[1].local, A("127.0.0.1"));  // a mapped address comes out unmapped
  EXPECT_EQ(udp[1].port, 54);
}

TEST(ProcNet, FindsSockets) {
  std::vector<SocketEntry> s = {
      {A("127.0.0.1"), 50000, 0, 1, false},
      {A("0.0.0.0"), 53, 0, 2, false},
      {A("0.0.0.0"), 53, 0, 3, false},
      {A("10.0.0.1"), 60000, 0, 4, false},
      {A("127.0.0.1"), 40000, 0, 0, false},  // a closed socket in TIME_WAIT
      {A("127.0.0.1"), 40000, 0, 5, false},
  };
  struct Case {
    Network net;
    const char* ip;
    std::uint16_t port;
    std::uint64_t inode;  // 0: none
  };
  const Case cases[] = {
      {Network::TCP, "127.0.0.1", 50000, 1},
      {Network::TCP, "::ffff:127.0.0.1", 50000, 1},
      {Network::TCP, "127.0.0.2", 50000, 0},   // right port, other address
      {Network::TCP, "127.0.0.1", 53, 0},      // no wildcard for TCP
      {Network::UDP, "127.0.0.1", 53, 3},      // the last wildcard wins
      {Network::UDP, "::1", 53, 0},            // other family
      {Network::UDP, "10.0.0.1", 60000, 4},
      {Network::TCP, "127.0.0.1", 40000, 5},   // the owned socket, not the ownerless one before it
  };
  for (const auto& c : cases) {
    auto got = FindSocket(s, c.net, A(c.ip), c.port);
    EXPECT_EQ(got ? got->inode : 0, c.inode) << c.ip << ":" << c.port;
  }
}

TEST(ProcessLookup, NetworkChecked) {
  for (const char* n : {"all", "", "tcp4", "TCP"}) {
    auto r = FindProcessName(n, A("127.0.0.1"), 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInvalidNetwork())) << n;
    EXPECT_EQ(r.error().Text(), "invalid network");
  }
}

// One record of the macOS layout.
void PutRecord(std::vector<std::uint8_t>& t, std::size_t size, std::uint16_t port, std::uint8_t flags,
               std::string_view ip, std::uint32_t pid) {
  std::size_t off = t.size();
  t.resize(off + size, 0);
  t[off + 18] = static_cast<std::uint8_t>(port >> 8);
  t[off + 19] = static_cast<std::uint8_t>(port);
  t[off + 44] = flags;
  auto a = A(ip);
  if (a.Is4()) {
    auto b = a.As4();
    std::memcpy(&t[off + 76], b.data(), 4);
  } else {
    auto b = a.As16();
    std::memcpy(&t[off + 64], b.data(), 16);
  }
  std::memcpy(&t[off + 172], &pid, 4);
}

TEST(PcbList, RecordSizes) {
  EXPECT_EQ(PcbRecordSize(21, Network::UDP), 384u);
  EXPECT_EQ(PcbRecordSize(21, Network::TCP), 592u);
  EXPECT_EQ(PcbRecordSize(22, Network::UDP), 408u);
  EXPECT_EQ(PcbRecordSize(23, Network::TCP), 616u);
  EXPECT_EQ(KernelMajor("22.1.0"), 22);
  EXPECT_EQ(KernelMajor("21"), 21);
  EXPECT_EQ(KernelMajor("x.1"), 0);
}

TEST(PcbList, WalksRecords) {
  for (int major : {21, 22}) {
    std::size_t udp = PcbRecordSize(major, Network::UDP), tcp = PcbRecordSize(major, Network::TCP);
    std::vector<std::uint8_t> u(24, 0);
    PutRecord(u, udp, 53, 1, "0.0.0.0", 10);
    PutRecord(u, udp, 53, 1, "0.0.0.0", 11);
    PutRecord(u, udp, 53, 2, "::", 12);
    PutRecord(u, udp, 54, 1, "127.0.0.1", 13);
    PutRecord(u, udp, 55, 2, "::ffff:127.0.0.1", 14);
    u.resize(u.size() + udp / 2, 0);  // a partial record at the end is not read
    EXPECT_EQ(FindPidInPcbList(u, udp, Network::UDP, A("127.0.0.1"), 53), 11u);
    EXPECT_EQ(FindPidInPcbList(u, udp, Network::UDP, A("::1"), 53), 12u);
    EXPECT_EQ(FindPidInPcbList(u, udp, Network::UDP, A("127.0.0.1"), 54), 13u);
    EXPECT_EQ(FindPidInPcbList(u, udp, Network::UDP, A("127.0.0.1"), 55), std::nullopt);
    std::vector<std::uint8_t> t(24, 0);
    PutRecord(t, tcp, 443, 1, "10.0.0.2", 20);
    PutRecord(t, tcp, 443, 1, "0.0.0.0", 21);
    EXPECT_EQ(FindPidInPcbList(t, tcp, Network::TCP, A("10.0.0.2"), 443), 20u);
    EXPECT_EQ(FindPidInPcbList(t, tcp, Network::TCP, A("10.0.0.3"), 443), std::nullopt);
  }
}

using zentra::testing::Child;
using zentra::testing::Python;

TEST(ProcessLookup, FindsTheOwnerOfALoopbackConnection) {
  zentra::testing::LoopbackTcpClient client;
  ASSERT_NE(client.Port(), 0) << "the python3 client did not connect (scripts/install-deps.sh installs python3)";
  auto owner = FindProcessName("tcp", A("127.0.0.1"), client.Port());
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_NE(owner->path.find("python3"), std::string::npos) << owner->path;
  EXPECT_EQ(owner->uid, getuid());
  auto exe = ExecPath("/proc", client.Pid());
  ASSERT_TRUE(exe);
  EXPECT_EQ(owner->path, *exe);
  // The same port on another address is no one's.
  auto none = FindProcessName("tcp", A("127.0.0.2"), client.Port());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNotFound()));
}

TEST(ProcessLookup, FindsUdpSocketsExactAndOnTheWildcard) {
  Child child(Python(
      "import socket,sys\n"
      "a=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);a.bind(('127.0.0.1',0))\n"
      "b=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);b.bind(('0.0.0.0',0))\n"
      "print(a.getsockname()[1],b.getsockname()[1],flush=True)\nsys.stdin.read()\n"));
  ASSERT_GT(child.Pid(), 0) << "python3 is missing (scripts/install-deps.sh installs it)";
  std::string ports = child.Line();
  auto space = ports.find(' ');
  ASSERT_NE(space, std::string::npos) << ports;
  auto exact = static_cast<std::uint16_t>(std::stoi(ports.substr(0, space)));
  auto wild = static_cast<std::uint16_t>(std::stoi(ports.substr(space + 1)));
  for (auto port : {exact, wild}) {
    auto owner = FindProcessName("udp", A("127.0.0.1"), port);
    ASSERT_TRUE(owner) << owner.error().Text();
    EXPECT_NE(owner->path.find("python3"), std::string::npos) << owner->path;
  }
  EXPECT_FALSE(FindProcessName("udp", A("127.0.0.9"), exact));
}

}  // namespace
}  // namespace zentra::component::process
