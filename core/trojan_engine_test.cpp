// The engine's trojan inbound against trojan 1.16 in client mode: SOCKS5 UDP
// datagrams of one association, addressed by IP and by name, each reach
// dnsmasq and each answer comes back. And a raw client over TLS: frames up
// to the read block arrive whole, a longer one ends the association.

#include <gtest/gtest.h>

#include <fstream>

#include "core/engine_process_test.h"
#include "testing/peer.h"
#include "testing/shell.h"

namespace core::testing {
namespace {

using nlohmann::json;

// A trojan listener item on a free loopback port, with a self-signed
// certificate for "localhost" written to the engine's home.
json TrojanItem(EngineProcess& engine, const std::string& name, const std::string& password) {
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  zentra::testing::Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                         "/CN=localhost -keyout " + home + "/tj.key -out " + home + "/tj.crt 2>/dev/null");
  return {{"name", name},
          {"type", "trojan"},
          {"listen", "127.0.0.1"},
          {"port", FreeTcpUdpPort()},
          {"certificate", home + "/tj.crt"},
          {"private-key", home + "/tj.key"},
          {"users", {{{"username", "u"}, {"password", password}}}}};
}

TEST(EngineTrojan, UdpFramesByNameAndByIpShareOneAssociation) {
  ASSERT_EQ(std::system("command -v trojan >/dev/null 2>&1 && command -v dnsmasq >/dev/null 2>&1"), 0)
      << "trojan and dnsmasq are installed by scripts/install-deps.sh";
  int dns = 0;
  const auto dnsmasq = DnsmasqFor(dns, "probe.test", "10.9.8.7");
  ASSERT_TRUE(dnsmasq->Ready());

  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  json config{{"mode", "rule"},
              {"log-level", "debug"},
              {"listeners", json::array({TrojanItem(engine, "tj-in", "tj-pass")})},
              {"rule", {"MATCH,DIRECT"}}};
  const int mixed = StartConfigured(engine, config);
  ASSERT_NE(mixed, 0) << engine.Stdout();
  const int port = config["listeners"][0]["port"];

  zentra::testing::TempDir dir;
  int socks = 0;
  const auto client = zentra::testing::PeerOnFreePort(socks, [&](int at) {
    const std::string cfg = json{{"run_type", "client"},
                                 {"local_addr", "127.0.0.1"},
                                 {"local_port", at},
                                 {"remote_addr", "127.0.0.1"},
                                 {"remote_port", port},
                                 {"password", {"tj-pass"}},
                                 {"log_level", 5},
                                 {"ssl", {{"verify", false}, {"verify_hostname", false}, {"sni", "localhost"}}}}
                                .dump();
    return std::vector<std::string>{"trojan", "-c", dir.Write("client.json", cfg)};
  });
  ASSERT_TRUE(client->Ready());
  const std::string d = std::to_string(dns);
  EXPECT_EQ(zentra::testing::Shell("python3 " ZENTRA_SOCKS_UDP_SCRIPT " " + std::to_string(socks) + " " + d +
                                   " localhost:" + d + " " + d),
            "10.9.8.7\n10.9.8.7\n10.9.8.7\n")
      << engine.Stdout();
  const std::string log = engine.Stdout();
  EXPECT_EQ(log.find("parse addr error"), std::string::npos) << log;
}

// Plays a trojan client over TLS: one UDP association to a loopback peer
// that answers each datagram with its length. Sends frames of the lengths
// given and prints, per frame, the peer's answer or "closed" when the
// connection ended instead (and stops there).
constexpr const char* kRawTrojanUdp = R"(
import hashlib, socket, ssl, struct, sys, threading
port, password = int(sys.argv[1]), sys.argv[2]
lengths = [int(x) for x in sys.argv[3:]]
peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
peer.bind(("127.0.0.1", 0))
peer_port = peer.getsockname()[1]
def answer():
    while True:
        data, src = peer.recvfrom(70000)
        peer.sendto(str(len(data)).encode(), src)
threading.Thread(target=answer, daemon=True).start()
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
conn = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20), server_hostname="localhost")
addr = bytes([1, 127, 0, 0, 1]) + struct.pack(">H", peer_port)
conn.sendall(hashlib.sha224(password.encode()).hexdigest().encode() + b"\r\n" + bytes([3]) + addr + b"\r\n")
def read_exact(n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out
for n in lengths:
    try:
        conn.sendall(addr + struct.pack(">H", n) + b"\r\n" + bytes(i % 251 for i in range(n)))
        head = read_exact(1 + 4 + 2 + 2 + 2)
        length = struct.unpack(">H", head[7:9])[0]
        print(read_exact(length).decode())
    except (EOFError, ConnectionError, ssl.SSLError, socket.timeout):
        print("closed")
        break
sys.stdout.flush()
)";

TEST(EngineTrojan, RawClientFramesUpToTheBlockArriveWholeLongerOnesEndTheAssociation) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  json config{{"mode", "direct"}, {"listeners", json::array({TrojanItem(engine, "tj-raw", "raw-pass")})}};
  ASSERT_NE(StartConfigured(engine, config), 0) << engine.Stdout();
  const std::string port = std::to_string(config["listeners"][0]["port"].get<int>());
  zentra::testing::TempDir dir;
  const std::string script = dir.Write("raw_trojan_udp.py", kRawTrojanUdp);
  auto run = [&](const std::string& lengths) {
    return zentra::testing::Shell("timeout 60 python3 " + script + " " + port + " raw-pass " + lengths + " 2>&1");
  };
  EXPECT_EQ(run("5 16384 16384 7"), "5\n16384\n16384\n7\n") << engine.Stdout();
  for (const char* over : {"16385", "65535"}) {
    EXPECT_EQ(run(std::string("16384 ") + over + " 5"), "16384\nclosed\n") << over << "\n" << engine.Stdout();
  }
}

}  // namespace
}  // namespace core::testing
