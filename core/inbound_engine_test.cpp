// The classic inbounds as a user reaches them: the engine in its own process,
// its mixed port and a port forward, real clients (curl) and loopback peers.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/engine_process_test.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/shell.h"
#include "testing/wait_until.h"

namespace core::testing {
namespace {

using nlohmann::json;

// Reads log pushes until one holds every one of `parts`; false after `limit`.
bool WaitForLog(EngineProcess& engine, const std::vector<std::string>& parts, std::string& seen,
                std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = engine.ReadLine(std::chrono::seconds(1));
    if (!line) continue;
    auto j = json::parse(*line, nullptr, false);
    if (!j.is_object() || j.value("method", "") != "message") continue;
    const std::string payload = j["data"]["data"].value("Payload", "");
    seen += payload + "\n";
    bool all = true;
    for (const auto& p : parts) all = all && payload.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// A destination that answers each connection's request with the request's
// head as its body, then closes.
class HeadEcho {
 public:
  HeadEcho() {
    fd_ = BindLoopback(port_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.size()) + "\r\n\r\n" + head;
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~HeadEcho() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

// Sends `request` to 127.0.0.1:`port` and reads until the far end closes:
// what came, and whether it closed (rather than the bound passing).
std::pair<std::string, bool> SendAndReadToClose(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  timeval tv{20, 0};  // a bound for an engine that never closes
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  bool closed = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // The engine may answer and close before it has read a large head.
    std::thread writer([&] {
      std::string_view rest = request;
      while (!rest.empty()) {
        const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    });
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      closed = n == 0 || errno == ECONNRESET;
      break;
    }
    shutdown(fd, SHUT_RDWR);
    writer.join();
  }
  close(fd);
  return {got, closed};
}

// The mixed port's HTTP proxy: the hop-by-hop lines a request's "Connection"
// names never reach the destination, nor does "Connection" itself, and the
// client's connection closes after the answer; a head that does not parse
// ends the connection without a byte; one too large gets 431, an ambiguous
// length 400, and an origin-form request 400.
TEST(InboundEngine, MixedPortHttpHeadsAndBadHeads) {
  HeadEcho echo;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const int mixed = StartMixed(engine, json{{"mode", "direct"}, {"log-level", "warning"}});
  ASSERT_NE(mixed, 0) << engine.Stdout();
  const std::string host = "127.0.0.1:" + std::to_string(echo.port());
  const std::string absolute = "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n";
  const struct {
    std::string name, request, starts;  // `starts` empty: no byte at all
  } cases[] = {
      {"listed headers", absolute + "Connection: close, X-Secret\r\nX-Secret: 1\r\nX-Kept: 2\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"garbage", "GARBAGE\r\n\r\n", ""},
      {"2 MiB head", absolute + "X-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"bad length", absolute + "Content-Length: 3abc\r\n\r\nabc", "HTTP/1.1 400 "},
      {"origin form", "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    const auto [got, closed] = SendAndReadToClose(mixed, c.request);
    EXPECT_TRUE(closed) << c.name;
    if (c.starts.empty()) {
      EXPECT_EQ(got, "") << c.name;
      continue;
    }
    EXPECT_EQ(got.rfind(c.starts, 0), 0u) << c.name << ": " << got.substr(0, 200);
    if (c.name != "listed headers") continue;
    const std::string body = got.substr(got.find("\r\n\r\n") + 4);
    EXPECT_EQ(body.find("X-Secret"), std::string::npos) << body;
    EXPECT_EQ(body.find("Connection"), std::string::npos) << body;
    EXPECT_NE(body.find("X-Kept: 2\r\n"), std::string::npos) << body;
  }
}

// A "shadowsocks" item without a name, or with an empty one, starts with
// nothing between the brackets of its log line; ss-local fetches through it,
// and its connections carry an empty in-name.
TEST(InboundEngine, NamelessShadowsocksListenerServesSsLocal) {
  ASSERT_EQ(std::system("command -v ss-local >/dev/null 2>&1"), 0) << "shadowsocks-libev is installed by scripts/install-deps.sh";
  WebServer web;
  for (const bool empty_name : {false, true}) {
    SCOPED_TRACE(empty_name ? "empty name" : "no name");
    EngineProcess engine;
    ASSERT_TRUE(engine.Connected());
    json item{{"type", "shadowsocks"}, {"listen", "127.0.0.1"}, {"port", FreeTcpUdpPort()},
              {"password", "nameless-pass"}, {"cipher", "aes-128-gcm"}};
    if (empty_name) item["name"] = "";
    json config{{"mode", "direct"},
                {"external-controller", "127.0.0.1:" + std::to_string(FreeTcpUdpPort())},
                {"listeners", json::array({item})}};
    ASSERT_NE(StartConfigured(engine, config), 0) << engine.Stdout();
    const int port = config["listeners"][0]["port"];
    const std::string log = engine.Stdout();
    EXPECT_NE(log.find("ShadowSocks[] proxy listening at: 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << log;

    int socks = 0;
    const auto local = zentra::testing::PeerOnFreePort(socks, [&](int at) {
      return std::vector<std::string>{"ss-local", "-s", "127.0.0.1", "-p", std::to_string(port), "-b", "127.0.0.1",
                                      "-l", std::to_string(at), "-k", "nameless-pass", "-m", "aes-128-gcm"};
    });
    ASSERT_TRUE(local->Ready());
    const auto fetched = zentra::testing::Curl("--socks5 127.0.0.1:" + std::to_string(socks) +
                                               " http://127.0.0.1:" + std::to_string(web.port()) + "/");
    EXPECT_EQ(fetched.output, "ok");

    // A connection held open shows in /connections with its empty in-name.
    int held_port = 0;
    const int held = BindLoopback(held_port, 4);
    const int fd = SocksConnect(socks, held_port);
    ASSERT_GE(fd, 0);
    const std::string api = "http://" + config["external-controller"].get<std::string>() + "/connections";
    json found;
    EXPECT_TRUE(zentra::testing::WaitUntil([&] {
      const auto j = json::parse(zentra::testing::Curl(api).output, nullptr, false);
      if (!j.is_object() || !j["connections"].is_array()) return false;
      for (const auto& c : j["connections"])
        if (c["metadata"].value("destinationPort", "") == std::to_string(held_port)) found = c["metadata"];
      return !found.is_null();
    })) << "no connection to the held port";
    EXPECT_TRUE(found.contains("inboundName")) << found;
    EXPECT_EQ(found.value("inboundName", "<none>"), "") << found;
    EXPECT_EQ(found.value("type", ""), "ShadowSocks") << found;
    close(fd);
    close(held);
  }
}

// Starts the mixed port and a UDP port forward from a free port to
// 127.0.0.1:`target`; the forward's port (moved to another when another
// process took the free one first), 0 when it did not start.
int StartUdpForward(EngineProcess& engine, int target) {
  json config{{"mode", "direct"},
              {"log-level", "warning"},
              {"tunnels", json::array({{{"network", {"udp"}},
                                        {"address", "127.0.0.1:" + std::to_string(FreePort(SOCK_DGRAM))},
                                        {"target", "127.0.0.1:" + std::to_string(target)}}})}};
  if (StartConfigured(engine, config) == 0) return 0;
  return TunnelPort(config);
}

// One mixed port serves SOCKS4, SOCKS5, HTTP CONNECT and an absolute GET; a
// CONNECT to a closed port gets the 200 line, then the close with no byte,
// and the tunnel logs its dial error. A map-form forward of network "sctp"
// answers UDP.
TEST(InboundEngine, MixedPortProtocolsAFailedConnectAndAnOtherNetworkForward) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  WebServer web;
  // A datagram peer answering "re:" and its payload.
  std::uint16_t udp_port = 0;
  const int udp_peer = zentra::testing::BindLoopback(SOCK_DGRAM, udp_port);
  const timeval bound{20, 0};
  ::setsockopt(udp_peer, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::thread answer([udp_peer] {
    char buf[512];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const auto n = ::recvfrom(udp_peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) return;
    const std::string reply = "re:" + std::string(buf, static_cast<std::size_t>(n));
    ::sendto(udp_peer, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  });
  json config{{"mode", "direct"},
              {"log-level", "info"},
              {"tunnels", json::array({{{"network", {"sctp"}},
                                        {"address", "127.0.0.1:" + std::to_string(FreePort())},
                                        {"target", "127.0.0.1:" + std::to_string(udp_port)}}})}};
  ASSERT_EQ(engine.Call("startLog"), true);
  const int mixed = StartConfigured(engine, config);
  ASSERT_NE(mixed, 0);
  const int forward = TunnelPort(config);
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
  const std::string proxy = "127.0.0.1:" + std::to_string(mixed);
  for (const std::string& via : {"--socks4 " + proxy, "--socks5-hostname " + proxy, "-x http://" + proxy,
                                "-p -x http://" + proxy}) {
    const auto [status, body] = Curl(via + " " + url);
    EXPECT_EQ(status, 0) << via;
    EXPECT_EQ(body, "ok") << via;
  }

  int closed_port = 0;
  ::close(BindLoopback(closed_port));  // nothing listens there
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in ma{};
  ma.sin_family = AF_INET;
  ma.sin_port = htons(static_cast<std::uint16_t>(mixed));
  ma.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&ma), sizeof ma), 0);
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(closed_port) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(c, connect.data(), connect.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[256];
  for (;;) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) break;  // no close within the bound: fails below
    const auto n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) {
      got += "<closed>";
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(c);
  EXPECT_EQ(got, "HTTP/1.1 200 Connection established\r\n\r\n<closed>");
  std::string logs;
  EXPECT_TRUE(WaitForLog(engine, {"[TCP] dial DIRECT", "127.0.0.1:" + std::to_string(closed_port), " error: "}, logs))
      << logs;

  const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(forward));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(u, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const auto n = ::recv(u, buf, sizeof buf, 0);
  EXPECT_EQ(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(), "re:ping");
  ::close(u);
  answer.join();
  ::close(udp_peer);
}

// The bytes of datagram `seq` of client `id`: its id, its number, a body that
// depends on both and a checksum, so that a datagram changed on the way, one
// out of order and one of the other client all show. Client 0's lengths vary;
// client 1's are all alike, so its bursts go out as runs the kernel segments.
std::string Numbered(unsigned char id, std::uint32_t seq) {
  std::string d(id == 1 ? 1200 : 16 + (seq * 37 + id) % 1184, '\0');
  d[0] = static_cast<char>(id);
  std::memcpy(d.data() + 1, &seq, 4);
  std::uint32_t x = seq * 2654435761u + id;
  for (std::size_t i = 5; i + 4 < d.size(); ++i) {
    x = x * 1103515245u + 12345u;
    d[i] = static_cast<char>(x >> 24);
  }
  std::uint32_t sum = 2166136261u;
  for (std::size_t i = 0; i + 4 < d.size(); ++i) sum = (sum ^ static_cast<unsigned char>(d[i])) * 16777619u;
  std::memcpy(d.data() + d.size() - 4, &sum, 4);
  return d;
}

// Two clients send 50,000 datagrams each through a UDP port forward to an
// echo peer, a few in flight at a time; each gets every one of its own back,
// in order and unchanged, and none of the other's.
TEST(InboundEngine, UdpForwardCarriesAHundredThousandDatagramsInOrderPerClient) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  std::uint16_t peer_port = 0;
  const int peer = zentra::testing::BindLoopback(SOCK_DGRAM | SOCK_CLOEXEC, peer_port);
  ASSERT_NE(peer_port, 0);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    char buf[2048];
    while (!stop.load()) {
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const auto n = ::recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n >= 0) ::sendto(peer, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    int fd;
    ~Join() {
      stop = true;
      t.join();
      ::close(fd);
    }
  } join{stop, echo, peer};
  const int forward = StartUdpForward(engine, peer_port);
  ASSERT_NE(forward, 0);

  constexpr std::uint32_t kEach = 50000;
  constexpr std::uint32_t kWindow = 8;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(forward));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct Client {
    int fd;
    std::uint32_t sent = 0, got = 0;
    std::string fault;
  };
  Client clients[2];
  for (auto& c : clients) {
    c.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  struct Close {
    Client* c;
    ~Close() {
      for (int i = 0; i < 2; ++i) ::close(c[i].fd);
    }
  } close_clients{clients};
  // The first datagram of each opens its session; no datagram is lost on
  // loopback with this few in flight, so each waits for its own echo.
  auto last = std::chrono::steady_clock::now();
  char buf[2048];
  while ((clients[0].got < kEach || clients[1].got < kEach) && clients[0].fault.empty() && clients[1].fault.empty()) {
    for (unsigned char id = 0; id < 2; ++id) {
      auto& c = clients[id];
      while (c.sent < kEach && c.sent - c.got < kWindow) {
        const auto d = Numbered(id, c.sent);
        if (::send(c.fd, d.data(), d.size(), 0) != static_cast<ssize_t>(d.size())) break;
        ++c.sent;
      }
    }
    pollfd p[2] = {{clients[0].fd, POLLIN, 0}, {clients[1].fd, POLLIN, 0}};
    if (::poll(p, 2, 1000) <= 0) {
      ASSERT_LT(std::chrono::steady_clock::now() - last, std::chrono::seconds(30))
          << "waited for echoes: client 0 has " << clients[0].got << " of " << clients[0].sent << ", client 1 "
          << clients[1].got << " of " << clients[1].sent;
      continue;
    }
    for (unsigned char id = 0; id < 2; ++id) {
      auto& c = clients[id];
      for (;;) {
        const auto n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0) break;
        last = std::chrono::steady_clock::now();
        const std::string want = Numbered(id, c.got);
        if (std::string_view(buf, static_cast<std::size_t>(n)) != want) {
          std::uint32_t seq = 0;
          if (n >= 5) std::memcpy(&seq, buf + 1, 4);
          c.fault = "client " + std::to_string(id) + " wanted datagram " + std::to_string(c.got) + ", got " +
                    std::to_string(n) + " bytes of client " + std::to_string(n > 0 ? buf[0] : -1) + " number " +
                    std::to_string(seq);
          break;
        }
        ++c.got;
      }
    }
  }
  EXPECT_EQ(clients[0].fault, "");
  EXPECT_EQ(clients[1].fault, "");
  EXPECT_EQ(clients[0].got, kEach);
  EXPECT_EQ(clients[1].got, kEach);
}

// A client keeps far more datagrams on the way through a UDP port forward
// than one worker queue holds (up to 160 of 64 bytes, 20,000 in all) to a
// sink that reads them all: the forward reads no faster than the tunnel takes
// them up, so none is dropped inside the engine, and each arrives in order.
TEST(InboundEngine, UdpForwardBurstsBeyondAQueueArriveWhole) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const zentra::testing::UdpSink sink_socket;
  const int sink = sink_socket.fd;
  ASSERT_NE(sink_socket.port, 0);
  const int forward = StartUdpForward(engine, sink_socket.port);
  ASSERT_NE(forward, 0);

  constexpr std::uint32_t kTotal = 20000, kWindow = 160;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(forward));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_client{client};
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // The session opens on the first datagram; the burst starts once it is up.
  char buf[2048];
  std::uint32_t sent = 0, got = 0;
  auto datagram = [](std::uint32_t seq) {
    std::string d(64, static_cast<char>(seq * 7));
    std::memcpy(d.data(), &seq, 4);
    return d;
  };
  auto last = std::chrono::steady_clock::now();
  std::string fault;
  while (got < kTotal && fault.empty()) {
    while (sent < kTotal && sent - got < (got == 0 ? 1 : kWindow)) {
      const auto d = datagram(sent);
      if (::send(client, d.data(), d.size(), 0) != static_cast<ssize_t>(d.size())) break;
      ++sent;
    }
    pollfd p{sink, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) {
      ASSERT_LT(std::chrono::steady_clock::now() - last, std::chrono::seconds(30))
          << "waited for datagram " << got << " of " << sent << " sent";
      continue;
    }
    for (;;) {
      const auto n = ::recv(sink, buf, sizeof buf, 0);
      if (n < 0) break;
      last = std::chrono::steady_clock::now();
      if (std::string_view(buf, static_cast<std::size_t>(n)) != datagram(got)) {
        std::uint32_t seq = 0;
        if (n >= 4) std::memcpy(&seq, buf, 4);
        fault = "wanted datagram " + std::to_string(got) + ", got " + std::to_string(n) + " bytes numbered " +
                std::to_string(seq);
        break;
      }
      ++got;
    }
  }
  EXPECT_EQ(fault, "");
  EXPECT_EQ(got, kTotal);
}

}  // namespace
}  // namespace core::testing
