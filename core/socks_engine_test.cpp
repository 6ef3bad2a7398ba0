// The SOCKS inbounds and port forwards of the engine in its own process, as
// clients reach them byte by byte: the SOCKS4 and SOCKS5 handshakes on the
// SOCKS port, the mixed port and a listener of the listeners list, the SOCKS5
// UDP associations that admit datagrams, the port forwards and the engine's
// own connections.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine_process_test.h"
#include "testing/ports.h"
#include "testing/read.h"
#include "testing/wait_until.h"

namespace core::testing {
namespace {

using nlohmann::json;
using zentra::testing::ReadUpTo;

// A socket closed with its scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  operator int() const { return fd; }
};

sockaddr_in At(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Every wait on a reply is bounded, for an engine that never answers; the
// bound is no time a reply is expected in.
void BoundReceives(int fd) {
  const timeval bound{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
}

// A socket of `type` bound to `from` (any port).
Fd Bound(int type, const std::string& from) {
  Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  const auto a = At(from, 0);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  BoundReceives(fd);
  return fd;
}

// A TCP connection from `from` to `to`:`port`; -1 inside when refused.
Fd Tcp(const std::string& to, int port, const std::string& from = "127.0.0.1") {
  Fd fd = Bound(SOCK_STREAM, from);
  const auto a = At(to, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

std::string Raw(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string Port2(int port) { return Raw({port >> 8, port & 0xff}); }

// True when the peer closes without sending anything more.
bool ClosesEmpty(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

void Send(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// An echo server on 127.0.0.1 (TCP), one thread per connection.
class TcpEcho {
 public:
  TcpEcho() : listen_(Bound(SOCK_STREAM, "127.0.0.1")) {
    ::listen(listen_, 64);
    port_ = PortOf(listen_);
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(listen_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.emplace_back([c] {
          char buf[4096];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
          ::close(c);
        });
      }
    });
  }
  ~TcpEcho() {
    ::shutdown(listen_, SHUT_RDWR);
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }

 private:
  Fd listen_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread accept_;
};

// A datagram peer on 127.0.0.1: answers each datagram with what `answer`
// makes of it (nothing: no answer), from its own socket or, with
// `other_socket`, from a second one.
class DatagramPeer {
 public:
  using Answer = std::function<std::optional<std::string>(std::string_view)>;
  explicit DatagramPeer(Answer answer, bool other_socket = false)
      : fd_(Bound(SOCK_DGRAM, "127.0.0.1")), other_(Bound(SOCK_DGRAM, "127.0.0.1")) {
    port_ = PortOf(fd_);
    thread_ = std::thread([this, answer = std::move(answer), other_socket] {
      char buf[65536];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0 && errno == EAGAIN) continue;
        const std::string_view got(buf, n < 0 ? 0 : static_cast<std::size_t>(n));
        if (n < 0 || got == kStop) return;
        if (auto reply = answer(got))
          ::sendto(other_socket ? other_.fd : fd_.fd, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~DatagramPeer() {
    const auto self = At("127.0.0.1", port_);
    ::sendto(other_, kStop.data(), kStop.size(), 0, reinterpret_cast<const sockaddr*>(&self), sizeof self);
    thread_.join();
  }
  int port() const { return port_; }
  int other_port() const { return PortOf(other_); }

 private:
  static constexpr std::string_view kStop = "\xff stop";
  Fd fd_, other_;
  int port_ = 0;
  std::thread thread_;
};

// Answers each datagram with "re:" and its payload.
struct UdpEcho : DatagramPeer {
  explicit UdpEcho(bool other_socket = false)
      : DatagramPeer([](std::string_view d) { return "re:" + std::string(d); }, other_socket) {}
};

// A nameserver that answers every A question with 127.0.0.1 and every other
// question with no records.
struct LoopbackNameserver : DatagramPeer {
  LoopbackNameserver()
      : DatagramPeer([](std::string_view q) -> std::optional<std::string> {
          if (q.size() < 17) return std::nullopt;
          const bool a = q[q.size() - 4] == 0 && q[q.size() - 3] == 1;
          std::string reply(q);
          reply[2] = '\x81';
          reply[3] = '\x80';
          reply[7] = a ? 1 : 0;
          if (a) reply += Raw({0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
          return reply;
        }) {}
};

// Sets up `make(port)` with a port free for TCP and UDP on 127.0.0.1 and
// 127.0.0.2 and starts the listeners; the port, 0 when the engine did not
// start. A port picked free may be taken before the engine binds it: then
// another is tried.
int StartOnPort(EngineProcess& engine, const std::function<json(int)>& make) {
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  if (engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()) != true) return 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = zentra::testing::FreeTcpUdpPort();
    std::ofstream(home + "/config.json") << make(port).dump();
    const std::size_t seen = engine.Stdout().size();
    if (engine.Call("setupConfig", "{}") != "") return 0;
    if (engine.Call("startListener") != true) return 0;
    const auto out = engine.Stdout();
    if (out.find("server error: ", seen) == std::string::npos && out.find(" listen err: ", seen) == std::string::npos)
      return port;
  }
  return 0;
}

// Names resolve on loopback only: "localhost" from the hosts, nothing else.
json LoopbackDns() {
  return {{"enable", true}, {"ipv6", false}, {"default-nameserver", {"127.0.0.1:9"}}, {"nameserver", {"127.0.0.1:9"}}};
}

// An entry of "listeners": a SOCKS listener with `extra` keys.
json SocksListener(const std::string& name, int port, const std::string& listen, const json& extra) {
  json l{{"name", name}, {"type", "socks"}, {"port", port}, {"listen", listen}};
  l.update(extra);
  return l;
}

// Every connection the engine lists now.
json AllListed(EngineProcess& engine) {
  const auto reply = engine.Call("getConnections");
  auto all = reply.is_string() ? json::parse(reply.get<std::string>(), nullptr, false) : json();
  return all.is_object() && all["connections"].is_array() ? all["connections"] : json::array();
}

// The live connection whose client end is `client`, as the engine lists it.
json Listed(EngineProcess& engine, int client) {
  for (const auto& c : AllListed(engine))
    if (c["metadata"].value("sourcePort", "") == std::to_string(PortOf(client))) return c;
  return nullptr;
}

// One client exchange: what the client sends, step by step, and what the
// engine answers to each; then the engine either relays (the echo comes
// back and the connection is listed with the given record fields) or closes.
struct Step {
  std::string send, answer;
};
struct HandshakeCase {
  std::string name;
  int port;
  std::vector<Step> steps;
  bool relays = false;
  std::string type = {}, user = {}, host = {}, inbound = {};
};

// SOCKS4 and SOCKS5 clients, as the handshake rules answer them, on the
// SOCKS port and the mixed port (both with the configured users, one of them
// without a password) and on a listener whose users list is empty (no
// authentication at all).
TEST(SocksEngine, HandshakesOnTheSocksMixedAndOpenListeners) {
  TcpEcho echo;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const int socks = zentra::testing::FreeTcpUdpPort(), open = zentra::testing::FreeTcpUdpPort();
  const int mixed = StartMixed(engine, json{{"mode", "direct"},
                                            {"authentication", {"alice:pw", "bob:"}},
                                            {"socks-port", socks},
                                            {"dns", LoopbackDns()},
                                            {"listeners", {SocksListener("open", open, "127.0.0.1", {{"users", json::array()}})}}});
  ASSERT_NE(mixed, 0);
  const int e = echo.port();
  const std::string v4 = Raw({127, 0, 0, 1}) + Port2(e);
  auto socks4 = [&](int cmd, const std::string& user) { return Raw({4, cmd}) + Port2(e) + Raw({127, 0, 0, 1}) + user + '\0'; };
  auto granted4 = [&](int code, const std::string& ip4) { return Raw({0, code}) + Port2(e) + ip4; };
  auto bound5 = [](int port) { return Raw({5, 0, 0, 1, 127, 0, 0, 1}) + Port2(port); };
  auto connect5 = Raw({5, 1, 0, 1}) + v4;
  const Step alice{Raw({1, 5}) + "alice" + Raw({2}) + "pw", Raw({1, 0})};
  const Step asks_user_pass{Raw({5, 1, 0}), Raw({5, 2})};
  const std::vector<HandshakeCase> cases = {
      {"socks4 user id accepted with an empty password", socks, {{socks4(1, "bob"), granted4(90, Raw({127, 0, 0, 1}))}},
       true, "Socks4", "bob", "", "DEFAULT-SOCKS"},
      {"socks4 user id refused: code 93, then closed", socks, {{socks4(1, "eve"), granted4(93, Raw({127, 0, 0, 1}))}},
       false},
      {"socks4a host name", mixed,
       {{Raw({4, 1}) + Port2(e) + Raw({0, 0, 0, 1}) + "bob" + '\0' + "localhost" + '\0', granted4(90, Raw({0, 0, 0, 1}))}},
       true, "Socks4", "bob", "localhost", "DEFAULT-MIXED"},
      {"socks4 BIND: closed without a reply", socks, {{socks4(2, "bob"), ""}}, false},
      {"socks5 offering no authentication must still authenticate", socks,
       {asks_user_pass, alice, {connect5, bound5(socks)}}, true, "Socks5", "alice", "", "DEFAULT-SOCKS"},
      {"socks5 domain target on the mixed port", mixed,
       {{Raw({5, 2, 0, 2}), Raw({5, 2})}, alice, {Raw({5, 1, 0, 3, 9}) + "localhost" + Port2(e), bound5(mixed)}}, true,
       "Socks5", "alice", "localhost", "DEFAULT-MIXED"},
      {"socks5 wrong password", socks, {asks_user_pass, {Raw({1, 5}) + "alice" + Raw({3}) + "bad", Raw({1, 1})}}, false},
      {"socks5 empty password, refused before the users are asked", socks,
       {asks_user_pass, {Raw({1, 3}) + "bob" + Raw({0}), Raw({1, 1})}}, false},
      {"socks5 BIND: closed without a reply", socks, {asks_user_pass, alice, {Raw({5, 2, 0, 1}) + v4, ""}}, false},
      {"socks5 address type 2: closed without a reply", socks,
       {asks_user_pass, alice, {Raw({5, 1, 0, 2}) + v4, ""}}, false},
      {"HTTP on the SOCKS port: closed", socks, {{"GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""}}, false},
      {"first byte 0 on the SOCKS port: closed", socks, {{Raw({0, 1, 0}), ""}}, false},
      {"HTTP on the mixed port: the HTTP handler asks for credentials", mixed,
       {{"GET http://127.0.0.1:" + std::to_string(e) + "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         "HTTP/1.1 407 Proxy Authentication Required\r\n"}},
       false},
      {"no users: a client offering only user/password is asked, any credentials pass", open,
       {{Raw({5, 1, 2}), Raw({5, 2})}, {Raw({1, 3}) + "zed" + Raw({1}) + "x", Raw({1, 0})}, {connect5, bound5(open)}},
       true, "Socks5", "zed", "", "open"},
      {"no users: none offered, none chosen", open, {{Raw({5, 1, 0}), Raw({5, 0})}, {connect5, bound5(open)}}, true,
       "Socks5", "", "", "open"},
      {"no users: any socks4 user id passes", open, {{socks4(1, "eve"), granted4(90, Raw({127, 0, 0, 1}))}}, true,
       "Socks4", "eve", "", "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd = Tcp("127.0.0.1", c.port);
    ASSERT_GE(fd, 0);
    for (const auto& s : c.steps) {
      Send(fd, s.send);
      EXPECT_EQ(ReadUpTo(fd, s.answer.size()), s.answer);
    }
    if (!c.relays) {
      if (c.port != mixed || c.steps.back().answer.rfind("HTTP", 0) != 0) {
        EXPECT_TRUE(ClosesEmpty(fd));
      }
      continue;
    }
    Send(fd, "ping");
    EXPECT_EQ(ReadUpTo(fd, 4), "ping");
    const auto listed = Listed(engine, fd);
    ASSERT_TRUE(listed.is_object());
    const auto& m = listed["metadata"];
    EXPECT_EQ(m["type"], c.type) << m.dump();
    EXPECT_EQ(m["inboundUser"], c.user) << m.dump();
    EXPECT_EQ(m["host"], c.host) << m.dump();
    EXPECT_EQ(m["inboundName"], c.inbound) << m.dump();
    EXPECT_EQ(m["destinationPort"], std::to_string(e)) << m.dump();
  }
}

// A SOCKS5 UDP datagram to 127.0.0.1:`port` (an IPv4 target) with `payload`.
std::string Datagram(int port, const std::string& payload, const std::string& head = Raw({0, 0, 0})) {
  return head + Raw({1, 127, 0, 0, 1}) + Port2(port) + payload;
}

void SendTo(int fd, const std::string& ip, int port, const std::string& bytes) {
  const auto a = At(ip, port);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

std::string Receive(int fd) {
  char buf[65536];
  const auto n = ::recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "<nothing>" : std::string(buf, static_cast<std::size_t>(n));
}

// A UDP ASSOCIATE from `from` at `ip`:`port`, kept open; -1 inside when it
// was refused. The reply names the address the client reached.
Fd Associate(const std::string& ip, int port, const std::string& from) {
  Fd fd = Tcp(ip, port, from);
  if (fd < 0) return fd;
  Send(fd, Raw({5, 1, 0}));
  if (ReadUpTo(fd, 2) != Raw({5, 0})) return Fd();
  Send(fd, Raw({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  const auto to = At(ip, port);
  EXPECT_EQ(ReadUpTo(fd, 10), Raw({5, 0, 0, 1}) + std::string(reinterpret_cast<const char*>(&to.sin_addr), 4) + Port2(port));
  return fd;
}

// Ends an association the way a client does and waits until the engine has
// closed its end: from then on it must drop the client's datagrams.
void EndAssociation(Fd& fd) {
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(ClosesEmpty(fd));
  fd = Fd();
}

// Which datagrams the SOCKS datagram listeners relay. A datagram that must
// be dropped is followed, from the same client, by one that must be relayed:
// both belong to one session, which keeps their order, so the first answer
// the client gets tells whether the first one was dropped. Where admitting
// the second needs an association the first must not have had, another
// client's datagram to the same listener shows first that the listener has
// judged the first one.
TEST(SocksEngine, DatagramsOfOpenAssociationsOnlyPerListenAddress) {
  UdpEcho peer;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const int port = StartOnPort(engine, [](int p) {
    return json{{"mode", "direct"},
                {"mixed-port", p},
                {"dns", LoopbackDns()},
                {"listeners", {SocksListener("second", p, "127.0.0.2", {{"udp", true}})}}};
  });
  ASSERT_NE(port, 0);
  const int to = peer.port();
  Fd client = Bound(SOCK_DGRAM, "127.0.0.1");
  auto answer = [&](const std::string& payload) { return Datagram(to, "re:" + payload); };

  Fd first = Associate("127.0.0.1", port, "127.0.0.1");
  ASSERT_GE(first, 0);
  // The reply names the address that answered.
  SendTo(client, "127.0.0.1", port, Datagram(to, "one"));
  EXPECT_EQ(Receive(client), answer("one"));

  // Headers the listener cannot take are dropped.
  for (const auto& bad : {Datagram(to, "fragment", Raw({0, 0, 1})), Datagram(to, "reserved", Raw({0, 1, 0})),
                          Raw({0, 0, 0, 1, 127}), Raw({0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7})}) {
    SendTo(client, "127.0.0.1", port, bad);
  }
  SendTo(client, "127.0.0.1", port, Datagram(to, "after the bad ones"));
  EXPECT_EQ(Receive(client), answer("after the bad ones"));

  // The client's `dropped` to `ip` must be dropped: once a witness (another
  // address, associated there) has its answer, the listener has judged it;
  // then the client associates there, and its `admitted` must be the first
  // datagram answered. The client's new association, kept open.
  auto expect_dropped = [&](const std::string& ip, const std::string& witness_ip, const std::string& dropped,
                            const std::string& admitted) {
    SendTo(client, ip, port, Datagram(to, dropped));
    Fd witness = Bound(SOCK_DGRAM, witness_ip);
    Fd witness_assoc = Associate(ip, port, witness_ip);
    EXPECT_GE(witness_assoc, 0);
    SendTo(witness, ip, port, Datagram(to, "judged"));
    EXPECT_EQ(Receive(witness), answer("judged"));
    Fd renewed = Associate(ip, port, "127.0.0.1");
    EXPECT_GE(renewed, 0);
    SendTo(client, ip, port, Datagram(to, admitted));
    EXPECT_EQ(Receive(client), answer(admitted));
    return renewed;
  };

  // An association at 127.0.0.1 admits nothing at 127.0.0.2 on the same port.
  Fd second = expect_dropped("127.0.0.2", "127.0.0.3", "not associated here", "associated here");

  // Two associations of one address: closing one leaves the other's.
  Fd again = Associate("127.0.0.1", port, "127.0.0.1");
  ASSERT_GE(again, 0);
  EndAssociation(first);
  SendTo(client, "127.0.0.1", port, Datagram(to, "one left"));
  EXPECT_EQ(Receive(client), answer("one left"));
  // Bytes on the association's connection are read and dropped; it stays.
  Send(again, "anything");
  SendTo(client, "127.0.0.1", port, Datagram(to, "still"));
  EXPECT_EQ(Receive(client), answer("still"));

  // The last one closed: dropped.
  EndAssociation(again);
  Fd renewed = expect_dropped("127.0.0.1", "127.0.0.4", "after the last", "renewed");
}

// The sessions of an association end with its control connection, not a
// minute later: each client's session is listed while its association is
// open and is gone once it closes, the other client's session staying; the
// client's next association starts a new session for the same address.
TEST(SocksEngine, AnAssociationsSessionsEndWithIt) {
  UdpEcho peer;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const int port = StartOnPort(engine, [](int p) {
    return json{{"mode", "direct"}, {"mixed-port", p}, {"dns", LoopbackDns()}};
  });
  ASSERT_NE(port, 0);
  const int to = peer.port();
  auto answer = [&](const std::string& payload) { return Datagram(to, "re:" + payload); };
  auto listed = [&](const Fd& client) { return !Listed(engine, client).is_null(); };
  // A new association, then `client`'s datagram `what` through it, answered.
  auto associate_and_ask = [&](const Fd& client, const std::string& what) {
    Fd assoc = Associate("127.0.0.1", port, "127.0.0.1");
    EXPECT_GE(assoc, 0);
    SendTo(client, "127.0.0.1", port, Datagram(to, what));
    EXPECT_EQ(Receive(client), answer(what));
    return assoc;
  };
  // Two clients of one address, each with an association and a session.
  Fd one = Bound(SOCK_DGRAM, "127.0.0.1"), two = Bound(SOCK_DGRAM, "127.0.0.1");
  Fd one_assoc = associate_and_ask(one, "one");
  Fd two_assoc = associate_and_ask(two, "two");
  EXPECT_TRUE(listed(one) && listed(two)) << AllListed(engine).dump();

  EndAssociation(one_assoc);
  const bool gone = zentra::testing::WaitUntil([&] { return !listed(one); }, std::chrono::seconds(10),
                                               std::chrono::milliseconds(20));
  EXPECT_TRUE(gone) << "the session of the closed association, 10 s after its close\n" << AllListed(engine).dump();
  EXPECT_TRUE(listed(two)) << "the session of the open association";
  SendTo(two, "127.0.0.1", port, Datagram(to, "two again"));
  EXPECT_EQ(Receive(two), answer("two again"));

  // The first client associates again: its datagrams have a session anew.
  Fd renewed = associate_and_ask(one, "one again");
  EXPECT_TRUE(listed(one));
}

// Port forwards: each connection to a TCP forward reaches the tunnel with the
// forward's target and proxy (without a proxy the rules decide); a UDP
// forward answers from its own socket whatever address the target answered
// from; a target that is no host:port starts nothing. The engine's own
// downloads are listed as "Inner" connections of the process "halvex".
TEST(PortForwardEngine, TargetsProxiesRepliesAndTheEnginesOwnConnections) {
  TcpEcho echo;
  UdpEcho answers_elsewhere(true);
  WebServer web;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const int via_group = zentra::testing::FreeTcpUdpPort(), by_name = zentra::testing::FreeTcpUdpPort(),
            by_rules = zentra::testing::FreeTcpUdpPort(), udp = zentra::testing::FreeTcpUdpPort(),
            invalid = zentra::testing::FreeTcpUdpPort();
  auto forward = [](json networks, int port, const std::string& target, const std::string& proxy) {
    return json{{"network", networks}, {"address", "127.0.0.1:" + std::to_string(port)}, {"target", target}, {"proxy", proxy}};
  };
  const std::string tcp_target = "127.0.0.1:" + std::to_string(echo.port());
  const std::string slow = "http://127.0.0.1:" + std::to_string(web.port()) + "/slow";
  const int mixed = StartMixed(
      engine,
      json{{"mode", "rule"},
           {"rule", {"DST-PORT," + std::to_string(web.port()) + ",DIRECT", "MATCH,REJECT"}},
           {"dns", LoopbackDns()},
           {"proxy-groups", {{{"name", "G"}, {"type", "select"}, {"proxies", {"DIRECT"}}}}},
           {"rule-providers", {{"slow", {{"type", "http"}, {"behavior", "domain"}, {"url", slow}, {"path", "./slow.yaml"}}}}},
           {"tunnels", {forward({"tcp"}, via_group, tcp_target, "G"),
                        forward({"tcp"}, by_name, "localhost:" + std::to_string(echo.port()), "DIRECT"),
                        forward({"tcp"}, by_rules, tcp_target, ""),
                        forward({"udp"}, udp, "127.0.0.1:" + std::to_string(answers_elsewhere.port()), "G"),
                        forward({"tcp", "udp"}, invalid, "127.0.0.1:99999", "")}}});
  ASSERT_NE(mixed, 0) << engine.Stdout();

  struct Expect {
    int port;
    std::string host, proxy;
    json chains;
  };
  for (const auto& x : {Expect{via_group, "", "G", {"DIRECT", "G"}}, Expect{by_name, "localhost", "DIRECT", {"DIRECT"}}}) {
    SCOPED_TRACE(x.port);
    Fd fd = Tcp("127.0.0.1", x.port);
    Send(fd, "ping");
    EXPECT_EQ(ReadUpTo(fd, 4), "ping");
    const auto c = Listed(engine, fd);
    ASSERT_TRUE(c.is_object());
    const auto& m = c["metadata"];
    EXPECT_EQ(m["type"], "Tunnel") << m.dump();
    EXPECT_EQ(m["host"], x.host) << m.dump();
    EXPECT_EQ(m["destinationPort"], std::to_string(echo.port())) << m.dump();
    EXPECT_EQ(m["specialProxy"], x.proxy) << m.dump();
    EXPECT_EQ(m["inboundName"], "") << m.dump();
    EXPECT_EQ(c["chains"], x.chains) << c.dump();
  }
  Fd rejected = Tcp("127.0.0.1", by_rules);
  Send(rejected, "ping");
  EXPECT_TRUE(ClosesEmpty(rejected));

  Fd client = Bound(SOCK_DGRAM, "127.0.0.1");
  SendTo(client, "127.0.0.1", udp, "x");
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  char buf[64];
  const auto n = ::recvfrom(client, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  EXPECT_EQ(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "<nothing>", "re:x");
  EXPECT_EQ(ntohs(from.sin_port), udp);

  EXPECT_NE(engine.Stdout().find("invalid target address 127.0.0.1:99999"), std::string::npos) << engine.Stdout();
  EXPECT_TRUE(zentra::testing::UdpPortFree(static_cast<std::uint16_t>(invalid)));
  EXPECT_FALSE(zentra::testing::CanConnect(static_cast<std::uint16_t>(invalid)));

  // The rule provider's download waits on the web server meanwhile.
  json inner;
  (void)zentra::testing::WaitUntil(
      [&] {
        for (const auto& c : AllListed(engine))
          if (c["metadata"]["destinationPort"] == std::to_string(web.port())) inner = c;
        return !inner.is_null();
      },
      zentra::testing::kWaitTimeout, std::chrono::milliseconds(20));
  web.Release();
  ASSERT_TRUE(inner.is_object()) << "the download is not listed";
  EXPECT_EQ(inner["metadata"]["type"], "Inner") << inner.dump();
  EXPECT_EQ(inner["metadata"]["process"], "halvex") << inner.dump();
  EXPECT_EQ(inner["metadata"]["sourceIP"], "") << inner.dump();
  EXPECT_EQ(inner["metadata"]["inboundName"], "") << inner.dump();
}

// The UDP sessions of the tunnel as a SOCKS5 client sees them: one session
// per client address whatever the destination, routed once by its first
// datagram; replies named by where they came from; and a reply from the
// address behind a fake address named by the fake address. Datagrams longer
// than a read block travel whole, through the association and a forward.
TEST(UdpRoadEngine, OneSessionPerClientAndRepliesNamedAsTheClientAsked) {
  UdpEcho first, answers_elsewhere(true);
  LoopbackNameserver nameserver;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const int dns = zentra::testing::FreeTcpUdpPort(), forward = zentra::testing::FreeTcpUdpPort();
  const std::string upstream = "127.0.0.1:" + std::to_string(nameserver.port());
  const int mixed = StartMixed(
      engine, json{{"mode", "rule"},
                   {"rule", {"DST-PORT," + std::to_string(answers_elsewhere.port()) + ",REJECT", "MATCH,DIRECT"}},
                   {"dns", {{"enable", true},
                            {"ipv6", false},
                            {"listen", "127.0.0.1:" + std::to_string(dns)},
                            {"enhanced-mode", "fake-ip"},
                            {"fake-ip-range", "198.18.0.1/16"},
                            {"default-nameserver", {upstream}},
                            {"nameserver", {upstream}}}},
                   {"tunnels", {{{"network", {"udp"}},
                                 {"address", "127.0.0.1:" + std::to_string(forward)},
                                 {"target", "127.0.0.1:" + std::to_string(first.port())}}}}});
  ASSERT_NE(mixed, 0);
  Fd association = Associate("127.0.0.1", mixed, "127.0.0.1");
  Fd client = Bound(SOCK_DGRAM, "127.0.0.1");
  SendTo(client, "127.0.0.1", mixed, Datagram(first.port(), "1"));
  EXPECT_EQ(Receive(client), Datagram(first.port(), "re:1"));
  // The rules would refuse this destination; the session's proxy carries it.
  SendTo(client, "127.0.0.1", mixed, Datagram(answers_elsewhere.port(), "2"));
  EXPECT_EQ(Receive(client), Datagram(answers_elsewhere.other_port(), "re:2"));
  int sessions = 0;
  for (const auto& c : AllListed(engine)) {
    if (c["metadata"]["sourcePort"] != std::to_string(PortOf(client))) continue;
    ++sessions;
    EXPECT_EQ(c["chains"], json::array({"DIRECT"})) << c.dump();
  }
  EXPECT_EQ(sessions, 1);

  // The engine's nameserver gives "peer.test" a fake address.
  Fd resolver = Bound(SOCK_DGRAM, "127.0.0.1");
  SendTo(resolver, "127.0.0.1", dns, Raw({0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4}) + "peer" + Raw({4}) + "test" +
                                         Raw({0, 0, 1, 0, 1}));
  const auto answer = Receive(resolver);
  ASSERT_GE(answer.size(), 4u);
  const std::string fake = answer.substr(answer.size() - 4);
  ASSERT_EQ(fake.substr(0, 2), Raw({198, 18}));
  Fd other_client = Bound(SOCK_DGRAM, "127.0.0.1");
  const std::string to_fake = Raw({0, 0, 0, 1}) + fake + Port2(first.port());
  SendTo(other_client, "127.0.0.1", mixed, to_fake + "3");
  EXPECT_EQ(Receive(other_client), to_fake + "re:3");

  for (const std::size_t size : {16374, 16375, 40000, 65000}) {
    SCOPED_TRACE(size);
    std::string big(size, '\0');
    for (std::size_t i = 0; i < size; ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    SendTo(client, "127.0.0.1", mixed, Datagram(first.port(), big));
    EXPECT_TRUE(Receive(client) == Datagram(first.port(), "re:" + big));
    SendTo(other_client, "127.0.0.1", forward, big);
    EXPECT_TRUE(Receive(other_client) == "re:" + big);
  }
}

}  // namespace
}  // namespace core::testing
