// The Shadowsocks stream across processes, both directions: ss-local in front
// of the engine's "shadowsocks" listener, the engine's ss node to ss-server,
// and one engine's ss node to another's listener. Bytes sent and echoed at
// the same time come back whole at the sizes around one chunk's payload; a
// client that half-closes after its request still reads a long reply to its
// end (ss-local is left out there: it ends the whole connection at its own
// client's half-close, whatever the server).

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/engine_process_test.h"
#include "testing/peer.h"
#include "testing/ports.h"

namespace core::testing {
namespace {

using nlohmann::json;

constexpr const char* kPass = "ss-both-ways";

bool SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads until the peer ends (or a read times out); what came.
std::string ReadToEnd(int fd) {
  std::string got;
  char buf[65536];
  for (ssize_t r; (r = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(r));
  return got;
}

// Echoes what arrives as it arrives, then ends its side once the client has.
void Echo(int fd) {
  char buf[65536];
  for (ssize_t r; (r = recv(fd, buf, sizeof buf, 0)) > 0;)
    if (!SendAll(fd, buf, static_cast<std::size_t>(r))) return;
  shutdown(fd, SHUT_WR);
}

// Reads the request to its end, then answers `reply`.
void ReplyAfterEnd(int fd, const std::string& reply) {
  ReadToEnd(fd);
  SendAll(fd, reply.data(), reply.size());
}

// Through the SOCKS5 port `socks` to the echo: `body` sent while its echo is
// read back; the digest of what came back.
std::string EchoedBothWays(int socks, int echo, const std::string& body) {
  const int fd = SocksConnect(socks, echo);
  if (fd < 0) return "(socks failed)";
  std::thread writer([&] { SendAll(fd, body.data(), body.size()); });
  std::string got;
  char buf[65536];
  for (ssize_t r; got.size() < body.size() && (r = recv(fd, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<std::size_t>(r));
  writer.join();
  close(fd);
  return got.size() == body.size() ? Digest(got) : "(" + std::to_string(got.size()) + " bytes)";
}

// A short request, a half-close, and the reply read to its end.
std::string AfterHalfClose(int socks, int port) {
  const int fd = SocksConnect(socks, port);
  if (fd < 0) return "(socks failed)";
  SendAll(fd, "GET", 3);
  shutdown(fd, SHUT_WR);
  const std::string got = ReadToEnd(fd);
  close(fd);
  return Digest(got);
}

struct Route {
  std::string name;
  std::unique_ptr<EngineProcess> engine, server;
  std::vector<std::unique_ptr<zentra::testing::Peer>> peers;
  int socks = 0;
  bool half_close = true;  // the client's half-close reaches the server
};

// An engine serving a "shadowsocks" listener of `cipher`: its port, or 0.
int StartListener(EngineProcess& engine, const std::string& cipher) {
  if (!engine.Connected()) return 0;
  json config{{"log-level", "warning"},
              {"listeners",
               {{{"name", "ss-in"},
                 {"type", "shadowsocks"},
                 {"listen", "127.0.0.1"},
                 {"port", zentra::testing::FreeTcpUdpPort()},
                 {"cipher", cipher},
                 {"password", kPass}}}},
              {"rules", {"MATCH,DIRECT"}}};
  if (StartConfigured(engine, config) == 0) return 0;
  return config["listeners"][0]["port"];
}

// An engine whose mixed port goes through its ss node to `port`: the mixed
// port, or 0.
int StartNode(EngineProcess& engine, const std::string& cipher, int port) {
  if (!engine.Connected()) return 0;
  const json node{{"name", "ss-node"}, {"type", "ss"},     {"server", "127.0.0.1"},
                  {"port", port},      {"cipher", cipher}, {"password", kPass}};
  return StartMixed(engine, json{{"log-level", "warning"}, {"proxies", {node}}, {"rules", {"MATCH,ss-node"}}});
}

// ss-local in front of the engine's "shadowsocks" listener.
Route ThroughTheListener(const std::string& cipher) {
  Route r{"ss-local to the listener, " + cipher, nullptr, std::make_unique<EngineProcess>(), {}, 0, false};
  const int listener = StartListener(*r.server, cipher);
  if (listener == 0) return r;
  int socks = 0;
  r.peers.push_back(zentra::testing::PeerOnFreePort(socks, [&](int at) {
    return zentra::testing::TiedToThisProgram({"/usr/bin/ss-local", "-s", "127.0.0.1", "-p", std::to_string(listener),
                                               "-b", "127.0.0.1", "-l", std::to_string(at), "-k", kPass, "-m",
                                               cipher});
  }));
  if (r.peers.back()->Ready()) r.socks = socks;
  return r;
}

// The engine's ss node to ss-server, reached through its mixed port.
Route ThroughTheNode(const std::string& cipher) {
  Route r{"the ss node to ss-server, " + cipher, nullptr, nullptr, {}, 0};
  int server = 0;
  r.peers.push_back(zentra::testing::PeerOnFreePort(server, [&](int at) {
    return zentra::testing::TiedToThisProgram(
        {"/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(at), "-k", kPass, "-m", cipher});
  }));
  if (!r.peers.back()->Ready()) return r;
  r.engine = std::make_unique<EngineProcess>();
  r.socks = StartNode(*r.engine, cipher, server);
  return r;
}

// One engine's ss node to another engine's listener.
Route EngineToEngine(const std::string& cipher) {
  Route r{"engine to engine, " + cipher, std::make_unique<EngineProcess>(), std::make_unique<EngineProcess>(), {}, 0};
  const int listener = StartListener(*r.server, cipher);
  if (listener != 0) r.socks = StartNode(*r.engine, cipher, listener);
  return r;
}

std::vector<Route> Routes() {
  std::vector<Route> routes;
  for (const char* cipher : {"aes-128-gcm", "chacha20-ietf-poly1305"}) {
    routes.push_back(ThroughTheListener(cipher));
    routes.push_back(ThroughTheNode(cipher));
    routes.push_back(EngineToEngine(cipher));
  }
  return routes;
}

TEST(ShadowsocksEngine, BytesSentAndEchoedAtOnceComeBackWhole) {
  TcpServer echo(Echo);
  auto routes = Routes();
  // Around one chunk's largest payload (16383 bytes), and bulk.
  const std::vector<std::size_t> sizes{0, 1, 16383, 16384, 16385, 32768, 10u << 20};
  std::vector<std::thread> runs;
  std::vector<std::string> got(routes.size() * sizes.size());
  for (std::size_t i = 0; i < routes.size(); ++i) {
    ASSERT_NE(routes[i].socks, 0) << routes[i].name;
    for (std::size_t j = 0; j < sizes.size(); ++j)
      runs.emplace_back([&, i, j] {
        got[i * sizes.size() + j] = EchoedBothWays(routes[i].socks, echo.port(), BigBody(sizes[j]));
      });
  }
  for (auto& t : runs) t.join();
  for (std::size_t i = 0; i < routes.size(); ++i)
    for (std::size_t j = 0; j < sizes.size(); ++j)
      EXPECT_EQ(got[i * sizes.size() + j], Digest(BigBody(sizes[j]))) << routes[i].name << ", " << sizes[j] << " bytes";
}

TEST(ShadowsocksEngine, AHalfClosedRequestStillReadsALongReply) {
  const std::string reply = BigBody(10u << 20);
  TcpServer server([&](int fd) { ReplyAfterEnd(fd, reply); });
  auto routes = Routes();
  std::vector<std::string> got(routes.size());
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    ASSERT_NE(routes[i].socks, 0) << routes[i].name;
    if (routes[i].half_close) runs.emplace_back([&, i] { got[i] = AfterHalfClose(routes[i].socks, server.port()); });
  }
  for (auto& t : runs) t.join();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (routes[i].half_close) {
      EXPECT_EQ(got[i], Digest(reply)) << routes[i].name;
    }
  }
}

}  // namespace
}  // namespace core::testing
