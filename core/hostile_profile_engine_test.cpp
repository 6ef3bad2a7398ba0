// The engine set up with profiles a hostile or careless subscription could
// carry: entries and chains that lead back into the engine itself, and names
// that would forge log lines. The engine runs as its own process; its
// descriptors and memory are read from /proc while clients use the mixed
// port, and the action protocol keeps answering throughout.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/engine_process_test.h"
#include "core/udp_burst_test.h"
#include "testing/wait_until.h"

namespace core::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

long FdCount(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

int DialMixedPort(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The longest a client waits for the engine to end its request: a bound for
// an engine that never does, far above the time it takes.
constexpr int kClientBoundMs = 20000;

// One client of the mixed port asking for loop.test:80, by SOCKS5 or as an
// HTTP proxy client, then sending a request: true when the engine ended the
// connection within the bound (whatever it answered before).
bool ClientEnds(int mixed, bool socks) {
  const int fd = DialMixedPort(mixed);
  if (fd < 0) return false;
  std::string out;
  if (socks) {
    out = std::string("\x05\x01\x00", 3);
    const std::string host = "loop.test";
    out += std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host + std::string("\x00\x50", 2);
  } else {
    out = "CONNECT loop.test:80 HTTP/1.1\r\nHost: loop.test:80\r\n\r\n";
  }
  out += "GET / HTTP/1.1\r\nHost: loop.test\r\n\r\n";
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  const auto give_up = Clock::now() + std::chrono::milliseconds(kClientBoundMs);
  bool ended = false;
  char buf[4096];
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) != 1) break;
    ended = ::recv(fd, buf, sizeof buf, 0) <= 0;
  }
  ::close(fd);
  return ended;
}

// The engine's own figures while it runs a profile.
struct Figures {
  long fds = 0, rss_kib = 0;
};

Figures Sample(pid_t pid) { return {FdCount(pid), RssKiB(pid)}; }

// Writes `config` with a mixed port that `place` also writes into the
// profile's entries, sets it up and starts the listeners; the mixed port,
// or 0 when the set-up was refused (its answer in `answer`).
int StartOnOwnPort(EngineProcess& engine, const std::function<json(int mixed, int other)>& profile,
                   std::string& answer) {
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  if (engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()) != true) return 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int mixed = zentra::testing::FreeTcpUdpPort(), other = zentra::testing::FreeTcpUdpPort();
    json config = profile(mixed, other);
    config["mixed-port"] = mixed;
    std::ofstream(home + "/config.json") << config.dump();
    const std::size_t seen = engine.Stdout().size();
    const auto reply = engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})");
    answer = reply.is_string() ? reply.get<std::string>() : reply.dump();
    if (!answer.empty()) return 0;
    if (engine.Call("startListener") != true) return 0;
    const std::string log = engine.Stdout();
    if (log.find(" server error: ", seen) == std::string::npos && log.find(" listen err: ", seen) == std::string::npos)
      return mixed;
  }
  return 0;
}

// A fetch through the mixed port to the loopback web server, which goes
// DIRECT: the engine still serves others.
bool DirectFetchWorks(int mixed, const WebServer& web) {
  auto got = Curl("--max-time 20 -s -o /dev/null -w %{http_code} -x socks5h://127.0.0.1:" + std::to_string(mixed) +
                  " -I http://127.0.0.1:" + std::to_string(web.port()) + "/");
  return got.second == "204";
}

json LoopRules() { return json::array({"DOMAIN,loop.test,L", "MATCH,DIRECT"}); }
json WithLoopRules(json config) {
  config["mode"] = "rule";
  config["rule"] = LoopRules();
  return config;
}

// The engine's QUIC listeners on `port` and an entry "L" to each: every
// flow of the entry is carried on one QUIC connection, so that only the
// stream or association tells which flow of ours it is.
constexpr const char* kQuicUuid = "3d1f7a52-9c4e-4b8a-a6d1-5e2f0c7b9a13";
json TuicLoop(int port, bool udp) {
  const json in{{"name", "tuicin"}, {"type", "tuic"}, {"listen", "127.0.0.1"}, {"port", port},
                {"users", {{kQuicUuid, "loop-pass"}}}};
  const json node{{"name", "L"},          {"type", "tuic"},          {"server", "127.0.0.1"},
                  {"port", port},         {"uuid", kQuicUuid},       {"password", "loop-pass"},
                  {"skip-cert-verify", true}, {"udp", udp}};
  return json{{"listeners", {in}}, {"proxies", {node}}};
}
json Hysteria2Loop(int port, bool udp) {
  const json in{{"name", "hy2in"}, {"type", "hysteria2"}, {"listen", "127.0.0.1"}, {"port", port},
                {"users", {{"u", "loop-pass"}}}};
  const json node{{"name", "L"},  {"type", "hysteria2"},      {"server", "127.0.0.1"}, {"port", port},
                  {"password", "loop-pass"}, {"skip-cert-verify", true}, {"udp", udp}};
  return json{{"listeners", {in}}, {"proxies", {node}}};
}

// Every way an entry's server can be one of the engine's own inbounds: the
// requests that would go round without end are refused within the bound,
// the loop error is logged, descriptors and memory stay within a small
// margin during and after, and the engine answers actions and serves other
// clients all along.
TEST(HostileProfile, EntriesPointingAtTheEnginesOwnInboundsAreRefused) {
  struct Profile {
    const char* name;
    std::function<json(int mixed, int other)> config;
  };
  const Profile profiles[] = {
      {"socks5 to the mixed port",
       [](int mixed, int) {
         return json{{"mode", "rule"},
                     {"proxies", {{{"name", "L"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", mixed}}}},
                     {"rule", LoopRules()}};
       }},
      {"http to the mixed port",
       [](int mixed, int) {
         return json{{"mode", "rule"},
                     {"proxies", {{{"name", "L"}, {"type", "http"}, {"server", "127.0.0.1"}, {"port", mixed}}}},
                     {"rule", LoopRules()}};
       }},
      {"ss to the engine's shadowsocks listener",
       [](int, int other) {
         const json in{{"name", "ssin"},         {"type", "shadowsocks"}, {"listen", "127.0.0.1"},
                       {"port", other},          {"cipher", "aes-128-gcm"}, {"password", "loop-pass"}};
         const json node{{"name", "L"},       {"type", "ss"},           {"server", "127.0.0.1"},
                         {"port", other},     {"cipher", "aes-128-gcm"}, {"password", "loop-pass"}};
         return json{{"mode", "rule"}, {"listeners", {in}}, {"proxies", {node}}, {"rule", LoopRules()}};
       }},
      {"tuic to the engine's tuic listener", [](int, int other) { return WithLoopRules(TuicLoop(other, false)); }},
      {"hysteria2 to the engine's hysteria2 listener",
       [](int, int other) { return WithLoopRules(Hysteria2Loop(other, false)); }},
      {"socks5 through a dialer proxy to the mixed port",
       [](int mixed, int) {
         const json hop{{"name", "H"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", mixed}};
         const json node{{"name", "L"},  {"type", "http"},        {"server", "127.0.0.1"},
                         {"port", mixed}, {"dialer-proxy", "H"}};
         return json{{"mode", "rule"}, {"proxies", {hop, node}}, {"rule", LoopRules()}};
       }},
  };
  WebServer web;
  for (const auto& p : profiles) {
    SCOPED_TRACE(p.name);
    EngineProcess engine;
    ASSERT_TRUE(engine.Connected());
    std::string answer;
    const int mixed = StartOnOwnPort(engine, p.config, answer);
    ASSERT_NE(mixed, 0) << answer << engine.Stdout();
    ASSERT_TRUE(DirectFetchWorks(mixed, web)) << engine.Stdout();
    const pid_t pid = engine.pid();
    const Figures before = Sample(pid);
    const auto started = Clock::now();
    std::atomic<int> running{3}, ended{0};
    std::atomic<long> slowest_ms{0};
    std::vector<std::thread> clients;
    for (const bool socks : {true, true, false}) {
      clients.emplace_back([&, socks] {
        const auto t0 = Clock::now();
        if (ClientEnds(mixed, socks)) ended++;
        const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        for (long seen = slowest_ms.load(); ms > seen && !slowest_ms.compare_exchange_weak(seen, ms);) {
        }
        running--;
      });
    }
    // While the clients wait: the figures, and an action answered each round.
    Figures peak = before;
    int answered = 0, asked = 0;
    while (running.load() > 0) {
      const Figures now = Sample(pid);
      peak.fds = std::max(peak.fds, now.fds);
      peak.rss_kib = std::max(peak.rss_kib, now.rss_kib);
      ++asked;
      if (engine.Call("getIsInit") == true) ++answered;
    }
    for (auto& c : clients) c.join();
    const long took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    EXPECT_EQ(ended.load(), 3) << "clients still open after " << kClientBoundMs << " ms";
    EXPECT_EQ(answered, asked);
    // Every request through the loop was refused where it came back.
    EXPECT_NE(engine.Stdout().find("reject loopback connection to: "), std::string::npos) << engine.Stdout();
    EXPECT_TRUE(DirectFetchWorks(mixed, web)) << engine.Stdout();
    // What the loop held is given back once the clients have gone.
    Figures after = before;
    EXPECT_TRUE(zentra::testing::WaitUntil(
        [&] {
          after = Sample(pid);
          return after.fds <= before.fds + 8;
        },
        zentra::testing::kWaitTimeout, std::chrono::milliseconds(20)))
        << "descriptors " << before.fds << " -> " << after.fds;
    EXPECT_LE(peak.fds, before.fds + 64) << "descriptors peaked at " << peak.fds;
    EXPECT_LE(peak.rss_kib, before.rss_kib + 64 * 1024) << "resident memory peaked at " << peak.rss_kib << " KiB";
    EXPECT_LE(after.rss_kib, before.rss_kib + 32 * 1024);
    std::printf("[ figures  ] %s: clients ended in %ld ms (slowest %ld ms); descriptors %ld, peak %ld, after %ld; "
                "resident %ld KiB, peak %ld KiB, after %ld KiB; %d actions answered meanwhile\n",
                p.name, took_ms, slowest_ms.load(), before.fds, peak.fds, after.fds, before.rss_kib, peak.rss_kib,
                after.rss_kib, answered);
  }
}

// The lines of `log` that hold `what`.
std::size_t LinesWith(const std::string& log, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + what.size())) ++n;
  return n;
}

// Sends `payload` through the SOCKS5 UDP association whose relay is `relay`
// to 127.0.0.1:`port`, from the socket `fd`.
void SendThrough(int fd, sockaddr_in relay, int port, const std::string& payload) {
  if (relay.sin_addr.s_addr == htonl(INADDR_ANY)) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string d("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  d += static_cast<char>(port >> 8);
  d += static_cast<char>(port & 0xff);
  d += payload;
  ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
}

// Every way a UDP entry's server can be one of the engine's own inbounds:
// one datagram that would go round without end comes back to the engine a
// bounded number of times and is refused there with the loop error, logged
// once however many datagrams follow it; descriptors and memory stay flat,
// and the engine answers actions and carries other UDP and TCP traffic all
// along.
TEST(HostileProfile, DatagramsPointedAtTheEnginesOwnInboundsAreRefused) {
  struct Profile {
    const char* name;
    std::function<json(int mixed, int other)> node;  // the entry "L", and the listener it points at, if any
  };
  const Profile profiles[] = {
      {"socks5 to the mixed port",
       [](int mixed, int) {
         return json{{"proxies",
                      {{{"name", "L"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", mixed}, {"udp", true}}}}};
       }},
      {"socks5 to the engine's socks listener",
       [](int, int other) {
         const json in{{"name", "socksin"}, {"type", "socks"}, {"listen", "127.0.0.1"}, {"port", other}, {"udp", true}};
         const json node{{"name", "L"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", other}, {"udp", true}};
         return json{{"listeners", {in}}, {"proxies", {node}}};
       }},
      {"ss to the engine's shadowsocks listener",
       [](int, int other) {
         const json in{{"name", "ssin"},          {"type", "shadowsocks"},   {"listen", "127.0.0.1"}, {"port", other},
                       {"cipher", "aes-128-gcm"}, {"password", "loop-pass"}, {"udp", true}};
         const json node{{"name", "L"},      {"type", "ss"},           {"server", "127.0.0.1"}, {"port", other},
                         {"cipher", "aes-128-gcm"}, {"password", "loop-pass"}, {"udp", true}};
         return json{{"listeners", {in}}, {"proxies", {node}}};
       }},
      {"tuic to the engine's tuic listener", [](int, int other) { return TuicLoop(other, true); }},
      {"hysteria2 to the engine's hysteria2 listener", [](int, int other) { return Hysteria2Loop(other, true); }},
  };
  WebServer web;
  for (const auto& p : profiles) {
    SCOPED_TRACE(p.name);
    // The destination the rules send through "L", and one reached directly.
    int looped_port = 0, direct_port = 0;
    const int looped = BindLoopbackUdp(looped_port, 1), direct = BindLoopbackUdp(direct_port, 20);
    ASSERT_GE(looped, 0);
    ASSERT_GE(direct, 0);
    EngineProcess engine;
    ASSERT_TRUE(engine.Connected());
    std::string answer;
    const int mixed = StartOnOwnPort(
        engine,
        [&](int mixed, int other) {
          json config = p.node(mixed, other);
          config["mode"] = "rule";
          config["rule"] = {"DST-PORT," + std::to_string(looped_port) + ",L", "MATCH,DIRECT"};
          return config;
        },
        answer);
    ASSERT_NE(mixed, 0) << answer << engine.Stdout();
    sockaddr_in relay{};
    const int control = AssociateUdp(mixed, relay);
    ASSERT_GE(control, 0) << engine.Stdout();
    int client_port = 0;
    const int client = BindLoopbackUdp(client_port, 1);
    ASSERT_GE(client, 0);
    const pid_t pid = engine.pid();
    const Figures before = Sample(pid);

    // One datagram into the loop: refused where it came back once too often.
    SendThrough(client, relay, looped_port, "round and round");
    Figures peak = before;
    const bool refused = zentra::testing::WaitUntil(
        [&] {
          const Figures now = Sample(pid);
          peak.fds = std::max(peak.fds, now.fds);
          peak.rss_kib = std::max(peak.rss_kib, now.rss_kib);
          return engine.Stdout().find("reject loopback connection to: 127.0.0.1:" + std::to_string(looped_port)) !=
                 std::string::npos;
        },
        zentra::testing::kWaitTimeout, std::chrono::milliseconds(10));
    EXPECT_TRUE(refused) << "no refusal of the looping datagram; descriptors peaked at " << peak.fds << "\n"
                         << engine.Stdout().substr(0, 4000);
    // More of the same flow go round the same chain and are dropped quietly.
    for (int i = 0; i < 20; ++i) SendThrough(client, relay, looped_port, "again " + std::to_string(i));
    // Other UDP traffic is carried meanwhile: a datagram of another client
    // reaches its server directly.
    int other_port = 0;
    const int other_client = BindLoopbackUdp(other_port, 1);
    sockaddr_in other_relay{};
    const int other_control = AssociateUdp(mixed, other_relay);
    ASSERT_GE(other_control, 0) << engine.Stdout();
    SendThrough(other_client, other_relay, direct_port, "direct");
    char buf[256];
    const ssize_t got = ::recv(direct, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, got > 0 ? static_cast<std::size_t>(got) : 0), "direct");
    EXPECT_TRUE(DirectFetchWorks(mixed, web)) << engine.Stdout();
    EXPECT_EQ(engine.Call("getIsInit"), true);
    peak.fds = std::max(peak.fds, Sample(pid).fds);
    const std::string log = engine.Stdout();
    EXPECT_EQ(LinesWith(log, "reject loopback connection"), 1u) << log.substr(0, 4000);
    EXPECT_LE(peak.fds, before.fds + 64) << "descriptors peaked at " << peak.fds;
    EXPECT_LE(peak.rss_kib, before.rss_kib + 64 * 1024) << "resident memory peaked at " << peak.rss_kib << " KiB";
    // Nothing of the loop reached the destination it was routed toward.
    EXPECT_LT(::recv(looped, buf, sizeof buf, 0), 0);
    std::printf("[ figures  ] %s: descriptors %ld, peak %ld; resident %ld KiB, peak %ld KiB\n", p.name, before.fds,
                peak.fds, before.rss_kib, peak.rss_kib);
    for (const int fd : {control, other_control, client, other_client, looped, direct}) ::close(fd);
  }
}

// QUIC entries whose flows come back into an engine once and go on from
// there: to another engine's TUIC listener (two engines chained), and to the
// engine's own TUIC listener with the flows that arrive there routed
// directly. Many flows at once share the entry's one QUIC connection; each
// is carried, none is taken for a loop.
TEST(HostileProfile, QuicEntriesWhoseFlowsReturnOnceStillCarry) {
  struct Road {
    const char* name;
    bool second_engine;  // "L" points at another engine's listener, else at this one's
  };
  const Road roads[] = {{"a tuic entry to a second engine", true},
                        {"a tuic entry to the engine's own listener, direct from there", false}};
  WebServer web;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    EngineProcess far;
    int far_port = 0;
    if (road.second_engine) {
      ASSERT_TRUE(far.Connected());
      json far_config = TuicLoop(zentra::testing::FreeTcpUdpPort(), false);
      far_config.erase("proxies");
      far_config["mode"] = "rule";
      far_config["rule"] = {"MATCH,DIRECT"};
      ASSERT_NE(StartConfigured(far, far_config), 0) << far.Stdout();
      far_port = far_config["listeners"][0]["port"];
    }
    EngineProcess engine;
    ASSERT_TRUE(engine.Connected());
    std::string answer;
    const int mixed = StartOnOwnPort(
        engine,
        [&](int, int other) {
          json config = TuicLoop(road.second_engine ? far_port : other, false);
          if (road.second_engine) config.erase("listeners");
          config["mode"] = "rule";
          config["rule"] = {"IN-NAME,tuicin,DIRECT", "MATCH,L"};
          return config;
        },
        answer);
    ASSERT_NE(mixed, 0) << answer << engine.Stdout();
    std::atomic<int> fetched{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
      clients.emplace_back([&] {
        if (DirectFetchWorks(mixed, web)) fetched++;
      });
    for (auto& c : clients) c.join();
    EXPECT_EQ(fetched.load(), 8) << engine.Stdout().substr(0, 4000);
    EXPECT_EQ(engine.Stdout().find("reject loopback connection"), std::string::npos) << engine.Stdout();
    // The flows went through the entry, not around it.
    EXPECT_NE(engine.Stdout().find(" using L"), std::string::npos) << engine.Stdout().substr(0, 4000);
  }
}

// The reply line to one action, read whole; none after 120 s.
std::optional<std::string> ReplyLine(EngineProcess& engine, const std::string& method) {
  const std::string id = method + "#reply";
  engine.Send(id, method, nullptr);
  const auto give_up = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < give_up) {
    auto line = engine.ReadLine(std::chrono::seconds(120));
    if (!line) break;
    if (line->find("\"id\":\"" + id + "\"") != std::string::npos) return line;
  }
  return std::nullopt;
}

// Groups that list every proxy of a large list: a line of configuration
// each, and groups times members names in "getProxies". Past what the app
// can be sent, the set-up says so (groups of the configuration), or the
// reply is an error text in the reply's place (groups over a provider, whose
// members come later); a large list within the bound is listed whole. The
// engine answers every action throughout.
TEST(HostileProfile, GroupsOverEveryProxyAreBoundedAndNoReplyIsDroppedSilently) {
  constexpr int kProxies = 20000;
  int closed_port = 0;
  ::close(BindLoopback(closed_port));  // nothing listens there
  json proxies = json::array();
  std::string provider_file = "proxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    const std::string name = "p" + std::to_string(i);
    proxies.push_back(json{{"name", name}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", closed_port}});
    provider_file += "- {name: " + name + ", type: socks5, server: 127.0.0.1, port: " + std::to_string(closed_port) + "}\n";
  }
  const auto groups = [](int n, const json& member_keys) {
    json out = json::array();
    for (int i = 0; i < n; ++i) {
      json g{{"name", "G" + std::to_string(i)}, {"type", "select"}};
      g.update(member_keys);
      out.push_back(std::move(g));
    }
    return out;
  };
  struct Case {
    const char* name;
    json config;
    const char* setup_error;  // the start of the set-up's answer; null: it succeeds
    bool listed;              // getProxies lists every group with all its members
  };
  const Case cases[] = {
      {"1,500 groups that include every proxy",
       json{{"proxies", proxies}, {"proxy-groups", groups(1500, {{"include-all-proxies", true}})}},
       "proxy group[", false},
      {"500 groups over a provider of every proxy",
       json{{"proxy-providers", {{"sub", {{"type", "file"}, {"path", "sub.yaml"}}}}},
            {"proxy-groups", groups(500, {{"use", {"sub"}}})}},
       nullptr, false},
      {"20 groups that include every proxy",
       json{{"proxies", proxies}, {"proxy-groups", groups(20, {{"include-all-proxies", true}})}}, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineProcess engine;
    ASSERT_TRUE(engine.Connected());
    const std::string home = engine.dir() + "/home";
    std::filesystem::create_directories(home);
    std::ofstream(home + "/sub.yaml") << provider_file;
    ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()), true);
    json config = c.config;
    config["mode"] = "rule";
    std::ofstream(home + "/config.json") << config.dump();
    const auto reply = engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})");
    ASSERT_TRUE(reply.is_string()) << reply;
    const std::string answer = reply.get<std::string>();
    if (c.setup_error != nullptr) {
      EXPECT_TRUE(answer.starts_with(c.setup_error)) << answer;
      EXPECT_NE(answer.find("the groups' member lists take more than 32 MiB in all"), std::string::npos) << answer;
    } else {
      ASSERT_EQ(answer, "");
    }
    if (config.contains("proxy-providers")) {
      ASSERT_TRUE(zentra::testing::WaitUntil(
          [&] {
            auto list = json::parse(engine.Call("getExternalProviders").get<std::string>(), nullptr, false);
            return list.is_array() && list.size() == 1 && list[0]["count"] == kProxies;
          },
          zentra::testing::kWaitTimeout, std::chrono::milliseconds(50)))
          << engine.Call("getExternalProviders");
    }
    const auto line = ReplyLine(engine, "getProxies");
    ASSERT_TRUE(line) << "no reply to getProxies";
    EXPECT_LE(line->size(), std::size_t{64} << 20);
    const auto got = json::parse(*line)["data"];
    if (c.listed) {
      ASSERT_TRUE(got.is_object());
      for (int g = 0; g < 20; ++g) EXPECT_EQ(got["G" + std::to_string(g)]["all"].size(), std::size_t{kProxies});
    } else if (c.setup_error != nullptr) {
      // The configuration in force instead is listed.
      EXPECT_TRUE(got.is_object() && got.contains("GLOBAL")) << line->substr(0, 200);
    } else {
      ASSERT_TRUE(got.is_string()) << line->substr(0, 200);
      EXPECT_EQ(got, "getProxies: the reply cannot be sent: the proxy list is over the 64 MiB a line to the app "
                     "may hold");
      EXPECT_TRUE(zentra::testing::WaitUntil(
          [&] { return engine.Stdout().find("[App] getProxies: the reply cannot be sent") != std::string::npos; },
          zentra::testing::kWaitTimeout, std::chrono::milliseconds(20)))
          << "the refusal is not logged";
    }
    EXPECT_EQ(engine.Call("getIsInit"), true);
    std::printf("[ figures  ] %s: getProxies reply of %zu bytes; resident %ld KiB\n", c.name, line->size(),
                RssKiB(engine.pid()));
  }
}

// A "dialer-proxy" chain that comes back to where it started, directly or
// through groups, is refused at set-up with the loop error naming it; the
// engine goes on answering.
TEST(HostileProfile, DialerProxyLoopsAreRefusedAtSetUp) {
  auto socks = [](const char* name, int port, const char* via) {
    json p{{"name", name}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", port}};
    if (via != nullptr) p["dialer-proxy"] = via;
    return p;
  };
  struct Case {
    const char* name;
    std::function<json(int)> config;
    const char* error;  // empty: the set-up succeeds
  };
  const Case cases[] = {
      {"an entry through itself", [&](int port) { return json{{"proxies", {socks("A", port, "A")}}}; },
       "loop is detected in dialer-proxy, please check following proxies: [A]"},
      {"a pair through each other",
       [&](int port) {
         return json{{"proxies", {socks("A", port, "B"), socks("B", port, "A"), socks("C", port, "A")}}};
       },
       "loop is detected in dialer-proxy, please check following proxies: [A B]"},
      {"an entry through a group that holds it",
       [&](int port) {
         return json{{"proxies", {socks("A", port, "R")}},
                     {"proxy-groups",
                      {{{"name", "S"}, {"type", "select"}, {"proxies", {"A", "DIRECT"}}},
                       {{"name", "R"}, {"type", "url-test"}, {"proxies", {"S"}}}}}};
       },
       "loop is detected in dialer-proxy, please check following proxies: [A S R]"},
      {"a chain that ends",
       [&](int port) {
         return json{{"proxies", {socks("A", port, "B"), socks("B", port, "G")}},
                     {"proxy-groups",
                      {{{"name", "G"}, {"type", "select"}, {"proxies", {"DIRECT"}}},
                       {{"name", "H"}, {"type", "select"}, {"proxies", {"A", "B"}}}}}};
       },
       ""},
  };
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()), true);
  const pid_t pid = engine.pid();
  const Figures before = Sample(pid);
  for (const auto& c : cases) {
    json config = c.config(zentra::testing::FreeTcpUdpPort());
    config["mode"] = "rule";
    std::ofstream(home + "/config.json") << config.dump();
    const auto reply = engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})");
    ASSERT_TRUE(reply.is_string()) << c.name << ": " << reply;
    if (*c.error == '\0') {
      EXPECT_EQ(reply, "") << c.name;
    } else {
      EXPECT_NE(reply.get<std::string>().find(c.error), std::string::npos) << c.name << ": " << reply;
    }
    EXPECT_EQ(engine.Call("getIsInit"), true) << c.name;
  }
  const Figures after = Sample(pid);
  EXPECT_LE(after.fds, before.fds + 8);
  EXPECT_LE(after.rss_kib, before.rss_kib + 32 * 1024);
}

// A provider's entry that dials through the group holding it: the set-up
// cannot see it (the provider loads later), so the dial chain stops at its
// bound with the loop error instead of growing without end.
TEST(HostileProfile, ADialerProxyLoopThroughAProviderEndsAtItsBound) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  int closed_port = 0;
  ::close(BindLoopback(closed_port));  // nothing listens there
  std::ofstream(home + "/sub.yaml") << "proxies:\n- {name: P, type: socks5, server: 127.0.0.1, port: "
                                    << closed_port << ", dialer-proxy: G}\n";
  json config{{"mode", "rule"},
              {"proxy-providers", {{"sub", {{"type", "file"}, {"path", "sub.yaml"}}}}},
              {"proxy-groups", {{{"name", "G"}, {"type", "select"}, {"use", {"sub"}}}}},
              {"rule", LoopRules()}};
  config["rule"][0] = "DOMAIN,loop.test,G";
  const int mixed = StartMixed(engine, config);
  ASSERT_NE(mixed, 0) << engine.Stdout();
  ASSERT_TRUE(zentra::testing::WaitUntil(
      [&] {
        auto list = json::parse(engine.Call("getExternalProviders").get<std::string>(), nullptr, false);
        return list.is_array() && list.size() == 1 && list[0]["count"] == 1;
      },
      zentra::testing::kWaitTimeout, std::chrono::milliseconds(20)))
      << engine.Call("getExternalProviders");
  const pid_t pid = engine.pid();
  const Figures before = Sample(pid);
  EXPECT_TRUE(ClientEnds(mixed, true));
  const Figures after = Sample(pid);
  EXPECT_EQ(engine.Call("getIsInit"), true);
  EXPECT_NE(engine.Stdout().find("loop is detected in dialer-proxy, please check following proxies: [G]"),
            std::string::npos)
      << engine.Stdout();
  EXPECT_LE(after.fds, before.fds + 8);
  EXPECT_LE(after.rss_kib, before.rss_kib + 32 * 1024);
}

// Names holding a line feed, a carriage return or NUL: no log record the
// engine sends holds a raw control character, and "getProxies" still gives
// each name exactly.
TEST(HostileProfile, NamesCannotForgeLogRecords) {
  const std::string group = "G line one\n[TCP] forged line";
  const std::string cr = "cr\rname";
  const std::string nul("nul\0name", 8);
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  ASSERT_EQ(engine.Call("startLog"), true);
  int closed_port = 0;
  ::close(BindLoopback(closed_port));  // nothing listens there
  json config{{"mode", "rule"},
              {"log-level", "debug"},
              {"proxies",
               {{{"name", cr}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", closed_port}},
                {{"name", nul}, {"type", "http"}, {"server", "127.0.0.1"}, {"port", closed_port}}}},
              {"proxy-groups", {{{"name", group}, {"type", "select"}, {"proxies", {cr, nul}}}}},
              {"rule", {"MATCH," + group}}};
  const int mixed = StartMixed(engine, config);
  ASSERT_NE(mixed, 0) << engine.Stdout();
  const auto proxies = engine.Call("getProxies");
  ASSERT_TRUE(proxies.is_object()) << proxies;
  for (const auto& name : {group, cr, nul}) {
    ASSERT_TRUE(proxies.contains(name)) << json(name);
    EXPECT_EQ(proxies[name]["name"], name);
  }
  EXPECT_EQ(proxies[group]["all"], json::array({cr, nul}));

  // A request the group fails to carry: its name goes into the dial errors.
  // The records it makes are pushed while nothing else is read, and taken
  // here up to the reply of a marker action.
  (void)Curl("--max-time 20 -s -x socks5h://127.0.0.1:" + std::to_string(mixed) + " http://named.test/");
  engine.Send("marker", "getIsInit", nullptr);
  std::vector<std::string> payloads;
  while (auto j = engine.ReadJson(true, std::chrono::seconds(30))) {
    if (j->value("id", "") == "marker") break;
    if (j->value("method", "") != "message" || (*j)["data"].value("type", "") != "log") continue;
    payloads.push_back((*j)["data"]["data"].value("Payload", ""));
  }
  ASSERT_FALSE(payloads.empty());
  bool quoted = false;
  for (const auto& p : payloads) {
    EXPECT_EQ(std::count_if(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }), 0)
        << json(p);
    quoted = quoted || p.find("G line one\\n[TCP] forged line") != std::string::npos;
  }
  EXPECT_TRUE(quoted) << "no record quotes the group's name";
}

}  // namespace
}  // namespace core::testing
