#include "listener/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/net/relay.h"
#include "common/net/socket/tcp_conn.h"
#include "component/auth/auth.h"
#include "listener/inbound/inbound.h"
#include "transport/socks5/socks5.h"

namespace zentra::listener {
namespace {
namespace net = common::net;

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

std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A local web server started for the tests.
struct WebServer {
  FILE* proc = nullptr;
  int port = 0;
  WebServer() {
    proc = ::popen(
        "exec python3 -c \"import http.server as h,sys; s=h.HTTPServer(('127.0.0.1',0),h.SimpleHTTPRequestHandler);"
        "print(s.server_port,flush=True); s.serve_forever()\" 2>/dev/null",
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
}

TEST_F(ListenerTest, Authentication) {
  component::auth::Default()->SetAuthenticator(component::auth::NewAuthenticator({{"user", "pass"}}));
  EXPECT_EQ(Curl("-x http://" + Proxy()), "407");
  EXPECT_EQ(Curl("-x http://user:wrong@" + Proxy()), "403");
  EXPECT_EQ(Curl("-x http://user:pass@" + Proxy()), "200");
  EXPECT_EQ(Curl("--socks5-hostname user:pass@" + Proxy()), "200");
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

TEST_F(ListenerTest, Socks5UdpAssociateRelaysDatagrams) {
  // A datagram responder standing in for a DNS server: answers "re:" + query.
  int srv = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread responder([srv] {
    char buf[512];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    auto n = ::recvfrom(srv, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n > 0) {
      std::string reply = "re:" + std::string(buf, static_cast<std::size_t>(n));
      ::sendto(srv, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{3, 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  proxy.sin_port = htons(port_);
  proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::uint16_t target_port = ntohs(sa.sin_port);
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
  ASSERT_GT(n, 10);
  EXPECT_EQ(std::string(buf + 10, static_cast<std::size_t>(n) - 10), "re:query");
  EXPECT_EQ(std::string(buf, 10), dgram.substr(0, 10));
  ::close(tcp);
  ::close(udp);
  responder.join();
  ::close(srv);
}

TEST_F(ListenerTest, PortForwardsSurviveStopListener) {
  const auto fwd = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(fwd);
  const std::string target = "127.0.0.1:" + std::to_string(Web().port);
  PatchTunnel({config::Tunnel{{"tcp", "udp"}, addr, target, "a/b"}}, TheTunnel());
  StopListener();
  const auto direct = Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://" + addr + "/");
  EXPECT_EQ(direct, "200");
  bool forwarded = false;
  for (const auto& m : TheTunnel().Seen()) {
    forwarded |= m.Type == constant::Type::TUNNEL && m.SpecialProxy == "a/b" && m.DstPort == Web().port;
  }
  EXPECT_TRUE(forwarded);
  // The same list again keeps the forward; an empty list closes it.
  PatchTunnel({config::Tunnel{{"tcp", "udp"}, addr, target, "a/b"}}, TheTunnel());
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://" + addr + "/"), "200");
  PatchTunnel({}, TheTunnel());
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://" + addr + "/"), "000");
}

}  // namespace
}  // namespace zentra::listener
