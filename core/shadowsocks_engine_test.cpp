// The Shadowsocks stream across processes, both directions: ss-local in front
// of the engine's "shadowsocks" listener, the engine's ss node to ss-server,
// and one engine's ss node to another's listener. Bytes sent and echoed at
// the same time come back whole at the sizes around one chunk's payload; a
// client that half-closes after its request still reads a long reply to its
// end (ss-local and ss-server are left out there: each ends the whole
// connection at its own client's half-close, whatever the other end). The
// engine's ss node with the v2ray plug-in and mux on ends its Mux session
// with the end frame.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine_process_test.h"
#include "core/udp_burst_test.h"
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
  return StartMixed(engine, json{{"log-level", "warning"}, {"proxies", {node}}, {"rule", {"MATCH,ss-node"}}});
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
  // ss-server ends the whole connection at its client's half-close.
  Route r{"the ss node to ss-server, " + cipher, nullptr, nullptr, {}, 0, false};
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

// A TCP relay between the engine and the v2ray plug-in's server that reads
// the engine's side as it goes: the WebSocket upgrade, then the Mux frames
// inside the WebSocket's data frames. For each connection it notes the Mux
// frame statuses in order and whether the end frame (status 3) came before
// the engine's TCP end.
class MuxWatch {
 public:
  struct Seen {
    std::vector<int> statuses;
    bool ended = false;          // the engine's TCP end came
    bool end_before_fin = false;  // with the end frame before it
    bool back_ended = false;      // the plug-in's side ended
  };
  explicit MuxWatch(int upstream)
      : upstream_(upstream), server_([this](int fd) { Relay(fd); }) {}
  int port() const { return server_.port(); }
  std::vector<Seen> Connections() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Relay(int fd) {
    const int up = ConnectLoopback(upstream_);
    if (up < 0) return;
    std::size_t slot;
    {
      std::lock_guard lock(mu_);
      slot = seen_.size();
      seen_.emplace_back();
    }
    std::thread back([&] {
      char buf[65536];
      for (ssize_t r; (r = recv(up, buf, sizeof buf, 0)) > 0;)
        if (!SendAll(fd, buf, static_cast<std::size_t>(r))) break;
      shutdown(fd, SHUT_WR);
      std::lock_guard lock(mu_);
      seen_[slot].back_ended = true;
    });
    std::string wire, mux;
    bool upgraded = false;
    char buf[65536];
    for (ssize_t r; (r = recv(fd, buf, sizeof buf, 0)) > 0;) {
      wire.append(buf, static_cast<std::size_t>(r));
      if (!SendAll(up, buf, static_cast<std::size_t>(r))) break;
      if (!upgraded) {
        const auto end = wire.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        wire.erase(0, end + 4);
        upgraded = true;
      }
      TakeFrames(wire, mux);
      std::lock_guard lock(mu_);
      TakeMux(mux, seen_[slot].statuses);
    }
    {
      std::lock_guard lock(mu_);
      auto& s = seen_[slot];
      s.ended = true;
      s.end_before_fin = !s.statuses.empty() && s.statuses.back() == 3;
    }
    shutdown(up, SHUT_WR);
    back.join();
    close(up);
  }
  // Moves the payload of every whole data frame (text, binary or
  // continuation) out of `wire`, unmasked, to the end of `out`.
  static void TakeFrames(std::string& wire, std::string& out) {
    for (;;) {
      if (wire.size() < 2) return;
      const auto* b = reinterpret_cast<const unsigned char*>(wire.data());
      const int opcode = b[0] & 0x0f;
      const bool masked = (b[1] & 0x80) != 0;
      std::size_t len = b[1] & 0x7f, at = 2;
      if (len == 126) {
        if (wire.size() < 4) return;
        len = (std::size_t(b[2]) << 8) | b[3];
        at = 4;
      } else if (len == 127) {
        if (wire.size() < 10) return;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
        at = 10;
      }
      const std::size_t key_at = at;
      if (masked) at += 4;
      if (wire.size() < at + len) return;
      if (opcode <= 2) {
        for (std::size_t i = 0; i < len; ++i)
          out += static_cast<char>(b[at + i] ^ (masked ? b[key_at + i % 4] : 0));
      }
      wire.erase(0, at + len);
    }
  }
  // Moves every whole Mux frame out of `mux`, noting its status.
  static void TakeMux(std::string& mux, std::vector<int>& statuses) {
    for (;;) {
      const auto* b = reinterpret_cast<const unsigned char*>(mux.data());
      if (mux.size() < 2) return;
      const std::size_t meta = (std::size_t(b[0]) << 8) | b[1];
      if (meta < 4 || mux.size() < 2 + meta) return;
      std::size_t whole = 2 + meta;
      if ((b[5] & 0x01) != 0) {
        if (mux.size() < whole + 2) return;
        whole += 2 + ((std::size_t(b[whole]) << 8) | b[whole + 1]);
        if (mux.size() < whole) return;
      }
      statuses.push_back(b[4]);
      mux.erase(0, whole);
    }
  }
  int upstream_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  TcpServer server_;  // last: its threads stop before the rest goes
};

// The engine's ss node with the v2ray plug-in and mux on, against Debian's
// ss-server behind ss-v2ray-plugin: a client that reads a download and then
// closes, and one that half-closes after its request and then reads the
// download, each get the download whole, and on the wire the Mux end frame
// comes before the engine's TCP end (the framing has no half-close: the
// relay's half-close keeps the WebSocket open for it).
TEST(ShadowsocksEngine, V2rayPluginMuxEndsWithTheEndFrame) {
  for (const char* program : {"/usr/bin/ss-server", "/usr/bin/ss-v2ray-plugin"})
    ASSERT_EQ(::access(program, X_OK), 0) << program << " is installed by scripts/install-deps.sh";
  const std::string download = BigBody(1u << 20);
  // Answers once the 3-byte request came, whatever the client does next.
  TcpServer target([&](int fd) {
    char req[3];
    if (recv(fd, req, sizeof req, MSG_WAITALL) != 3) return;
    SendAll(fd, download.data(), download.size());
  });
  // ss-server starts its plug-in before it listens itself: ready once both
  // accept.
  const int plugin = FreeTcpUdpPort();
  const auto at = static_cast<std::uint16_t>(plugin);
  zentra::testing::Peer server(
      zentra::testing::TiedToThisProgram({"/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(plugin), "-k",
                                          kPass, "-m", "aes-256-gcm", "--plugin", "/usr/bin/ss-v2ray-plugin",
                                          "--plugin-opts", "server;host=ss.test"}),
      std::function<bool(pid_t)>([at](pid_t pid) {
        const std::uint16_t hop = zentra::testing::PluginHop(pid);
        return hop != 0 && zentra::testing::CanConnect(hop) && zentra::testing::CanConnect(at);
      }));
  ASSERT_TRUE(server.Ready()) << "ss-server with its plug-in did not start";
  MuxWatch watch(plugin);
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const json node{{"name", "ss-mux"},
                  {"type", "ss"},
                  {"server", "127.0.0.1"},
                  {"port", watch.port()},
                  {"cipher", "aes-256-gcm"},
                  {"password", kPass},
                  {"plugin", "v2ray-plugin"},
                  {"plugin-opts", {{"mode", "websocket"}, {"host", "ss.test"}, {"mux", true}}}};
  const int mixed = StartMixed(engine, json{{"log-level", "warning"}, {"proxies", {node}}, {"rule", {"MATCH,ss-mux"}}});
  ASSERT_NE(mixed, 0) << engine.Stdout();
  for (const bool half_close : {false, true}) {
    const char* how = half_close ? "half-closes" : "closes";
    const std::size_t before = watch.Connections().size();
    const int fd = SocksConnect(mixed, target.port());
    ASSERT_GE(fd, 0) << how;
    SendAll(fd, "GET", 3);
    if (half_close) shutdown(fd, SHUT_WR);
    EXPECT_EQ(Digest(ReadToEnd(fd)), Digest(download)) << "the client that " << how;
    close(fd);
    std::vector<MuxWatch::Seen> seen;
    const bool ended = zentra::testing::WaitUntil([&] {
      seen = watch.Connections();
      return seen.size() > before && seen[before].ended;
    });
    if (seen.size() <= before) {
      ADD_FAILURE() << "no connection to the plug-in, for the client that " << how << engine.Stdout();
      continue;
    }
    std::string statuses;
    for (int s : seen[before].statuses) statuses += std::to_string(s) + " ";
    EXPECT_TRUE(ended) << "the engine's TCP end, for the client that " << how << ", Mux statuses so far: " << statuses
                       << (seen[before].back_ended ? "; the plug-in ended its side" : "");
    EXPECT_TRUE(seen[before].end_before_fin) << "the client that " << how << ", Mux statuses: " << statuses;
    EXPECT_EQ(seen[before].statuses.front(), 1) << statuses;
  }
}

}  // namespace
}  // namespace core::testing
