// The TUN inbound through the real engine, as a user turns it on: a client
// namespace whose traffic the engine's TUN device takes (auto-route), joined
// by a veth pair to a server namespace with a web server, a nameserver and an
// iperf3 server. Needs root (namespaces, the TUN device); skipped otherwise.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <fstream>

#include "core/engine_process_test.h"
#include "testing/child.h"
#include "testing/netns.h"
#include "testing/wait_until.h"

namespace core::testing {
namespace {

using nlohmann::json;
using zentra::testing::Netns;
using zentra::testing::RunShell;
using zentra::testing::Sh;

// Named after the process, so that runs of this test side by side (other
// build trees on one machine) do not take each other's namespaces and links.
const std::string kClient = "qtc" + std::to_string(getpid());
const std::string kServer = "qts" + std::to_string(getpid());
const std::string kClientLink = kClient + "0";
const std::string kServerLink = kServer + "0";
constexpr int kWebPort = 8068;
constexpr int kDnsPort = 5368;

std::string In(const char* ns, const std::string& cmd) { return std::string("ip netns exec ") + ns + " " + cmd; }

// Whether `ok` came to hold; each look runs a program, hence the longer step.
bool WaitFor(const std::function<bool()>& ok) {
  return zentra::testing::WaitUntil(ok, zentra::testing::kWaitTimeout, std::chrono::milliseconds(50));
}

// The two namespaces and what runs in the server one.
class TunWorld {
 public:
  TunWorld() : client_(kClient), server_(kServer), dir_(TempDir("tun-world")) {
    if (!client_.Ok() || !server_.Ok()) return;
    ok_ = Sh("ip link add " + kClientLink + " type veth peer name " + kServerLink) &&
          Sh("ip link set " + kClientLink + " netns " + client_.Name()) &&
          Sh("ip link set " + kServerLink + " netns " + server_.Name()) &&
          client_.Exec("ip addr add 10.68.0.1/24 dev " + kClientLink) &&
          client_.Exec("ip -6 addr add fd68::1/64 dev " + kClientLink + " nodad") &&
          client_.Exec("ip link set " + kClientLink + " up") && server_.Exec("ip addr add 10.68.0.2/24 dev " + kServerLink) &&
          server_.Exec("ip -6 addr add fd68::2/64 dev " + kServerLink + " nodad") &&
          server_.Exec("ip link set " + kServerLink + " up") &&
          client_.Exec("ip route add default via 10.68.0.2") && client_.Exec("ip -6 route add default via fd68::2");
    if (!ok_) return;
    body_ = BigBody(8 << 20);
    std::ofstream(dir_ + "/big", std::ios::binary) << body_;
    // Names resolve through the client's TUN nameserver.
    std::filesystem::create_directories(std::string("/etc/netns/") + kClient);
    std::ofstream(std::string("/etc/netns/") + kClient + "/resolv.conf") << "nameserver 198.18.0.2\n";
    web_ = std::make_unique<zentra::testing::Child>(std::vector<std::string>{
        "ip", "netns", "exec", kServer, "python3", ZENTRA_SUM_SERVER_SCRIPT, std::to_string(kWebPort), dir_, "::"});
    dns_ = std::make_unique<zentra::testing::Child>(std::vector<std::string>{
        "ip", "netns", "exec", kServer, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
        "--no-hosts", "--bind-interfaces", "--listen-address=10.68.0.2", "--port=" + std::to_string(kDnsPort),
        "--pid-file=", "--user=root", "--address=/web.test/10.68.0.2", "--address=/web.test/fd68::2"});
    iperf_ = std::make_unique<zentra::testing::Child>(
        std::vector<std::string>{"ip", "netns", "exec", kServer, "iperf3", "-s", "-B", "10.68.0.2"});
    (void)WaitFor([&] { return server_.Exec("sh -c 'ss -ltn | grep -q :" + std::to_string(kWebPort) + "'"); });
  }
  ~TunWorld() {
    web_.reset();
    dns_.reset();
    iperf_.reset();
    std::error_code ec;
    std::filesystem::remove_all(std::string("/etc/netns/") + kClient, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  bool Ok() const { return ok_; }
  const std::string& Body() const { return body_; }
  const std::string& Dir() const { return dir_; }
  const Netns& Client() const { return client_; }

  // The engine, started inside the client namespace.
  std::unique_ptr<EngineProcess> StartEngine() const {
    std::unique_ptr<EngineProcess> e;
    client_.Run([&] { e = std::make_unique<EngineProcess>(); });
    return e;
  }

 private:
  Netns client_, server_;
  std::string dir_, body_;
  bool ok_ = false;
  std::unique_ptr<zentra::testing::Child> web_, dns_, iperf_;
};

json TunConfig() {
  return json{{"mixed-port", 7890}, {"log-level", "debug"},
              {"ipv6", true},
              {"mode", "rule"},
              {"rules", json::array({"MATCH,DIRECT"})},
              {"dns",
               {{"enable", true},
                {"ipv6", true},
                {"enhanced-mode", "fake-ip"},
                {"fake-ip-range", "198.18.0.1/16"},
                {"default-nameserver", json::array({"10.68.0.2:" + std::to_string(kDnsPort)})},
                {"nameserver", json::array({"10.68.0.2:" + std::to_string(kDnsPort)})}}},
              {"tun", {{"enable", true}, {"stack", "system"}, {"auto-route", true}, {"auto-detect-interface", true}}}};
}

void Apply(EngineProcess& engine, const std::string& home, const json& config) {
  ASSERT_TRUE(engine.Connected());
  ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()), true);
  std::ofstream(home + "/config.json") << config.dump();
  ASSERT_EQ(engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})"), "");
  ASSERT_EQ(engine.Call("startListener"), true);
}

std::string Sha256(const std::string& path) {
  auto out = RunShell("sha256sum " + path).output;
  return out.substr(0, out.find(' '));
}

class EngineTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and a TUN device";
    world_ = std::make_unique<TunWorld>();
    ASSERT_TRUE(world_->Ok()) << "could not build the namespaces (iproute2, veth)";
    home_ = TempDir("tun-home");
  }
  void TearDown() override {
    engine_.reset();
    world_.reset();
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }
  std::string Client(const std::string& cmd) { return In(kClient.c_str(), cmd); }

  // A large file fetched and sent whole through the device, IPv4 and IPv6.
  void CheckTransfers() {
    const std::string want = Sha256(world_->Dir() + "/big");
    const std::string got = world_->Dir() + "/got";
    for (const char* host : {"10.68.0.2", "[fd68::2]"}) {
      const std::string url = std::string("http://") + host + ":" + std::to_string(kWebPort);
      auto down = RunShell(Client("curl -s -g -m 60 -o " + got + " " + url + "/big"));
      EXPECT_EQ(down.status, 0) << host;
      EXPECT_EQ(Sha256(got), want) << host;
      auto up = RunShell(Client("curl -s -g -m 60 -T " + world_->Dir() + "/big " + url + "/up"));
      EXPECT_EQ(up.status, 0) << host;
      EXPECT_EQ(up.output, want) << host;
    }
  }

  // A paced iperf3 UDP stream (`args`) crosses the device and reaches the
  // server. Its loss is no verdict: on a loaded machine the device's queue
  // or a socket buffer overflows while the engine gets no CPU, without any
  // fault.
  void PacedUdpRunArrives(const std::string& args) {
    auto iperf = RunShell(Client("iperf3 -c 10.68.0.2 -u " + args + " -J"));
    ASSERT_EQ(iperf.status, 0) << iperf.output;
    auto j = json::parse(iperf.output, nullptr, false);
    const auto& sum = j["end"]["sum"];
    const int packets = sum.value("packets", 0);
    EXPECT_GT(packets, 0) << iperf.output.substr(0, 400);
    EXPECT_GT(packets - sum.value("lost_packets", packets), 0) << iperf.output.substr(0, 400);
  }

  // Windows of 24 datagrams sent through the device to an echo server in the
  // server namespace; every reply must come back whole, unchanged and in
  // order, so the verdict holds on a loaded machine (nothing is sent past
  // the window, and a reply is waited for up to 5 s). `size` 0 sends runs of
  // 1000 bytes and then sizes that change from one datagram to the next.
  // Each datagram carries its number and a pattern that starts from it, so a
  // piece put at a wrong place shows. Returns the client's output: "ok N"
  // for N datagrams echoed.
  std::string EchoWindows(int windows, int size) {
    const std::string echo = world_->Dir() + "/echo.py";
    std::ofstream(echo) << R"(import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
s.bind(("10.68.0.2", 7007))
while True:
    d, a = s.recvfrom(65536)
    s.sendto(d, a)
)";
    const std::string client = world_->Dir() + "/client.py";
    std::ofstream(client) << R"(import socket, sys
windows, size = int(sys.argv[1]), int(sys.argv[2])
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
c.settimeout(5)
ramp = bytes(range(256)) * 2
def payload(n):
    m = size or (1000 if n % 512 < 256 else 1 + (n * 37) % 1400)
    start = ramp[n % 256:n % 256 + 256]
    return n.to_bytes(4, "big") + (start * (m // 256 + 1))[:m]
n = 0
for window in range(windows):
    sent = [payload(n + i) for i in range(24)]
    for p in sent:
        c.sendto(p, ("10.68.0.2", 7007))
    for want in sent:
        try:
            got = c.recv(65536)
        except socket.timeout:
            print("datagram", int.from_bytes(want[:4], "big"), "never came back")
            sys.exit(1)
        if got != want:
            if got[:4] == want[:4] and len(got) == len(want):
                print("datagram", int.from_bytes(want[:4], "big"), "came back changed")
            else:
                print("datagram", int.from_bytes(got[:4], "big"), "of", len(got), "bytes where",
                      int.from_bytes(want[:4], "big"), "of", len(want), "was due")
            sys.exit(1)
    n += len(sent)
print("ok", n)
)";
    zentra::testing::Child server(std::vector<std::string>{"ip", "netns", "exec", kServer, "python3", echo});
    if (!WaitFor([&] { return RunShell(In(kServer.c_str(), "ss -Hlun")).output.find(":7007") != std::string::npos; }))
      return "the echo server never bound its port";
    return RunShell(Client("python3 " + client + " " + std::to_string(windows) + " " + std::to_string(size))).output;
  }

  std::unique_ptr<TunWorld> world_;
  std::unique_ptr<EngineProcess> engine_;
  std::string home_;
};

TEST_F(EngineTun, TrafficOfTheNamespaceGoesThroughTheDevice) {
  engine_ = world_->StartEngine();
  Apply(*engine_, home_, TunConfig());
  ASSERT_TRUE(WaitFor([&] { return RunShell(Client("ip -o link show utun0 2>/dev/null")).status == 0; }))
      << engine_->Stdout() << engine_->Stderr();
  EXPECT_NE(engine_->Stdout().find("[TUN] Tun adapter listening at: utun0([198.18.0.1/30],[fdfe:dcba:9876::1/126]), "
                                   "mtu: 9000, auto route: true, auto redir: false, ip stack: System"),
            std::string::npos);
  const auto rules = RunShell(Client("ip rule")).output;
  EXPECT_NE(rules.find("9000:\tfrom all lookup 2022"), std::string::npos) << rules;
  EXPECT_NE(RunShell(Client("ip route show table 2022")).output.find("dev utun0"), std::string::npos);

  const std::string want = Sha256(world_->Dir() + "/big");
  const std::string got = world_->Dir() + "/got";
  CheckTransfers();
  // The engine's own dials were bound to the veth, never the device.
  EXPECT_NE(engine_->Stdout().find("[TUN] Auto detect interface for 10.68.0.2 --> " + kClientLink), std::string::npos);
  EXPECT_NE(engine_->Stdout().find("[TUN] Auto detect interface for fd68::2 --> " + kClientLink), std::string::npos);

  // Equal settings reload the running inbound; a compared change restarts it.
  auto starts = [&] {
    const std::string out = engine_->Stdout();
    std::size_t n = 0;
    for (auto at = out.find("[TUN] Tun adapter listening at"); at != std::string::npos;
         at = out.find("[TUN] Tun adapter listening at", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(engine_->Call("updateConfig", json{{"tun", {{"enable", true}}}}.dump()), "");
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(engine_->Call("updateConfig", json{{"tun", {{"enable", true}, {"stack", "gvisor"}}}}.dump()), "");
  EXPECT_TRUE(WaitFor([&] { return starts() == 2; }));
  EXPECT_NE(engine_->Stdout().find("ip stack: gVisor"), std::string::npos);
  auto again = RunShell(Client("curl -s -m 30 -o " + got + " http://10.68.0.2:" + std::to_string(kWebPort) + "/big"));
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(Sha256(got), want);

  // Switching TUN off through the update action removes device and routes.
  EXPECT_EQ(engine_->Call("updateConfig", json{{"tun", {{"enable", false}}}}.dump()), "");
  EXPECT_TRUE(WaitFor([&] { return RunShell(Client("ip -o link show utun0 2>/dev/null")).status != 0; }));
  EXPECT_EQ(RunShell(Client("ip rule")).output.find("lookup 2022"), std::string::npos);
}

// Rounds of parallel downloads through the device with the engine on two
// cores, so that streams are set up, carried and torn down on two contexts
// at once: every file arrives whole and the engine is still there after.
TEST_F(EngineTun, ParallelStreamsOnTwoCores) {
  cpu_set_t was;
  ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c) {
    if (!CPU_ISSET(c, &was)) continue;
    CPU_SET(c, &two);
    ++n;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);  // the engine inherits it
  engine_ = world_->StartEngine();
  ASSERT_EQ(sched_setaffinity(0, sizeof was, &was), 0);
  Apply(*engine_, home_, TunConfig());
  ASSERT_TRUE(WaitFor([&] { return RunShell(Client("ip -o link show utun0 2>/dev/null")).status == 0; }));
  const std::string want = Sha256(world_->Dir() + "/big");
  constexpr int kRounds = 4, kParallel = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::string cmd = "sh -c '";
    for (int i = 0; i < kParallel; ++i)
      cmd += "curl -s -m 60 -o " + world_->Dir() + "/got" + std::to_string(i) + " http://10.68.0.2:" +
             std::to_string(kWebPort) + "/big & ";
    cmd += "wait'";
    ASSERT_EQ(RunShell(Client(cmd)).status, 0);
    for (int i = 0; i < kParallel; ++i)
      ASSERT_EQ(Sha256(world_->Dir() + "/got" + std::to_string(i)), want) << "round " << round << ", download " << i;
  }
  EXPECT_EQ(engine_->Call("updateConfig", json{{"tun", {{"enable", false}}}}.dump()), "") << engine_->Stderr();
}

// The GSO form: the kernel hands over whole TCP super-packets with partial
// checksums, which the NAT rewrites as they are.
TEST_F(EngineTun, TheGsoFormCarriesTheSameTraffic) {
  engine_ = world_->StartEngine();
  json config = TunConfig();
  config["tun"]["gso"] = true;
  Apply(*engine_, home_, config);
  ASSERT_TRUE(WaitFor([&] { return RunShell(Client("ip -o link show utun0 2>/dev/null")).status == 0; }));
  CheckTransfers();
}

TEST_F(EngineTun, DnsHijackAndFakeIP) {
  engine_ = world_->StartEngine();
  Apply(*engine_, home_, TunConfig());
  ASSERT_TRUE(WaitFor([&] { return RunShell(Client("ip -o link show utun0 2>/dev/null")).status == 0; }));
  // The device's own DNS address, any address on port 53, and over TCP.
  for (const char* args : {"@198.18.0.2", "@10.99.0.1", "@198.18.0.2 +tcp", "@10.99.0.1 +tcp"}) {
    auto r = RunShell(Client(std::string("kdig +short +time=3 ") + args + " web.test A"));
    EXPECT_EQ(r.output.rfind("198.18.", 0), 0u) << args << ": " << r.output;
  }
  // A name through its fake address reaches the web server.
  auto r = RunShell(Client("curl -s -m 30 http://web.test:" + std::to_string(kWebPort) + "/big -o /dev/null -w %{remote_ip}"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.rfind("198.18.", 0), 0u) << r.output;
  // A query to a port that is not hijacked travels through the device to
  // the real nameserver.
  auto direct = RunShell(Client("kdig +short +time=3 -p " + std::to_string(kDnsPort) + " @10.68.0.2 web.test A"));
  EXPECT_EQ(direct.output, "10.68.0.2\n") << engine_->Stdout();
}

TEST_F(EngineTun, UdpAndIcmp) {
  engine_ = world_->StartEngine();
  Apply(*engine_, home_, TunConfig());
  ASSERT_TRUE(WaitFor([&] { return RunShell(Client("ip -o link show utun0 2>/dev/null")).status == 0; }));
  // A paced stream reaches the server. That every datagram arrives, whole
  // and in order, is checked with a window by UdpRepliesComeBackWholeAndInOrder.
  PacedUdpRunArrives("-b 20M -t 2");

  // A real address: the echo is forwarded and the server answers.
  auto ping = RunShell(Client("ping -c 2 -W 3 10.68.0.2"));
  EXPECT_EQ(ping.status, 0) << ping.output;
  // A fake address: answered by the engine.
  auto fake = RunShell(Client("ping -c 1 -W 3 198.18.0.77"));
  EXPECT_EQ(fake.status, 0) << fake.output;
  EXPECT_TRUE(WaitFor([&] { return engine_->Stdout().find("using fake ping echo") != std::string::npos; }));
  EXPECT_NE(engine_->Stdout().find("10.68.0.2 using DIRECT"), std::string::npos);
}


// Replies come back through the device whole and in order: an echo server
// answers bursts of datagrams (runs of one size, then sizes that change
// from one to the next), which the engine writes to the device gathered.
TEST_F(EngineTun, UdpRepliesComeBackWholeAndInOrder) {
  engine_ = world_->StartEngine();
  Apply(*engine_, home_, TunConfig());
  ASSERT_TRUE(WaitFor([&] { return RunShell(Client("ip -o link show utun0 2>/dev/null")).status == 0; }));
  EXPECT_EQ(EchoWindows(400, 0), "ok 9600\n");
}

// Endpoint-independent NAT: queries through the device to the real server
// and to the hijacked address are both answered.
TEST_F(EngineTun, EndpointIndependentNatCarriesUdp) {
  engine_ = world_->StartEngine();
  json config = TunConfig();
  config["tun"]["endpoint-independent-nat"] = true;
  Apply(*engine_, home_, config);
  ASSERT_TRUE(WaitFor([&] { return RunShell(Client("ip -o link show utun0 2>/dev/null")).status == 0; }));
  auto direct = RunShell(Client("kdig +short +time=3 -p " + std::to_string(kDnsPort) + " @10.68.0.2 web.test A"));
  EXPECT_EQ(direct.output, "10.68.0.2\n") << engine_->Stdout();
  auto hijacked = RunShell(Client("kdig +short +time=3 @198.18.0.2 web.test A"));
  EXPECT_EQ(hijacked.output.rfind("198.18.", 0), 0u) << hijacked.output;
  auto iperf = RunShell(Client("iperf3 -c 10.68.0.2 -u -b 20M -t 1 -J"));
  ASSERT_EQ(iperf.status, 0) << iperf.output;
}

// A loopback address: a connection to it reaches the client's own server.
TEST_F(EngineTun, LoopbackAddressReachesTheClientItself) {
  zentra::testing::Child local(std::vector<std::string>{"ip", "netns", "exec", kClient, "python3",
                                                        ZENTRA_SUM_SERVER_SCRIPT, "8099", world_->Dir(), "::"});
  ASSERT_TRUE(WaitFor([&] { return world_->Client().Exec("sh -c 'ss -ltn | grep -q :8099'"); }));
  engine_ = world_->StartEngine();
  json config = TunConfig();
  config["tun"]["loopback-address"] = json::array({"10.7.0.1"});
  Apply(*engine_, home_, config);
  ASSERT_TRUE(WaitFor([&] { return RunShell(Client("ip -o link show utun0 2>/dev/null")).status == 0; }));
  EXPECT_NE(RunShell(Client("ip route show table 2022")).output.find("10.7.0.1 dev utun0"), std::string::npos);
  auto r = RunShell(Client("curl -s -m 30 -o /dev/null -w %{size_download} http://10.7.0.1:8099/big"));
  EXPECT_EQ(r.output, std::to_string(world_->Body().size())) << engine_->Stdout();
}

// Datagrams larger than the device's MTU reach the stack as fragments and go
// on whole: ICMP echoes forwarded and answered locally, IPv4 and IPv6, a
// paced UDP run of 4000-byte datagrams, and windows of 4000-byte datagrams
// echoed back unchanged.
TEST_F(EngineTun, FragmentsAreReassembled) {
  engine_ = world_->StartEngine();
  json config = TunConfig();
  config["tun"]["mtu"] = 1500;
  Apply(*engine_, home_, config);
  ASSERT_TRUE(WaitFor([&] { return RunShell(Client("ip -o link show utun0 2>/dev/null")).status == 0; }));
  for (const char* to : {"10.68.0.2", "fd68::2", "198.18.0.77"}) {
    auto ping = RunShell(Client(std::string("ping -c 2 -W 3 -s 3000 ") + to));
    EXPECT_EQ(ping.status, 0) << to << ": " << ping.output;
    EXPECT_NE(ping.output.find("3008 bytes from"), std::string::npos) << to << ": " << ping.output;
  }
  PacedUdpRunArrives("-l 4000 -b 20M -t 2");
  // With a window no datagram may be lost: a piece dropped or put at a wrong
  // place fails here.
  EXPECT_EQ(EchoWindows(100, 4000), "ok 2400\n");
}

// The TUN section as the app writes it (device "Brindor", stack "Mixed",
// "any:53"), with the engine run by an ordinary user holding only the file
// capabilities the app's administrator step grants.
TEST_F(EngineTun, AsAnOrdinaryUserWithFileCapabilities) {
  if (RunShell("command -v setcap").status != 0) GTEST_SKIP() << "setcap is missing (libcap2-bin)";
  const std::string bin = TempDir("tun-bin");
  std::filesystem::permissions(bin, std::filesystem::perms::all);
  const std::string core = bin + "/QuarnCore";
  std::filesystem::copy_file(QUARNCORE_PATH, core);
  ASSERT_EQ(RunShell("setcap cap_net_admin,cap_net_bind_service,cap_net_raw+ep " + core).status, 0);
  // Debian's own mode of the device (udev's); a container may leave it 0600.
  struct stat st {};
  ASSERT_EQ(stat("/dev/net/tun", &st), 0);
  const mode_t was = st.st_mode & 07777;
  ASSERT_EQ(chmod("/dev/net/tun", 0666), 0);
  struct Restore {
    mode_t mode;
    ~Restore() { chmod("/dev/net/tun", mode); }
  } restore{was};
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(chown(home_.c_str(), kNobody, kNobody), 0);
  std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
  world_->Client().Run([&] { engine_ = std::make_unique<EngineProcess>(core, kNobody); });
  json config = TunConfig();
  config["tun"] = json{{"enable", true},        {"device", "Brindor"},         {"dns-hijack", json::array({"any:53"})},
                       {"stack", "Mixed"},      {"route-address", json::array()}, {"auto-route", true}};
  Apply(*engine_, home_, config);
  ASSERT_TRUE(WaitFor([&] { return RunShell(Client("ip -o link show utun0 2>/dev/null")).status == 0; }))
      << engine_->Stdout() << engine_->Stderr();
  EXPECT_NE(engine_->Stdout().find("[TUN] Unsupported tunName(Brindor) in darwin, force regenerate by ourselves."),
            std::string::npos);
  EXPECT_NE(RunShell(Client("ip rule")).output.find("lookup 2022"), std::string::npos);
  auto r = RunShell(Client("curl -s -m 30 -o /dev/null -w %{size_download} http://10.68.0.2:" +
                           std::to_string(kWebPort) + "/big"));
  EXPECT_EQ(r.output, std::to_string(world_->Body().size()));
  EXPECT_EQ(engine_->Call("updateConfig", json{{"tun", {{"enable", false}}}}.dump()), "");
  EXPECT_TRUE(WaitFor([&] { return RunShell(Client("ip -o link show utun0 2>/dev/null")).status != 0; }));
  EXPECT_EQ(RunShell(Client("ip rule")).output.find("lookup 2022"), std::string::npos);
  engine_.reset();
  std::error_code ec;
  std::filesystem::remove_all(bin, ec);
}

}  // namespace
}  // namespace core::testing
