#include "listener/listener.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/net/relay.h"
#include "common/net/socket/tcp_conn.h"
#include "component/auth/auth.h"
#include "component/ca/ca.h"
#include "common/base64/base64.h"
#include "constant/path.h"
#include "common/crypto/hpke.h"
#include "component/tls/ech.h"
#include "common/value/value.h"
#include "listener/base/server.h"
#include "listener/mixed/mixed.h"
#include "listener/sing_vless/sing_vless.h"
#include "listener/sing_vmess/sing_vmess.h"
#include "listener/trojan/trojan.h"
#include "listener/register.h"
#include "listener/registry/registry.h"
#include "log/log.h"
#include "listener/base/base.h"
#include "listener/inbound/inbound.h"
#include "testing/log_capture.h"
#include "testing/ports.h"
#include "testing/shell.h"
#include "transport/socks5/socks5.h"

namespace zentra::listener {
namespace {
namespace net = common::net;
using zentra::testing::FreePort;
using zentra::testing::LogCapture;
using zentra::testing::Shell;

// Dials every destination directly, as the DIRECT road would.
class DirectTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    Record(*m);
    std::string host = m->DstIP.IsValid() ? m->DstIP.String() : (m->Host == "localhost" ? "127.0.0.1" : m->Host);
    const net::Addr to{"tcp", host, m->DstPort};
    auto up = co_await net::socket::TcpConn::Dial(to);
    if (!up) {
      conn->Close();
      co_return;
    }
    co_await net::Relay(*conn, **up);
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    Record(*m);
    // Sends the payload to the destination and hands one reply back.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(m->DstPort);
    ::inet_pton(AF_INET, m->DstIP.String().c_str(), &to.sin_addr);
    auto data = packet->Data();
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    packet->Drop();
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::array<std::byte, 2048> buf{};
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    ::close(fd);
    if (n <= 0) return;
    std::vector<std::byte> reply(buf.begin(), buf.begin() + n);
    const net::Addr from{"udp", m->DstIP.String(), m->DstPort};
    asio::co_spawn(inbound::IoContext(), Reply(packet, std::move(reply), from), asio::detached);
  }
  constant::NatTable& NatTable() override { std::abort(); }

  std::vector<constant::Metadata> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static Task<void> Reply(constant::UDPPacketPtr p, std::vector<std::byte> data, net::Addr from) {
    (void)co_await p->WriteBackTo(data, from);
  }
  void Record(const constant::Metadata& m) {
    std::lock_guard lock(mu_);
    seen_.push_back(m);
  }
  std::mutex mu_;
  std::vector<constant::Metadata> seen_;
};

DirectTunnel& TheTunnel() {
  static DirectTunnel* t = new DirectTunnel();
  return *t;
}

// A TCP socket bound to a free loopback port (listening when `backlog` > 0).
int BindLoopback(std::uint16_t& port, int backlog = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  if (backlog > 0) ::listen(fd, backlog);
  return fd;
}


// A local web server started for the tests.
struct WebServer {
  FILE* proc = nullptr;
  int port = 0;
  WebServer() {
    proc = ::popen(
        "exec python3 -c \"import http.server as h,os,sys,threading,time; s=h.HTTPServer(('127.0.0.1',0),h.SimpleHTTPRequestHandler);"
        "p=os.getppid(); threading.Thread(target=lambda: [time.sleep(0.2) or (os.getppid()!=p and os._exit(0)) "
        "for _ in iter(int,1)],daemon=True).start(); print(s.server_port,flush=True); s.serve_forever()\" 2>/dev/null",
        "r");
    if (std::fscanf(proc, "%d", &port) != 1) port = 0;
  }
};
WebServer& Web() {
  static WebServer* w = new WebServer();
  return *w;
}

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// Sends `req` and reads until the peer closes or `until` shows up.
std::string Exchange(int fd, const std::string& req, const std::string& until = "") {
  ::send(fd, req.data(), req.size(), 0);
  std::string out;
  char buf[4096];
  while (until.empty() || out.find(until) == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(Web().port, 0);
    url_ = "http://127.0.0.1:" + std::to_string(Web().port) + "/";
    inbound::SetAllowedIPs({*common::netip::ParsePrefix("0.0.0.0/0"), *common::netip::ParsePrefix("::/0")});
    inbound::SetDisAllowedIPs({});
    inbound::SetSkipAuthPrefixes({});
    component::auth::Default()->SetAuthenticator(nullptr);
    SetAllowLan(false);
    port_ = FreePort();
    ReCreateMixed(port_, TheTunnel());
    ASSERT_EQ(GetPorts().MixedPort, port_);
  }
  void TearDown() override { StopListener(); }
  std::string Curl(const std::string& args) {
    return Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 10 " + args + " " + url_);
  }
  std::string Proxy() { return "127.0.0.1:" + std::to_string(port_); }
  std::string url_;
  std::uint16_t port_ = 0;
};

TEST(GenAddr, Forms) {
  EXPECT_EQ(GenAddr("*", 7890, false), "127.0.0.1:7890");
  EXPECT_EQ(GenAddr("*", 7890, true), ":7890");
  EXPECT_EQ(GenAddr("192.168.1.2", 7890, true), "192.168.1.2:7890");
  EXPECT_EQ(GenAddr("::1", 7890, true), "[::1]:7890");
  EXPECT_TRUE(PortIsZero("127.0.0.1:0"));
  EXPECT_TRUE(PortIsZero("127.0.0.1:"));
  EXPECT_TRUE(PortIsZero("nonsense"));
  EXPECT_FALSE(PortIsZero(":7890"));
}

TEST_F(ListenerTest, CurlThroughEveryProtocolOfTheMixedPort) {
  EXPECT_EQ(Curl("-x http://" + Proxy()), "200");
  EXPECT_EQ(Curl("-p -x http://" + Proxy()), "200");
  EXPECT_EQ(Curl("--socks4a " + Proxy()), "200");
  EXPECT_EQ(Curl("--socks4 " + Proxy()), "200");
  EXPECT_EQ(Curl("--socks5-hostname " + Proxy()), "200");
  bool mixed_name = false;
  for (const auto& m : TheTunnel().Seen()) mixed_name |= m.InName == "DEFAULT-MIXED" && m.Type == constant::Type::SOCKS4;
  EXPECT_TRUE(mixed_name);
}

TEST_F(ListenerTest, RawRequests) {
  int fd = Connect(port_);
  auto connect = "CONNECT 127.0.0.1:" + std::to_string(Web().port) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(Exchange(fd, connect, "\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  ::close(fd);

  fd = Connect(port_);
  EXPECT_TRUE(Exchange(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  ::close(fd);

  fd = Connect(port_);
  auto bad = Exchange(fd, "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << bad;
  ::close(fd);

  fd = Connect(port_);
  auto ka = Exchange(fd, "GET " + url_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Web().port) +
                             "\r\nProxy-Connection: keep-alive\r\n\r\n",
                     "</html>");
  EXPECT_NE(ka.find("Keep-Alive: timeout=4\r\n"), std::string::npos) << ka;
  EXPECT_NE(ka.find("Proxy-Connection: keep-alive\r\n"), std::string::npos);
  ::close(fd);

  // The destination's status goes out with its standard reason phrase.
  fd = Connect(port_);
  auto missing = Exchange(fd, "GET " + url_ + "no-such-file HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(Web().port) + "\r\n\r\n");
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 Not Found\r\n")) << missing;
  ::close(fd);
}

// A web server answering "ok:" and the path with a length. "1.1" keeps its
// connections, "1.0" closes each after its response, "silent" closes each
// after its response although its HTTP/1.1 answer promised to keep it.
struct PyServer {
  FILE* proc = nullptr;
  int port = 0;
  explicit PyServer(const std::string& mode) {
    proc = ::popen(("exec python3 -c '\n"
                    "import http.server as h,os,sys,threading,time\n"
                    "mode=sys.argv[1]\n"
                    "class H(h.BaseHTTPRequestHandler):\n"
                    "  protocol_version=\"HTTP/1.0\" if mode==\"1.0\" else \"HTTP/1.1\"\n"
                    "  def log_message(self,*a): pass\n"
                    "  def do_GET(self):\n"
                    "    b=(\"ok:\"+self.path).encode()\n"
                    "    self.send_response(200); self.send_header(\"Content-Length\",str(len(b))); self.end_headers()\n"
                    "    self.wfile.write(b); self.wfile.flush()\n"
                    "    if mode==\"silent\": self.close_connection=True\n"
                    "s=h.ThreadingHTTPServer((\"127.0.0.1\",0),H)\n"
                    "p=os.getppid()\n"
                    "threading.Thread(target=lambda: [time.sleep(0.2) or (os.getppid()!=p and os._exit(0)) for _ in iter(int,1)],daemon=True).start()\n"
                    "print(s.server_port,os.getpid(),flush=True); s.serve_forever()' " +
                    mode + " 2>/dev/null")
                       .c_str(),
                   "r");
    if (std::fscanf(proc, "%d %d", &port, &pid) != 2) port = 0;
  }
  ~PyServer() {
    if (pid > 0) ::kill(pid, SIGKILL);
    ::pclose(proc);
  }
  int pid = 0;
};

// Sends one absolute-form GET of `path` on `fd` and reads its whole answer.
std::string KeepAliveGet(int fd, int port, const std::string& path, const std::string& extra = "") {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  return Exchange(fd,
                  "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\nProxy-Connection: keep-alive\r\n" +
                      extra + "\r\n",
                  "ok:" + path);
}

TEST_F(ListenerTest, KeepAliveClientKeepsUpstreamConnectionsTheDestinationKeeps) {
  // Requests on one client connection; how many upstream connections the
  // destination's answers allow (0: do not check).
  const struct {
    std::string mode;
    std::size_t upstreams;
  } cases[] = {{"1.1", 1}, {"1.0", 4}, {"silent", 0}};
  for (const auto& c : cases) {
    PyServer server(c.mode);
    ASSERT_GT(server.port, 0) << c.mode;
    const auto before = TheTunnel().Seen().size();
    int fd = Connect(port_);
    for (int i = 0; i < 4; ++i) {
      const std::string path = "/r" + std::to_string(i);
      auto r = KeepAliveGet(fd, server.port, path);
      EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << c.mode << " " << i << ": " << r;
      EXPECT_NE(r.find("ok:" + path), std::string::npos) << c.mode << " " << i << ": " << r;
      EXPECT_NE(r.find("Connection: keep-alive\r\n"), std::string::npos) << c.mode << " " << i;
    }
    ::close(fd);
    if (c.upstreams) {
      EXPECT_EQ(TheTunnel().Seen().size() - before, c.upstreams) << c.mode;
    }
  }
}

TEST_F(ListenerTest, AuthenticatedKeepAliveConnectionStaysTrusted) {
  component::auth::Default()->SetAuthenticator(component::auth::NewAuthenticator({{"user", "pass"}}));
  PyServer server("1.1");
  ASSERT_GT(server.port, 0);
  const std::string good = "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n";    // user:pass
  const std::string wrong = "Proxy-Authorization: Basic dXNlcjp3cm9uZw==\r\n";  // user:wrong
  int fd = Connect(port_);
  EXPECT_TRUE(KeepAliveGet(fd, server.port, "/a", good).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(TheTunnel().Seen().back().InUser, "user");
  // Without credentials: served under no user name, on a connection of its own.
  EXPECT_TRUE(KeepAliveGet(fd, server.port, "/b").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(TheTunnel().Seen().back().InUser, "");
  auto refused = Exchange(fd,
                          "GET http://127.0.0.1:" + std::to_string(server.port) +
                              "/c HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n" + wrong + "\r\n",
                          "\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 Forbidden\r\n")) << refused;
  EXPECT_TRUE(KeepAliveGet(fd, server.port, "/d", good).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(TheTunnel().Seen().back().InUser, "user");
  ::close(fd);
  // A fresh connection without credentials is still refused.
  fd = Connect(port_);
  EXPECT_TRUE(Exchange(fd, "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 407 "));
  ::close(fd);
}

// Lets `n` handshake time-outs pass, measured by the listener itself: a
// silent connection opened after the last is closed when its time-out ends.
void IdleForTimeOuts(std::uint16_t port, int n) {
  for (int i = 0; i < n; ++i) {
    int silent = Connect(port);
    EXPECT_EQ(Exchange(silent, ""), "");
    ::close(silent);
  }
}

TEST_F(ListenerTest, HandshakesThatNeverFinishAreClosed) {
  inbound::SetHandshakeTimeout(std::chrono::milliseconds(300));
  // Silent, half a SOCKS5 greeting, half an HTTP head: each is closed.
  for (std::string part : {std::string(), std::string("\x05\x01", 2), std::string("\x04\x01\x00", 3),
                           std::string("GET http://a/ HTTP/1.1\r\nHost")}) {
    int fd = Connect(port_);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(fd, part), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << part;
    ::close(fd);
  }
  // A tunnel past its handshake may idle longer than the time-out.
  int fd = Connect(port_);
  auto connect = "CONNECT 127.0.0.1:" + std::to_string(Web().port) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(Exchange(fd, connect, "\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  IdleForTimeOuts(port_, 2);
  auto page = Exchange(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.")) << page;
  ::close(fd);
  inbound::SetHandshakeTimeout(std::chrono::seconds(30));
}

// A kept HTTP connection idles between requests without limit; a later head
// that starts and stalls is closed by the handshake time-out.
TEST_F(ListenerTest, KeptConnectionsIdleButStalledHeadsAreClosed) {
  inbound::SetHandshakeTimeout(std::chrono::milliseconds(300));
  PyServer server("1.1");
  ASSERT_GT(server.port, 0);
  int fd = Connect(port_);
  EXPECT_TRUE(KeepAliveGet(fd, server.port, "/a").starts_with("HTTP/1.1 200 OK\r\n"));
  IdleForTimeOuts(port_, 3);  // idle, three time-outs long
  const auto second = KeepAliveGet(fd, server.port, "/b");
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
  EXPECT_NE(second.find("ok:/b"), std::string::npos) << second;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(fd, "GET http://127.0.0.1:" + std::to_string(server.port) + "/c HTTP/1.1\r\nHo"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(fd);
  inbound::SetHandshakeTimeout(std::chrono::seconds(30));
}

TEST_F(ListenerTest, Authentication) {
  component::auth::Default()->SetAuthenticator(component::auth::NewAuthenticator({{"user", "pass"}}));
  EXPECT_EQ(Curl("-x http://" + Proxy()), "407");
  EXPECT_EQ(Curl("-x http://user:wrong@" + Proxy()), "403");
  EXPECT_EQ(Curl("-x http://user:pass@" + Proxy()), "200");
  EXPECT_EQ(Curl("--socks5-hostname user:pass@" + Proxy()), "200");
  EXPECT_EQ(TheTunnel().Seen().back().InUser, "user");
  EXPECT_EQ(TheTunnel().Seen().back().InName, "DEFAULT-MIXED");
  EXPECT_EQ(Curl("--socks5-hostname user:wrong@" + Proxy()), "000");
  int fd = Connect(port_);
  auto r = Exchange(fd, "GET " + url_ + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(r.find("Proxy-Authenticate: Basic\r\n"), std::string::npos);
  ::close(fd);
  inbound::SetSkipAuthPrefixes({*common::netip::ParsePrefix("127.0.0.0/8")});
  EXPECT_EQ(Curl("-x http://" + Proxy()), "200");
}

TEST_F(ListenerTest, LanDisallowedPeerIsClosed) {
  inbound::SetDisAllowedIPs({*common::netip::ParsePrefix("127.0.0.0/8")});
  EXPECT_EQ(Curl("-x http://" + Proxy()), "000");
  inbound::SetAllowedIPs({});
  inbound::SetDisAllowedIPs({});
  EXPECT_EQ(Curl("-x http://" + Proxy()), "000");
}

// A datagram responder on a free loopback port, standing in for a DNS
// server: answers one datagram with "re:" and its payload. Its wait is
// bounded (generous for a loaded machine), so that a lost datagram fails the
// test instead of hanging it.
struct ReResponder {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;
  std::thread thread;
  ReResponder() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread = std::thread([fd = fd] {
      char buf[512];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) {
        std::string reply = "re:" + std::string(buf, static_cast<std::size_t>(n));
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~ReResponder() {
    thread.join();
    ::close(fd);
  }
};

TEST_F(ListenerTest, Socks5UdpAssociateRelaysDatagrams) {
  ReResponder responder;
  timeval tv{30, 0};
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  proxy.sin_port = htons(port_);
  proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::uint16_t target_port = responder.port;
  std::string dgram{0, 0, 0, 1, 127, 0, 0, 1, static_cast<char>(target_port >> 8), static_cast<char>(target_port & 0xff)};
  dgram += "query";
  // Without an association the datagram is dropped.
  ::sendto(udp, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy);
  char buf[512];
  timeval shortv{0, 300000};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &shortv, sizeof shortv);
  EXPECT_LT(::recv(udp, buf, sizeof buf, 0), 0);
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  int tcp = Connect(port_);
  std::string hello{5, 1, 0};
  EXPECT_EQ(Exchange(tcp, hello, std::string{5, 0}), (std::string{5, 0}));
  std::string assoc{5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Exchange(tcp, assoc, std::string(1, '\0')).substr(0, 2), (std::string{5, 0}));
  ::sendto(udp, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy);
  auto n = ::recv(udp, buf, sizeof buf, 0);
  EXPECT_GT(n, 10);
  if (n > 10) {
    EXPECT_EQ(std::string(buf + 10, static_cast<std::size_t>(n) - 10), "re:query");
    EXPECT_EQ(std::string(buf, 10), dgram.substr(0, 10));
  }
  ::close(tcp);
  ::close(udp);
}

TEST_F(ListenerTest, PortForwardsSurviveStopListener) {
  const auto fwd = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(fwd);
  const std::string target = "127.0.0.1:" + std::to_string(Web().port);
  PatchTunnel({zentra::config::Tunnel{{"tcp", "udp"}, addr, target, "a/b"}}, TheTunnel());
  StopListener();
  const auto direct = Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://" + addr + "/");
  EXPECT_EQ(direct, "200");
  bool forwarded = false;
  for (const auto& m : TheTunnel().Seen()) {
    forwarded |= m.Type == constant::Type::TUNNEL && m.SpecialProxy == "a/b" && m.DstPort == Web().port;
  }
  EXPECT_TRUE(forwarded);
  // The same list again keeps the forward; an empty list closes it.
  PatchTunnel({zentra::config::Tunnel{{"tcp", "udp"}, addr, target, "a/b"}}, TheTunnel());
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://" + addr + "/"), "200");
  PatchTunnel({}, TheTunnel());
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://" + addr + "/"), "000");
}

// A map-form forward of another network word is a UDP forward; one whose
// address has no port fails when it starts, logged with its target.
TEST_F(ListenerTest, OtherNetworkWordsForwardUdp) {
  LogCapture logs;
  ReResponder responder;
  timeval tv{30, 0};
  const auto fwd = FreePort();
  const std::string target = "127.0.0.1:" + std::to_string(responder.port);
  PatchTunnel({zentra::config::Tunnel{{"sctp"}, "127.0.0.1:" + std::to_string(fwd), target, ""},
               zentra::config::Tunnel{{"tcp"}, "127.0.0.1", "127.0.0.1:9", ""}},
              TheTunnel());
  EXPECT_TRUE(logs.Has("Tunnel(udp/" + target + ") proxy  listening at: 127.0.0.1:" + std::to_string(fwd)))
      << logs.All();
  EXPECT_TRUE(logs.Has("Start tunnel 127.0.0.1:9 error: ")) << logs.All();
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(fwd);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(udp, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[512];
  const auto n = ::recv(udp, buf, sizeof buf, 0);
  EXPECT_EQ(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(), "re:ping");
  ::close(udp);
  PatchTunnel({}, TheTunnel());
}

// Answers one request with 101 and then echoes; keeps the request head.
struct UpgradeServer {
  int fd = -1;
  std::uint16_t port = 0;
  std::string head;
  std::thread thread;
  UpgradeServer() {
    fd = BindLoopback(port, 4);
    thread = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      for (;;) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
      ::close(c);
    });
  }
  ~UpgradeServer() { Stop(); }
  void Stop() {
    if (!thread.joinable()) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
};

TEST_F(ListenerTest, UpgradeIsRelayedBothWays) {
  UpgradeServer up;
  const std::string host = "127.0.0.1:" + std::to_string(up.port);
  int fd = Connect(port_);
  auto head = Exchange(fd,
                       "GET http://" + host + "/ws?x=1 HTTP/1.1\r\nHost: " + host +
                           "\r\nConnection: Upgrade\r\nUpgrade: echo\r\nProxy-Connection: keep-alive\r\n\r\n",
                       "\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_EQ(Exchange(fd, "ping", "ping"), "ping");
  ::close(fd);
  // The destination got the request in origin form, without proxy headers.
  up.Stop();
  EXPECT_TRUE(up.head.starts_with("GET /ws?x=1 HTTP/1.1\r\n")) << up.head;
  EXPECT_EQ(up.head.find("Proxy-Connection"), std::string::npos) << up.head;
  EXPECT_NE(up.head.find("Upgrade: echo\r\n"), std::string::npos) << up.head;
}


TEST_F(ListenerTest, AddressInUseLeavesTheFamilyClosed) {
  LogCapture logs;
  std::uint16_t taken = 0;
  int holder = BindLoopback(taken, 1);
  // The running mixed port is closed for the new one, which cannot open.
  ReCreateMixed(taken, TheTunnel());
  EXPECT_TRUE(logs.Has("Start Mixed(http+socks) server error: ")) << logs.All();
  EXPECT_EQ(GetPorts().MixedPort, 0);
  EXPECT_EQ(Curl("-x http://" + Proxy()), "000");
  ::close(holder);
}

TEST_F(ListenerTest, MixedOnTheSocksPortFails) {
  LogCapture logs;
  const auto shared = FreePort();
  ReCreateSocks(shared, TheTunnel());
  ReCreateMixed(shared, TheTunnel());
  EXPECT_TRUE(logs.Has("SOCKS proxy listening at: 127.0.0.1:" + std::to_string(shared))) << logs.All();
  EXPECT_TRUE(logs.Has("Start Mixed(http+socks) server error: ")) << logs.All();
  const auto ports = GetPorts();
  EXPECT_EQ(ports.SocksPort, shared);
  EXPECT_EQ(ports.MixedPort, 0);
  EXPECT_EQ(Curl("--socks5-hostname 127.0.0.1:" + std::to_string(shared)), "200");
}

// TLS on a proxy listener, with curl speaking HTTPS to the proxy.
class TlsListenerTest : public ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    auto pair = component::ca::NewRandomTLSKeyPair("p256");
    ASSERT_TRUE(pair);
    pair_ = *pair;
    dir_ = ::testing::TempDir() + "tls-listener-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/cert.pem") << pair_.certificate_pem;
    std::ofstream(dir_ + "/key.pem") << pair_.private_key_pem;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ListenerTest::TearDown();
  }
  // A mixed listener on a fresh port with these TLS settings.
  Result<inbound::ProxyListenerPtr> Open(inbound::AuthServer s) {
    s.Listen = "127.0.0.1:0";
    s.AuthStore = component::auth::Default();
    return mixed::NewWithConfig(s, TheTunnel(), {});
  }
  std::string CurlTls(const inbound::ProxyListenerPtr& l, const std::string& extra = "") {
    return Curl("--proxy-insecure " + extra + " -x https://" + l->Address());
  }
  component::ca::RandomKeyPair pair_;
  std::string dir_;
};

TEST_F(TlsListenerTest, CurlOverTlsToTheProxy) {
  inbound::AuthServer s;
  s.Certificate = pair_.certificate_pem;
  s.PrivateKey = pair_.private_key_pem;
  auto l = Open(s);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(CurlTls(*l), "200");
  EXPECT_EQ(Curl("-p " + std::string("--proxy-insecure -x https://") + (*l)->Address()), "200");
  // A plain client on the TLS port gets nothing useful.
  EXPECT_EQ(Curl("-x http://" + (*l)->Address()), "000");
}

TEST_F(TlsListenerTest, ClientAuthCertAloneRequiresAVerifiedCertificate) {
  inbound::AuthServer s;
  s.Certificate = pair_.certificate_pem;
  s.PrivateKey = pair_.private_key_pem;
  s.ClientAuthCert = pair_.certificate_pem;
  auto l = Open(s);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(CurlTls(*l), "000");
  EXPECT_EQ(CurlTls(*l, "--proxy-cert " + dir_ + "/cert.pem --proxy-key " + dir_ + "/key.pem"), "200");
}

// An ech-key block: the listener serves with our TLS 1.3 server, which a
// client without ECH reaches as before.
TEST_F(TlsListenerTest, EchKeyServesPlainClientsToo) {
  const auto kp = common::crypto::HpkeGenerateKeyPair();
  const std::string config = component::tls::core::MakeEchConfig(5, kp.public_key, "public.example");
  auto u16 = [](std::size_t n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; };
  const std::string entry = u16(kp.private_key.size()) + kp.private_key + u16(config.size()) + config;
  inbound::AuthServer s;
  s.Certificate = pair_.certificate_pem;
  s.PrivateKey = pair_.private_key_pem;
  s.EchKey = "-----BEGIN ECH KEYS-----\n" + common::base64::Encode(entry, common::base64::Encoding::Std) +
             "\n-----END ECH KEYS-----\n";
  auto l = Open(s);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(CurlTls(*l, "--tlsv1.3"), "200");
}

TEST_F(TlsListenerTest, SettingsCases) {
  struct Case {
    const char* name;
    bool cert;
    std::string ech, client_type, err;
  } cases[] = {
      {"ech-key without a certificate is ignored", false, "x", "", ""},
      {"ech-key with a certificate", true, "x", "",
       "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: open " +
           constant::GetPath().Resolve("x") + ": no such file or directory"},
      {"request mode needs no CA", true, "", "request", ""},
  };
  for (const auto& c : cases) {
    inbound::AuthServer s;
    if (c.cert) {
      s.Certificate = pair_.certificate_pem;
      s.PrivateKey = pair_.private_key_pem;
    }
    s.EchKey = c.ech;
    s.ClientAuthType = c.client_type;
    auto l = Open(s);
    EXPECT_EQ(l ? std::string() : l.error().Text(), c.err) << c.name;
  }
}


// One item of the listeners list, parsed through the inbound-kind registry.
Result<constant::InboundListenerPtr> ParseItem(const std::string& yaml) {
  RegisterInboundKinds();
  auto v = common::value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  const auto& m = *v->Get<common::value::Map>();
  const auto* type = m.Find("type")->Get<std::string>();
  auto build = registry::Kinds().Find(*type);
  if (!build) return Fail(Errorf("no kind {}", *type));
  return (*build)(m);
}

using zentra::testing::UdpPortFree;

TEST(ClassicServers, SsConfigStartsKeepsAndCloses) {
  LogCapture logs;
  const auto port = FreePort();
  const std::string url = "ss://aes-128-gcm:p%40ss@127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(ReCreateShadowSocks(url, TheTunnel()));
  const auto running = GetPorts().ShadowSocksConfig;
  EXPECT_NE(running.find("\"Listen\":\"127.0.0.1:" + std::to_string(port) + "\",\"Password\":\"p@ss\""),
            std::string::npos)
      << running;
  EXPECT_TRUE(logs.WaitFor("ShadowSocks proxy listening at: 127.0.0.1:" + std::to_string(port), 2,
                           std::chrono::seconds(5)))
      << logs.All();  // one line for the stream listener, one for the UDP socket
  const int held = Connect(port);
  EXPECT_GE(held, 0);
  // The same text keeps the server (and the connection); an empty one closes it.
  ASSERT_TRUE(ReCreateShadowSocks(url, TheTunnel()));
  EXPECT_EQ(GetPorts().ShadowSocksConfig, running);
  ASSERT_TRUE(ReCreateShadowSocks("", TheTunnel()));
  EXPECT_EQ(GetPorts().ShadowSocksConfig, "");
  EXPECT_LT(Connect(port), 0);
  if (held >= 0) ::close(held);
  auto bad = ReCreateShadowSocks("ss://no-such-cipher:p@127.0.0.1:" + std::to_string(port), TheTunnel());
  EXPECT_EQ(bad ? "" : bad.error().Text(), "Start ShadowSocks server error: cipher not supported");
}

TEST(ClassicServers, VmessConfigStartsKeepsAndCloses) {
  LogCapture logs;
  const auto port = FreePort();
  const std::string url = "vmess://carol:b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(ReCreateVmess(url, TheTunnel()));
  const auto running = GetPorts().VmessConfig;
  EXPECT_NE(running.find(R"("Listen":"127.0.0.1:)" + std::to_string(port) +
                         R"(","Users":[{"Username":"carol","UUID":"b831381d-6324-4d53-ad4f-8cda48b30811","AlterID":1}])"),
            std::string::npos)
      << running;
  EXPECT_TRUE(logs.WaitFor("Vmess proxy listening at: 127.0.0.1:" + std::to_string(port), 1, std::chrono::seconds(5)))
      << logs.All();
  const int held = Connect(port);
  EXPECT_GE(held, 0);
  ASSERT_TRUE(ReCreateVmess(url, TheTunnel()));
  EXPECT_EQ(GetPorts().VmessConfig, running);
  ASSERT_TRUE(ReCreateVmess("", TheTunnel()));
  EXPECT_EQ(GetPorts().VmessConfig, "");
  EXPECT_LT(Connect(port), 0);
  if (held >= 0) ::close(held);
}

// The keys of the three stream server kinds reach their server records.
TEST(NamedListeners, StreamServerItemsFillTheirRecords) {
  auto vm = ParseItem("{name: v, type: vmess, port: 1, users: [{username: a, uuid: u1, alterId: 4}], ws-path: /w, "
                      "grpc-service-name: g, client-auth-type: request, mux-option: {padding: true}}");
  ASSERT_TRUE(vm) << vm.error().Text();
  auto* vk = dynamic_cast<base::ServerKind<sing_vmess::VmessOption, config::VmessServer>*>(vm->get());
  ASSERT_NE(vk, nullptr);
  const auto& vr = vk->ServerRecord();
  ASSERT_EQ(vr.Users.size(), 1u);
  EXPECT_EQ(vr.Users[0].UUID, "u1");
  EXPECT_EQ(vr.Users[0].AlterID, 4);
  EXPECT_EQ(vr.Carrier.WsPath, "/w");
  EXPECT_EQ(vr.Carrier.GrpcServiceName, "g");
  EXPECT_EQ(vr.Carrier.ClientAuthType, "request");
  EXPECT_TRUE(vr.MuxOption.Padding);
  EXPECT_EQ(vr.Listen, "0.0.0.0:1");

  auto vl = ParseItem("{name: l, type: vless, port: 2, users: [{username: b, uuid: u2, flow: xtls-rprx-vision}], "
                      "decryption: none, reality-config: {dest: 'a:443', private-key: k, short-id: [ab]}}");
  ASSERT_TRUE(vl) << vl.error().Text();
  auto* lk = dynamic_cast<base::ServerKind<sing_vless::VlessOption, config::VlessServer>*>(vl->get());
  ASSERT_NE(lk, nullptr);
  EXPECT_EQ(lk->ServerRecord().Users[0].Flow, "xtls-rprx-vision");
  EXPECT_EQ(lk->ServerRecord().Decryption, "none");
  EXPECT_EQ(lk->ServerRecord().Carrier.RealityConfig.Dest, "a:443");
  EXPECT_EQ(lk->ServerRecord().Carrier.RealityConfig.ShortID, std::vector<std::string>{"ab"});

  auto tj = ParseItem("{name: t, type: trojan, port: 3, users: [{username: c, password: p}], "
                      "ss-option: {enabled: true, method: aes-256-gcm, password: s}}");
  ASSERT_TRUE(tj) << tj.error().Text();
  auto* tk = dynamic_cast<base::ServerKind<trojan::TrojanOption, config::TrojanServer>*>(tj->get());
  ASSERT_NE(tk, nullptr);
  EXPECT_EQ(tk->ServerRecord().Users[0].Password, "p");
  EXPECT_TRUE(tk->ServerRecord().TrojanSSOption.Enabled);
  EXPECT_EQ(tk->ServerRecord().TrojanSSOption.Method, "aes-256-gcm");
  EXPECT_NE(tk->ServerRecord().String().find(R"("TrojanSSOption":{"Enabled":true,"Method":"aes-256-gcm","Password":"s"})"),
            std::string::npos)
      << tk->ServerRecord().String();

  // An empty users list and none at all are different configurations.
  auto empty = ParseItem("{name: v, type: vmess, port: 1, users: []}");
  auto none = ParseItem("{name: v, type: vmess, port: 1}");
  ASSERT_TRUE(empty) << empty.error().Text();
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE((*empty)->Config()->Equal(*(*none)->Config()));
}

TEST(NamedListeners, ItemsParseIntoTheirKinds) {
  struct Case {
    std::string yaml, raw_address, err;
  } cases[] = {
      {"{name: a, type: http, port: \"7890,7892-7893\", listen: \"::1\"}", "[::1]:7890,[::1]:7892,[::1]:7893", ""},
      {"{name: a, type: socks}", "0.0.0.0:0", ""},
      {"{name: a, type: mixed, listen: 127.0.0.1, port: 1080, udp: false}", "127.0.0.1:1080", ""},
      {"{name: a, type: tunnel, port: 53, network: [udp], target: \"127.0.0.1:53\"}", "0.0.0.0:53", ""},
      {"{name: a, type: redir, port: 7892}", "0.0.0.0:7892", ""},
      {"{name: a, type: tproxy, port: 7893, udp: false}", "0.0.0.0:7893", ""},
      {"{name: a, type: shadowsocks, port: 8388, password: p, cipher: aes-128-gcm}", "0.0.0.0:8388", ""},
      {"{name: a, type: shadowsocks, port: 8388, cipher: aes-128-gcm}", "", "key 'password' missing"},
      {"{name: a, type: http, listen: localhost}", "", "listen localhost: ParseAddr(\"localhost\"): unable to parse IP"},
      {"{name: a, type: socks, port: 65536}", "", "invalid port '65536': intRanges error"},
      {"{name: a, type: tunnel, network: [tcp]}", "", "key 'target' missing"},
  };
  for (const auto& c : cases) {
    auto l = ParseItem(c.yaml);
    ASSERT_EQ(static_cast<bool>(l), c.err.empty()) << c.yaml << (l ? "" : ": " + l.error().Text());
    if (!l) {
      EXPECT_EQ(l.error().Text(), c.err) << c.yaml;
      continue;
    }
    EXPECT_EQ((*l)->Name(), "a");
    EXPECT_EQ((*l)->RawAddress(), c.raw_address) << c.yaml;
    EXPECT_EQ((*l)->Address(), "") << "nothing is bound before Listen: " << c.yaml;
  }
}

// An item of any kind may leave out its name, or give an empty one: the
// kind's name is then empty.
TEST(NamedListeners, ItemsWithoutANameParseForEveryKind) {
  const std::string kinds[] = {
      "type: mixed, port: 1",
      "type: http, port: 1",
      "type: socks, port: 1",
      "type: redir, port: 1",
      "type: tproxy, port: 1",
      "type: tunnel, port: 1, network: [tcp], target: \"127.0.0.1:2\"",
      "type: tun",
      "type: shadowsocks, port: 1, password: p, cipher: aes-128-gcm",
      "type: vmess, port: 1, users: [{username: u, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0}]",
      "type: vless, port: 1, users: [{username: u, uuid: b831381d-6324-4d53-ad4f-8cda48b30811}]",
      "type: trojan, port: 1, users: [{username: u, password: p}]",
      "type: tuic, port: 1, users: {b831381d-6324-4d53-ad4f-8cda48b30811: p}",
      "type: hysteria2, port: 1, users: {u: p}",
      "type: anytls, port: 1, users: {u: p}, certificate: c.pem, private-key: k.pem",
  };
  for (const auto& kind : kinds) {
    for (const std::string name : {"", "name: \"\", "}) {
      const std::string yaml = "{" + name + kind + "}";
      auto l = ParseItem(yaml);
      ASSERT_TRUE(l) << yaml << ": " << l.error().Text();
      EXPECT_EQ((*l)->Name(), "") << yaml;
    }
  }
}

TEST(NamedListeners, ListenServesEveryAddressAndReportsIt) {
  LogCapture logs;
  // Every case closes what it opened, so the next one may take the same port;
  // the tunnel takes it for TCP and UDP.
  const std::uint16_t p1 = FreePort(), p2 = FreePort();
  const std::string tcp1 = "127.0.0.1:" + std::to_string(p1), tcp2 = "127.0.0.1:" + std::to_string(p2);
  struct Case {
    std::string yaml, address, line;
    bool udp_held;  // a UDP worker holds the first port
  } cases[] = {
      {"{name: h, type: http, listen: 127.0.0.1, port: \"" + std::to_string(p1) + "," + std::to_string(p2) + "\"}",
       tcp1 + "," + tcp2, "HTTP[h] proxy listening at: " + tcp1 + "," + tcp2, false},
      {"{name: s, type: socks, listen: 127.0.0.1, port: " + std::to_string(p1) + "}", tcp1,
       "SOCKS[s] proxy listening at: " + tcp1, true},
      {"{name: m, type: mixed, listen: 127.0.0.1, port: " + std::to_string(p1) + ", udp: false}", tcp1,
       "Mixed(http+socks)[m] proxy listening at: " + tcp1, false},
      {"{name: t, type: tunnel, listen: 127.0.0.1, port: " + std::to_string(p1) +
           ", network: [tcp, udp, sctp], target: \"127.0.0.1:9\"}",
       "tcp://127.0.0.1:" + std::to_string(p1) + ",udp://127.0.0.1:" + std::to_string(p1),
       "Tunnel[t](127.0.0.1:9)proxy listening at: tcp://127.0.0.1:" + std::to_string(p1), false},
  };
  for (const auto& c : cases) {
    auto l = ParseItem(c.yaml);
    ASSERT_TRUE(l) << l.error().Text();
    auto listened = (*l)->Listen(TheTunnel());
    ASSERT_TRUE(listened) << c.yaml << ": " << listened.error().Text();
    EXPECT_EQ((*l)->Address(), c.address);
    EXPECT_TRUE(logs.WaitFor(c.line, 1, std::chrono::seconds(5))) << logs.All();
    const int fd = Connect(p1);
    EXPECT_GE(fd, 0) << c.yaml;
    if (fd >= 0) ::close(fd);
    if (c.yaml.find("tunnel") == std::string::npos) {
      EXPECT_EQ(UdpPortFree(p1), !c.udp_held) << c.yaml;
    }
    ASSERT_TRUE((*l)->Close());
    EXPECT_EQ((*l)->Address(), "");
    EXPECT_LT(Connect(p1), 0) << "closed: " << c.yaml;
  }
  EXPECT_TRUE(logs.WaitFor("unknown network type: sctp, passed", 1, std::chrono::seconds(5))) << logs.All();
}

// "reality-config" of the local kinds reaches their REALITY server; its
// refusals leave the port free.
TEST(NamedListeners, LocalKindsRealityConfigRefusals) {
  const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";  // 32 bytes, URL-safe
  struct Case {
    std::string kind, more, error;
  };
  const Case cases[] = {
      {"mixed", ", client-auth-type: request", "client-auth is unavailable in reality"},
      {"socks", ", client-auth-type: require-any", "client-auth is unavailable in reality"},
      {"http", "", "invalid short_id[0]: 0123456789abcdef01"},
  };
  for (const auto& c : cases) {
    const auto port = FreePort();
    const std::string short_id = c.kind == "http" ? "0123456789abcdef01" : "ab";
    auto l = ParseItem("{name: r, type: " + c.kind + ", listen: 127.0.0.1, port: " + std::to_string(port) + c.more +
                       ", reality-config: {dest: '127.0.0.1:1', private-key: " + key + ", short-id: [" + short_id +
                       "], server-names: [a.test]}}");
    ASSERT_TRUE(l) << l.error().Text();
    auto listened = (*l)->Listen(TheTunnel());
    ASSERT_FALSE(listened) << c.kind;
    EXPECT_NE(listened.error().Text().find(c.error), std::string::npos) << listened.error().Text();
    EXPECT_LT(Connect(port), 0) << c.kind;
  }
}

TEST(NamedListeners, PatchKeepsUnchangedReplacesChangedAndDropsTheRest) {
  LogCapture logs;
  const std::uint16_t pa = FreePort(), pb = FreePort();
  std::uint16_t taken = 0;
  const int holder = BindLoopback(taken, 1);
  auto item = [](const std::string& name, const std::string& type, std::uint16_t port, const std::string& more = "") {
    auto l = ParseItem("{name: " + name + ", type: " + type + ", listen: 127.0.0.1, port: " + std::to_string(port) +
                       more + "}");
    EXPECT_TRUE(l) << l.error().Text();
    return *l;
  };
  auto a1 = item("a", "socks", pa);
  PatchInboundListeners({{"a", a1}}, TheTunnel(), true);
  EXPECT_NE(a1->Address(), "");

  // Re-applying an equal item keeps the running one and its connections.
  const int open_conn = Connect(pa);
  ASSERT_GE(open_conn, 0);
  auto a1_again = item("a", "socks", pa);
  PatchInboundListeners({{"a", a1_again}}, TheTunnel(), true);
  EXPECT_NE(a1->Address(), "");
  EXPECT_EQ(a1_again->Address(), "");
  const char greeting[] = {5, 1, 0};
  ASSERT_EQ(::send(open_conn, greeting, 3, 0), 3);
  char reply[2] = {};
  EXPECT_EQ(::recv(open_conn, reply, 2, MSG_WAITALL), 2) << "the open connection is still served";
  EXPECT_EQ(reply[0], 5);
  ::close(open_conn);

  // A "mixed" item with the same fields is another kind: it replaces the
  // SOCKS-only port.
  auto a2 = item("a", "mixed", pa);
  PatchInboundListeners({{"a", a2}}, TheTunnel(), true);
  EXPECT_EQ(a1->Address(), "");
  EXPECT_NE(a2->Address(), "");

  // A changed one replaces it; an item whose second port is taken fails,
  // is logged and holds no socket.
  auto a3 = item("a", "socks", pa, ", udp: false");
  auto b = item("b", "http", pb, "");
  auto c = ParseItem("{name: c, type: http, listen: 127.0.0.1, port: \"" + std::to_string(FreePort()) + "," +
                     std::to_string(taken) + "\"}");
  ASSERT_TRUE(c);
  PatchInboundListeners({{"a", a3}, {"b", b}, {"c", *c}}, TheTunnel(), true);
  EXPECT_EQ(a2->Address(), "");
  EXPECT_NE(a3->Address(), "");
  EXPECT_NE(b->Address(), "");
  EXPECT_EQ((*c)->Address(), "");
  EXPECT_TRUE(logs.WaitFor("Listener c listen err: ", 1, std::chrono::seconds(5))) << logs.All();

  // A restart that failed leaves no stale entry: "a" changed to a taken
  // port fails, and its earlier configuration then starts again.
  auto a_taken = item("a", "socks", taken, ", udp: false");
  PatchInboundListeners({{"a", a_taken}, {"b", b}}, TheTunnel(), true);
  EXPECT_EQ(a3->Address(), "");
  EXPECT_EQ(a_taken->Address(), "");
  auto a3_again = item("a", "socks", pa, ", udp: false");
  PatchInboundListeners({{"a", a3_again}, {"b", b}}, TheTunnel(), true);
  EXPECT_NE(a3_again->Address(), "");
  a3 = a3_again;

  // Without the drop flag the others stay; with it they close.
  PatchInboundListeners({}, TheTunnel(), false);
  EXPECT_NE(b->Address(), "");
  PatchInboundListeners({{"b", b}}, TheTunnel(), true);
  EXPECT_EQ(a3->Address(), "");
  EXPECT_NE(b->Address(), "");
  PatchInboundListeners({}, TheTunnel(), true);
  EXPECT_EQ(b->Address(), "");
  EXPECT_LT(Connect(pb), 0);
  ::close(holder);
}

}  // namespace
}  // namespace zentra::listener

namespace zentra::listener {
namespace {

TEST(TunKind, ItemsReadTheSectionKeysAndCompareByThem) {
  auto a = ParseItem("type: tun\nname: t1\nstack: system\nmtu: 1400\n");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ((*a)->Name(), "t1");
  auto same = ParseItem("type: tun\nname: t1\nmtu: 1400\nstack: system\n");
  auto other = ParseItem("type: tun\nname: t1\nstack: system\nmtu: 1500\n");
  ASSERT_TRUE(same && other);
  EXPECT_TRUE((*a)->Config()->Equal(*(*same)->Config()));
  EXPECT_FALSE((*a)->Config()->Equal(*(*other)->Config()));
  // Without "dns-hijack" the item hijacks 0.0.0.0:53.
  auto* cfg = dynamic_cast<const listener::base::OptionConfig*>((*a)->Config().get());
  ASSERT_NE(cfg, nullptr);
  EXPECT_NE(cfg->Canonical().find("\"0.0.0.0:53\""), std::string::npos) << cfg->Canonical();
  EXPECT_FALSE(ParseItem("type: tun\nname: t2\nstack: sideways\n"));
}

// StopListener closes the families in their fixed order (each TCP worker,
// then its UDP companion), and a set-up re-creates VMess, TUIC and TUN in
// that order: the three failing start lines come out so.
TEST(ClassicOrder, StopAndReCreateOrders) {
  LogCapture logs;
  ASSERT_TRUE(ReCreateSocks(FreePort(), TheTunnel()));
  ASSERT_TRUE(ReCreateHTTP(FreePort(), TheTunnel()));
  ASSERT_TRUE(ReCreateRedir(FreePort(), TheTunnel()));  // its UDP companion needs root
  ASSERT_TRUE(ReCreateMixed(FreePort(), TheTunnel()));
  ASSERT_TRUE(ReCreateShadowSocks("ss://aes-128-gcm:pw@127.0.0.1:" + std::to_string(FreePort()), TheTunnel()));
  ASSERT_TRUE(
      ReCreateVmess("vmess://a:b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:" + std::to_string(FreePort()),
                    TheTunnel()));
  std::vector<std::string> closed;
  SetStopObserver([&](std::string_view what) { closed.emplace_back(what); });
  StopListener();
  StopListener();  // nothing left: records nothing
  SetStopObserver(nullptr);
  const std::vector<std::string> order{"SOCKS TCP", "SOCKS UDP", "HTTP",  "Redir TCP",   "Redir UDP",
                                       "TProxy TCP", "TProxy UDP", "Mixed TCP", "Mixed UDP", "TUN",
                                       "ShadowSocks", "Vmess",     "Tuic"};
  std::vector<std::string> want;
  for (const auto& o : order)
    if (o != "Redir UDP" || std::count(closed.begin(), closed.end(), o)) want.push_back(o);
  std::erase_if(want, [](const std::string& o) { return o == "TProxy TCP" || o == "TProxy UDP" || o == "TUN" || o == "Tuic"; });
  EXPECT_EQ(closed, want);

  // Each of the three fails to start: VMess and TUIC find their ports taken,
  // TUN refuses its hijack address.
  std::uint16_t taken = 0;
  const int holder = BindLoopback(taken, 1);
  const int udp_holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ua{};
  ua.sin_family = AF_INET;
  ua.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(udp_holder, reinterpret_cast<sockaddr*>(&ua), sizeof ua);
  socklen_t ul = sizeof ua;
  ::getsockname(udp_holder, reinterpret_cast<sockaddr*>(&ua), &ul);
  zentra::config::Inbound in;
  in.VmessConfig = "vmess://a:b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:" + std::to_string(taken);
  in.TuicServer.Enable = true;
  in.TuicServer.Listen = "127.0.0.1:" + std::to_string(ntohs(ua.sin_port));
  in.TuicServer.Users = std::map<std::string, std::string>{{"b831381d-6324-4d53-ad4f-8cda48b30811", "pw"}};
  in.Tun.Options.Enable = true;
  in.Tun.Options.DNSHijack = {"10.0.0.1"};  // not a URL
  LogCapture starts;
  EXPECT_FALSE(ReCreateListeners(in, TheTunnel()));
  std::string text;
  for (const auto& line : starts.Lines()) text += line + "\n";
  const auto vmess = text.find("Start Vmess server error"), tuic = text.find("Start Tuic server error"),
             tun = text.find("Start TUN listening error");
  ASSERT_NE(vmess, std::string::npos) << text;
  ASSERT_NE(tuic, std::string::npos) << text;
  ASSERT_NE(tun, std::string::npos) << text;
  EXPECT_LT(vmess, tuic) << text;
  EXPECT_LT(tuic, tun) << text;
  if (holder >= 0) ::close(holder);
  ::close(udp_holder);
  StopListener();
}

TEST(TunFamily, FailedStartIsRecordedAsOff) {
  LogCapture logs;
  zentra::config::Tun t;
  t.Options.Enable = true;
  t.Options.DNSHijack = {"10.0.0.1"};
  EXPECT_FALSE(ReCreateTun(t, TheTunnel()));
  EXPECT_TRUE(logs.Has("Start TUN listening error: parse dns-hijack url error: "));
  EXPECT_FALSE(GetTunConf().Options.Enable);
  EXPECT_EQ(GetTunConf().Options.DNSHijack, std::vector<std::string>{"10.0.0.1"});
  t.Options.Enable = false;
  t.Options.MTU = 1280;
  EXPECT_TRUE(ReCreateTun(t, TheTunnel()));
  EXPECT_EQ(GetTunConf().Options.MTU, 1280u);
}

}  // namespace
}  // namespace zentra::listener
