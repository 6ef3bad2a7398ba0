#include "component/process/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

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

// A loopback listener of this process; clients in other processes connect
// to it, and `Accept` gives the client's port.
class Listener {
 public:
  explicit Listener(bool v6) : v6_(v6), fd_(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0)) {
    sockaddr_storage ss{};
    socklen_t len = Fill(ss, 0);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
      return;
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() {
    for (int c : accepted_) close(c);
    close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  netip::Addr Ip() const { return A(v6_ ? "::1" : "127.0.0.1"); }
  // The next client's port, its connection kept open here.
  std::uint16_t Accept(int* conn = nullptr) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    int c = accept(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    if (c < 0) return 0;
    accepted_.push_back(c);
    if (conn) *conn = c;
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }

 private:
  socklen_t Fill(sockaddr_storage& ss, std::uint16_t port) const {
    if (v6_) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(port);
      return sizeof(*a);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    return sizeof(*a);
  }
  bool v6_;
  int fd_;
  std::uint16_t port_ = 0;
  std::vector<int> accepted_;
};

std::uint16_t ParsePort(const std::string& line) {
  if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(line));
}

// Clients of several programs, protocols and families, each in a process of
// its own: every look-up names that process, by its exact addresses, and the
// TCP ones also by their local end alone.
TEST(ProcessLookup, FindsTheOwnerOfEachClientProcess) {
  Listener v4(false), v6(true);
  ASSERT_NE(v4.Port(), 0);
  const bool have6 = v6.Port() != 0;
  const std::string p4 = std::to_string(v4.Port()), p6 = std::to_string(v6.Port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool tcp;
    Listener* to;     // TCP: the client's port comes from the accept
    const char* ip;   // the client's local address as the engine sees it
    bool udpPeer;     // UDP: the peer is the v4 listener's address
  };
  const std::string udp4 =
      "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(('127.0.0.1',0))\n"
      "s.connect(('127.0.0.1'," + p4 + "))\nprint(s.getsockname()[1],flush=True)\nsys.stdin.read()\n";
  const std::string udpWild =
      "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(('0.0.0.0',0))\n"
      "print(s.getsockname()[1],flush=True)\nsys.stdin.read()\n";
  const std::string udp6 =
      "import socket,sys\ns=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM);s.bind(('::1',0))\n"
      "print(s.getsockname()[1],flush=True)\nsys.stdin.read()\n";
  std::vector<Case> cases = {
      {"bash tcp4", {"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + p4 + "; read"}, true, &v4, "127.0.0.1", false},
      {"python tcp4",
       Python("import socket,sys\ns=socket.create_connection(('127.0.0.1'," + p4 + "))\nsys.stdin.read()\n"), true,
       &v4, "127.0.0.1", false},
      // An IPv6 socket reaching an IPv4 listener: the engine sees the IPv4 address.
      {"python tcp6 mapped",
       Python("import socket,sys\ns=socket.socket(socket.AF_INET6);s.connect(('::ffff:127.0.0.1'," + p4 +
              "))\nsys.stdin.read()\n"),
       true, &v4, "127.0.0.1", false},
      {"python udp4 connected", Python(udp4), false, nullptr, "127.0.0.1", true},
      {"python udp4 on the wildcard", Python(udpWild), false, nullptr, "127.0.0.1", true},
  };
  if (have6) {
    cases.push_back({"bash tcp6", {"bash", "-c", "exec 3<>/dev/tcp/::1/" + p6 + "; read"}, true, &v6, "::1", false});
    cases.push_back({"python udp6", Python(udp6), false, nullptr, "::1", false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.args);
    ASSERT_GT(child.Pid(), 0) << "bash and python3 are needed (scripts/install-deps.sh)";
    const std::uint16_t port = c.tcp ? c.to->Accept() : ParsePort(child.Line());
    ASSERT_NE(port, 0);
    auto exe = ExecPath("/proc", child.Pid());
    ASSERT_TRUE(exe);
    const netip::Addr peer = c.tcp ? c.to->Ip() : c.udpPeer ? v4.Ip() : netip::Addr();
    const std::uint16_t peerPort = c.tcp || c.udpPeer ? v4.Port() : 0;
    std::vector<std::pair<netip::Addr, std::uint16_t>> asks = {{peer, c.tcp ? c.to->Port() : peerPort}};
    if (c.tcp) asks.push_back({netip::Addr(), 0});  // the peer unknown
    for (const auto& [ip, p] : asks) {
      auto owner = FindProcessName(c.tcp ? "tcp" : "udp", A(c.ip), port, ip, p);
      ASSERT_TRUE(owner) << owner.error().Text();
      EXPECT_EQ(owner->path, *exe);
      EXPECT_EQ(owner->uid, getuid());
    }
    // The same port with another peer is no one's connection.
    if (c.tcp) {
      auto none = FindProcessName("tcp", A(c.ip), port, c.to->Ip(), static_cast<std::uint16_t>(c.to->Port() + 1));
      ASSERT_FALSE(none);
      EXPECT_TRUE(none.error().Is(ErrNotFound()));
    }
  }
}

// A socket that closed before the look-up is no one's, even while the port
// is held open by the kernel and other processes hold sockets of their own.
TEST(ProcessLookup, AClosedSocketIsNotFound) {
  Listener listener(false);
  ASSERT_NE(listener.Port(), 0);
  const std::string script = "import socket,sys\ns=socket.create_connection(('127.0.0.1'," +
                             std::to_string(listener.Port()) + "))\nsys.stdin.readline();s.close()\n"
                             "print('closed',flush=True)\nsys.stdin.read()\n";
  Child gone(Python(script));
  ASSERT_GT(gone.Pid(), 0) << "python3 is needed";
  int conn = -1;
  const std::uint16_t port = listener.Accept(&conn);
  ASSERT_NE(port, 0);
  Child other(Python(script));
  ASSERT_NE(listener.Accept(), 0);
  ASSERT_TRUE(FindProcessName("tcp", A("127.0.0.1"), port, A("127.0.0.1"), listener.Port()));
  ASSERT_TRUE(gone.Write("\n"));
  ASSERT_EQ(gone.Line(), "closed");
  char c;
  ASSERT_EQ(read(conn, &c, 1), 0);  // this side has seen the close
  for (auto peer : {A("127.0.0.1"), netip::Addr()}) {
    auto r = FindProcessName("tcp", A("127.0.0.1"), port, peer, peer.IsValid() ? listener.Port() : 0);
    ASSERT_FALSE(r) << r->path;
    EXPECT_TRUE(r.error().Is(ErrNotFound()));
  }
  // A UDP port given up is no one's either.
  Child udp(Python("import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(('127.0.0.1',0))\n"
                   "print(s.getsockname()[1],flush=True)\nsys.stdin.readline();s.close()\n"
                   "print('closed',flush=True)\nsys.stdin.read()\n"));
  const std::uint16_t udpPort = ParsePort(udp.Line());
  ASSERT_NE(udpPort, 0);
  ASSERT_TRUE(FindProcessName("udp", A("127.0.0.1"), udpPort));
  ASSERT_TRUE(udp.Write("\n"));
  ASSERT_EQ(udp.Line(), "closed");
  auto r = FindProcessName("udp", A("127.0.0.1"), udpPort);
  ASSERT_FALSE(r) << r->path;
  EXPECT_TRUE(r.error().Is(ErrNotFound()));
}

// The owners' map: a new process is found without a walk of every process,
// a new socket of a recent one too; a socket no process holds costs one walk,
// then waits for the next one allowed, unless a walk began after it was seen.
TEST(SocketOwnersTest, WalksOnlyWhenAllElseMisses) {
  Listener listener(false);
  ASSERT_NE(listener.Port(), 0);
  Child child(Python("import socket,sys\nkeep=[]\nfor line in sys.stdin:\n"
                     "  keep.append(socket.create_connection(('127.0.0.1'," + std::to_string(listener.Port()) +
                     ")))\n  print('ok',flush=True)\n"));
  ASSERT_GT(child.Pid(), 0) << "python3 is needed";
  auto inodeOfNext = [&]() -> std::uint64_t {
    if (!child.Write("\n") || child.Line() != "ok") return 0;
    std::uint16_t port = listener.Accept();
    auto s = DiagLookup(Network::TCP, A("127.0.0.1"), port, A("127.0.0.1"), listener.Port());
    return s && *s ? (*s)->inode : 0;
  };
  SocketOwners owners("/proc", std::chrono::hours(1));
  for (int i = 0; i < 3; ++i) {  // the first as a new process, then as a recent one
    const std::uint64_t inode = inodeOfNext();
    ASSERT_NE(inode, 0u);
    const auto exe = ExecPath("/proc", child.Pid());  // python3 may be a launcher that execs it
    ASSERT_TRUE(exe);
    auto step = owners.Find(inode, std::chrono::steady_clock::now());
    EXPECT_EQ(step.pid, child.Pid());
    EXPECT_EQ(step.path, *exe);
    EXPECT_EQ(owners.Walks(), 0u);
  }
  constexpr std::uint64_t kNoOne = ~std::uint64_t{0} >> 1;
  const auto before = std::chrono::steady_clock::now();
  auto missed = owners.Find(kNoOne, std::chrono::steady_clock::now());
  EXPECT_EQ(missed.pid, 0);
  EXPECT_FALSE(missed.retryAt);
  EXPECT_EQ(owners.Walks(), 1u);
  // Seen after that walk began: the next walk is due an hour after it.
  auto later = owners.Find(kNoOne - 1, std::chrono::steady_clock::now());
  EXPECT_EQ(later.pid, 0);
  ASSERT_TRUE(later.retryAt);
  EXPECT_GE(*later.retryAt, before + std::chrono::minutes(59));
  // Seen before it began: that walk already said no one holds it.
  auto old = owners.Find(kNoOne - 2, before - std::chrono::seconds(1));
  EXPECT_EQ(old.pid, 0);
  EXPECT_FALSE(old.retryAt);
  EXPECT_EQ(owners.Walks(), 1u);
  // Still found without a walk.
  const std::uint64_t inode = inodeOfNext();
  EXPECT_EQ(owners.Find(inode, std::chrono::steady_clock::now()).pid, child.Pid());
  EXPECT_EQ(owners.Walks(), 1u);
}

}  // namespace
}  // namespace zentra::component::process
