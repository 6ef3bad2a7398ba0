// The classic inbounds as a user reaches them: the engine in its own process,
// its mixed port and a port forward, real clients (curl) and loopback peers.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>

#include "core/engine_process_test.h"
#include "testing/ports.h"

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

// One mixed port serves SOCKS4, SOCKS5, HTTP CONNECT and an absolute GET; a
// CONNECT to a closed port gets the 200 line, then the close with no byte,
// and the tunnel logs its dial error. A map-form forward of network "sctp"
// answers UDP.
TEST(InboundEngine, MixedPortProtocolsAFailedConnectAndAnOtherNetworkForward) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  WebServer web;
  // A datagram peer answering "re:" and its payload.
  const int udp_peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ua{};
  ua.sin_family = AF_INET;
  ua.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(udp_peer, reinterpret_cast<sockaddr*>(&ua), sizeof ua);
  socklen_t ul = sizeof ua;
  ::getsockname(udp_peer, reinterpret_cast<sockaddr*>(&ua), &ul);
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
  const int forward = FreePort();
  const json tunnels = json::array({{{"network", {"sctp"}},
                                     {"address", "127.0.0.1:" + std::to_string(forward)},
                                     {"target", "127.0.0.1:" + std::to_string(ntohs(ua.sin_port))}}});
  ASSERT_EQ(engine.Call("startLog"), true);
  const int mixed = StartMixed(engine, json{{"mode", "direct"}, {"log-level", "info"}, {"tunnels", tunnels}});
  ASSERT_NE(mixed, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
  const std::string proxy = "127.0.0.1:" + std::to_string(mixed);
  for (const std::string via : {"--socks4 " + proxy, "--socks5-hostname " + proxy, "-x http://" + proxy,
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

}  // namespace
}  // namespace core::testing
