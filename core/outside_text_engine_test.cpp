// Names and host names whose bytes are not UTF-8, from a subscription and
// from a client, through the engine in its own process: the name the app
// and the controller are shown is the name they can choose, test and route
// by, and no reply fails on it.

#include <gtest/gtest.h>
#include <poll.h>

#include <cctype>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/engine_process_test.h"
#include "core/udp_burst_test.h"
#include "testing/ports.h"
#include "testing/shell.h"
#include "testing/wait_until.h"

namespace core::testing {
namespace {

using nlohmann::json;

const std::string kReplacement = "\xEF\xBF\xBD";

// A controller route's status and body.
std::pair<std::string, std::string> Get(const std::string& controller, const std::string& path) {
  const auto r = zentra::testing::Curl("-w '\\n%{http_code}' 'http://" + controller + path + "'");
  const auto nl = r.output.rfind('\n');
  if (nl == std::string::npos) return {r.output, ""};
  return {r.output.substr(nl + 1), r.output.substr(0, nl)};
}

// The percent-encoded form of `s` for a URL path.
std::string PathEscape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// A share link named by escapes that are no UTF-8, and a YAML list whose
// name holds such bytes as they are: each entry is listed, chosen, tested
// and served by the controller under the name it is shown.
TEST(OutsideText, NamesThatAreNotUTF8AreTheNamesChosen) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  // base64 of "aes-128-gcm:pw"; nothing listens on port 9.
  std::ofstream(home + "/links.txt") << "ss://YWVzLTEyOC1nY206cHc=@127.0.0.1:9#%FF%FEbad\n";
  std::ofstream(home + "/listed.yaml")
      << "proxies:\n  - {name: \"\xC3\x28yaml\", type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, "
         "password: pw}\n";
  const std::string from_link = kReplacement + kReplacement + "bad";
  const std::string from_yaml = kReplacement + "(yaml";
  json config{{"mode", "rule"},
              {"log-level", "info"},
              {"external-controller", "127.0.0.1:" + std::to_string(zentra::testing::FreeTcpUdpPort())},
              {"proxy-providers",
               {{"links", {{"type", "file"}, {"path", "./links.txt"}}},
                {"listed", {{"type", "file"}, {"path", "./listed.yaml"}}}}},
              {"proxy-groups", json::array({{{"name", "G"}, {"type", "select"}, {"use", {"links", "listed"}}}})},
              {"rule", {"MATCH,DIRECT"}}};
  ASSERT_NE(StartConfigured(engine, config), 0) << engine.Stdout();
  const std::string controller = config["external-controller"];

  json proxies;
  ASSERT_TRUE(zentra::testing::WaitUntil([&] {
    proxies = engine.Call("getProxies");
    return proxies.is_object() && proxies.contains(from_link) && proxies.contains(from_yaml);
  })) << "waited for both entries in getProxies: " << proxies.dump(-1, ' ', false, json::error_handler_t::replace);

  const int closed = zentra::testing::FreeTcpUdpPort();
  for (const std::string& name : {from_link, from_yaml}) {
    EXPECT_EQ(engine.Call("changeProxy", json{{"group-name", "G"}, {"proxy-name", name}}.dump()), "") << name;
    EXPECT_EQ(engine.Call("getProxies")["G"].value("now", ""), name);
    const json delay = json::parse(
        engine
            .Call("asyncTestDelay",
                  json{{"proxy-name", name}, {"test-url", "http://127.0.0.1:" + std::to_string(closed) + "/"},
                       {"timeout", 2000}}
                      .dump())
            .get<std::string>(),
        nullptr, false);
    EXPECT_EQ(delay.value("name", ""), name);
    EXPECT_NE(delay.value("url", ""), "") << "the delay test did not find " << name;

    const auto [status, body] = Get(controller, "/proxies/" + PathEscape(name));
    EXPECT_EQ(status, "200") << name << ": " << body;
    EXPECT_EQ(json::parse(body, nullptr, false).value("name", ""), name) << body;
  }
  for (const char* path : {"/proxies", "/providers/proxies", "/group", "/proxies/G"}) {
    const auto [status, body] = Get(controller, path);
    EXPECT_EQ(status, "200") << path << ": " << body;
    const json j = json::parse(body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << path << ": " << body;
    EXPECT_NE(j.dump().find(from_link), std::string::npos) << path << ": " << body;
  }
}

// Reads an HTTP head from `fd` (up to its blank line): the head, empty when
// the peer ended first.
std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
  return head.find("\r\n\r\n") == std::string::npos ? std::string() : head;
}

// The first text message of the controller's streaming /connections, empty
// when the stream ends without one.
std::string FirstStreamedConnections(const std::string& controller) {
  const auto colon = controller.rfind(':');
  const int fd = ConnectLoopback(std::stoi(controller.substr(colon + 1)));
  if (fd < 0) return "";
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET /connections HTTP/1.1\r\nHost: " + controller +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  if (ReadHead(fd).find(" 101 ") != std::string::npos) {
    unsigned char h[2];
    if (recv(fd, h, 2, MSG_WAITALL) == 2 && (h[0] & 0x0f) == 1) {
      std::uint64_t n = h[1] & 0x7f;
      unsigned char ext[8];
      if (n == 126 && recv(fd, ext, 2, MSG_WAITALL) == 2) n = (ext[0] << 8) | ext[1];
      else if (n == 127 && recv(fd, ext, 8, MSG_WAITALL) == 8)
        for (int i = 0; i < 8; ++i) n = (n << 8) | ext[i];
      out.resize(n);
      if (recv(fd, out.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) out.clear();
    }
  }
  close(fd);
  return out;
}

// One client of the mixed port asking for the host `raw`:80 by the given
// protocol, with the user `user` where the protocol carries one: the
// connection once the engine granted it, or -1.
int AskFor(int mixed, const std::string& kind, const std::string& raw, const std::string& user) {
  const int fd = ConnectLoopback(mixed);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req;
  std::size_t reply_size = 0;
  if (kind == "socks5") {
    // Username and password offered alone: any credentials pass.
    req = std::string("\x05\x01\x02", 3) + '\x01' + static_cast<char>(user.size()) + user + '\x01' + 'p' +
          std::string("\x05\x01\x00\x03", 4) + static_cast<char>(raw.size()) + raw + std::string("\x00\x50", 2);
    reply_size = 2 + 2 + 10;
  } else if (kind == "socks4a") {
    req = std::string("\x04\x01\x00\x50\x00\x00\x00\x01", 8) + user + '\0' + raw + '\0';
    reply_size = 8;
  } else {
    req = "CONNECT " + raw + ":80 HTTP/1.1\r\nHost: " + raw + ":80\r\n\r\n";
  }
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  bool granted = false;
  if (reply_size != 0) {
    std::string reply(reply_size, '\0');
    granted = recv(fd, reply.data(), reply_size, MSG_WAITALL) == static_cast<ssize_t>(reply_size) &&
              (kind == "socks4a" ? reply[1] == 90 : reply[1] == 2 && reply[3] == 0 && reply[5] == 0);
  } else {
    granted = ReadHead(fd).starts_with("HTTP/1.1 200");
  }
  if (!granted) {
    close(fd);
    return -1;
  }
  return fd;
}

// A host whose bytes are "c3 28 .test", asked for by SOCKS5, SOCKS4a and
// HTTP CONNECT with a user whose bytes are no UTF-8: the connection is
// routed by the name shown, the peer is asked for that name, and the
// connection shows with that host and user in every form of the connection
// list while it lives.
TEST(OutsideText, HostThatIsNotUTF8ShowsInConnections) {
  // An HTTP proxy that grants every CONNECT and holds the tunnel open.
  std::mutex mu;
  std::vector<std::string> asked;
  TcpServer upstream([&](int fd) {
    const std::string head = ReadHead(fd);
    {
      std::lock_guard lock(mu);
      asked.push_back(head.substr(0, head.find("\r\n")));
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
    char buf[256];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  const std::string raw = "\xC3\x28.test";
  const std::string host = kReplacement + "(.test";
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  json config{{"mode", "rule"},
              {"log-level", "info"},
              {"external-controller", "127.0.0.1:" + std::to_string(zentra::testing::FreeTcpUdpPort())},
              {"proxies", json::array({{{"name", "hold"},
                                        {"type", "http"},
                                        {"server", "127.0.0.1"},
                                        {"port", upstream.port()}}})},
              {"rule", {"DOMAIN-WILDCARD," + host + ",hold", "MATCH,REJECT"}}};
  const int mixed = StartConfigured(engine, config);
  ASSERT_NE(mixed, 0) << engine.Stdout();
  const std::string controller = config["external-controller"];

  const struct {
    const char* kind;
    std::string user, shown;
  } clients[] = {
      {"socks5", "\xFFu5", kReplacement + "u5"},
      {"socks4a", "\xFEu4", kReplacement + "u4"},
      {"http", "", ""},
  };
  std::vector<int> open;
  for (const auto& c : clients) {
    const int fd = AskFor(mixed, c.kind, raw, c.user);
    EXPECT_GE(fd, 0) << c.kind << " was refused\n" << engine.Stdout();
    if (fd >= 0) open.push_back(fd);
  }
  ASSERT_TRUE(zentra::testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return asked.size() == open.size();
  })) << "waited for a CONNECT at the upstream proxy from each client\n"
      << engine.Stdout();
  {
    std::lock_guard lock(mu);
    for (const auto& line : asked) EXPECT_EQ(line, "CONNECT " + host + ":80 HTTP/1.1");
  }

  const auto [status, body] = Get(controller, "/connections");
  EXPECT_EQ(status, "200") << body;
  const json listed = json::parse(body, nullptr, false).value("connections", json::array());
  for (const auto& c : clients) {
    json found;
    for (const auto& l : listed)
      if (l["metadata"].value("host", "") == host && l["metadata"].value("inboundUser", "<none>") == c.shown &&
          (c.shown != "" || l["metadata"].value("type", "") == "HTTPS"))
        found = l;
    EXPECT_FALSE(found.is_null()) << c.kind << ": " << body;
    EXPECT_EQ(found.value("chains", json::array()), json::array({"hold"})) << found;
  }

  const json linked = json::parse(engine.Call("getConnections").get<std::string>(), nullptr, false);
  EXPECT_NE(linked.dump().find(host), std::string::npos) << linked;

  const std::string streamed = FirstStreamedConnections(controller);
  EXPECT_NE(json::parse(streamed, nullptr, false).dump().find(host), std::string::npos)
      << "the streaming form: " << streamed;
  for (int fd : open) close(fd);
}

}  // namespace
}  // namespace core::testing
