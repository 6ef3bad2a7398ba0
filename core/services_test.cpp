// The engine's main job over the action protocol: a configuration with a mixed
// port and a DIRECT rule, set up and started by the app, carries curl's
// traffic to a local web server.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "testing/peer.h"
#include "component/ca/ca.h"
#include "core/engine_process_test.h"
#include "testing/wait_until.h"

namespace core::testing {
namespace {

using nlohmann::json;
using zentra::testing::kWaitTimeout;
using zentra::testing::WaitUntil;

// Waits for the engine's list of connections to hold one; the list goes
// into `out`.
bool WaitForConnections(EngineProcess& engine, json& out) {
  return WaitUntil(
      [&] {
        auto reply = engine.Call("getConnections");
        if (!reply.is_string() || reply.get<std::string>().empty()) return false;
        auto j = json::parse(reply.get<std::string>());
        if (!j["connections"].is_array() || j["connections"].empty()) return false;
        out = std::move(j);
        return true;
      },
      kWaitTimeout, std::chrono::milliseconds(20));
}

TEST(EngineServices, MixedPortCarriesTrafficAfterStartListener) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  WebServer web;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string target = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
  json config{{"mode", "rule"}, {"rules", {"MATCH,DIRECT"}}};
  const int mixed = StartConfigured(engine, config, {.before_start = [&](int port) {
    // No listener opens before the app starts them.
    EXPECT_NE(Curl("-x http://127.0.0.1:" + std::to_string(port) + " " + target).first, 0);
  }});
  ASSERT_NE(mixed, 0) << engine.Stdout();
  const std::string proxy = "127.0.0.1:" + std::to_string(mixed);
  EXPECT_EQ(Curl("-x http://" + proxy + " " + target), std::make_pair(0, std::string("ok")));
  EXPECT_EQ(Curl("--socks5-hostname " + proxy + " " + target), std::make_pair(0, std::string("ok")));
  EXPECT_EQ(Curl("--socks4a " + proxy + " " + target), std::make_pair(0, std::string("ok")));
  EXPECT_NE(engine.Stdout().find("Mixed(http+socks) proxy listening at: " + proxy), std::string::npos)
      << engine.Stdout();

  ASSERT_EQ(engine.Call("stopListener"), true);
  EXPECT_NE(Curl("-x http://" + proxy + " " + target).first, 0);
}

TEST(EngineServices, GetConnectionsListsALiveDownload) {
  if (std::system("command -v curl >/dev/null 2>&1 && command -v ss >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "curl or ss is not installed";
  }
  WebServer web;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const int mixed = StartMixed(engine, json{{"mode", "rule"},
                                            {"rules", {"MATCH,DIRECT"}},
                                            {"keep-alive-idle", 33},
                                            {"keep-alive-interval", 7}});
  ASSERT_NE(mixed, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/slow";
  std::pair<int, std::string> download;
  std::thread curl([&] { download = Curl("-x http://127.0.0.1:" + std::to_string(mixed) + " " + url); });

  // The download is listed while it runs.
  json live;
  ASSERT_TRUE(WaitForConnections(engine, live)) << "no live connection listed";
  const auto& c = live["connections"][0];
  EXPECT_EQ(c["metadata"]["network"], "tcp") << c.dump();
  EXPECT_EQ(c["metadata"]["type"], "HTTP") << c.dump();
  EXPECT_EQ(c["metadata"]["destinationPort"], std::to_string(web.port())) << c.dump();
  EXPECT_EQ(c["metadata"]["inboundName"], "DEFAULT-MIXED") << c.dump();
  EXPECT_EQ(c["chains"], json::array({"DIRECT"})) << c.dump();

  // The accepted connection carries the configured keep-alive.
  FILE* p = popen(("ss -tnoH state established '( sport = :" + std::to_string(mixed) + " )'").c_str(), "r");
  std::string ss;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) ss.append(buf, n);
  pclose(p);
  EXPECT_NE(ss.find("timer:(keepalive,"), std::string::npos) << ss;

  web.Release();
  curl.join();
  EXPECT_EQ(download.first, 0);
  EXPECT_EQ(download.second.size(), 100000u);
}

TEST(EngineServices, CloseConnectionEndsALiveDownload) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  WebServer web;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const int mixed = StartMixed(engine, json{{"mode", "rule"}, {"rules", {"MATCH,DIRECT"}}});
  ASSERT_NE(mixed, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/slow";
  std::pair<int, std::string> download;
  std::thread curl([&] { download = Curl("-x http://127.0.0.1:" + std::to_string(mixed) + " " + url); });

  // The connection is cut once the first part of the body has come through:
  // cut before the reply head, curl would see an error reply instead.
  std::string id;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto reply = engine.Call("getConnections");
        if (!reply.is_string() || reply.get<std::string>().empty()) return false;
        auto j = json::parse(reply.get<std::string>());
        if (!j["connections"].is_array() || j["connections"].empty() || j["connections"][0].value("download", 0) < 1000)
          return false;
        id = j["connections"][0]["id"];
        return true;
      },
      kWaitTimeout, std::chrono::milliseconds(20)))
      << "no live connection listed";
  EXPECT_EQ(engine.Call("closeConnection", "no-such-id"), false);
  EXPECT_EQ(engine.Call("closeConnection", id), true);
  curl.join();  // ends without the server's release: the engine cut it
  EXPECT_EQ(download.first, 18) << "curl should see a partial transfer, not its own time-out (28)";
  EXPECT_LT(download.second.size(), 100000u);
  web.Release();
}

// Process rules against clients in processes of their own, each a
// different program, through the mixed port with every connection's process
// looked up: each matches by its own name or path, and a live connection
// carries its program and user.
TEST(EngineServices, ProcessRulesMatchEachClientsProgram) {
  if (std::system("command -v curl >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1 && "
                  "command -v bash >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "curl, python3 and bash are needed (scripts/install-deps.sh)";
  // python3 may be a launcher: the program is what the process runs.
  const std::string python = zentra::testing::Shell("python3 -c \"import os;print(os.readlink('/proc/self/exe'))\"");
  ASSERT_FALSE(python.empty());
  const std::string pythonPath = python.substr(0, python.find('\n'));
  const std::string bashPath = zentra::testing::Shell("readlink -f \"$(command -v bash)\" | tr -d '\\n'");
  WebServer web;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  json config{{"mode", "rule"},
              {"find-process-mode", "always"},
              {"rule", {"PROCESS-NAME,CURL,REJECT", "PROCESS-PATH," + pythonPath + ",REJECT", "MATCH,DIRECT"}}};
  const int mixed = StartMixed(engine, config);
  ASSERT_NE(mixed, 0) << engine.Stdout();
  const std::string m = std::to_string(mixed), w = std::to_string(web.port());
  // A proxied GET of "/" (or `path`) written by hand, the reply on stdout.
  const std::string request = "GET http://127.0.0.1:" + w + "%s HTTP/1.1\\r\\nHost: 127.0.0.1:" + w +
                              "\\r\\nConnection: close\\r\\n\\r\\n";
  auto bashGet = [&](const std::string& path) {
    // Read by bash itself: a child holding the socket too could be named.
    return "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + m + "; printf \"" + request + "\" " + path +
           " >&3; read -r -d \"\" -u 3 r; printf %s \"$r\"'";
  };
  const struct {
    const char* name;
    std::string command;
    bool carried;
  } cases[] = {
      {"curl, by name in another case", "curl -s -m 10 -x http://127.0.0.1:" + m + " http://127.0.0.1:" + w + "/",
       false},
      {"python3, by path",
       "python3 -c \"import socket,sys;s=socket.create_connection(('127.0.0.1'," + m +
           "));s.sendall(b'GET http://127.0.0.1:" + w + "/ HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n');"
           "sys.stdout.write(s.makefile('rb').read().decode(errors='replace'))\"",
       false},
      {"bash, no process rule", bashGet("/"), true},
  };
  for (const auto& c : cases) {
    const std::string out = zentra::testing::Shell(c.command + " 2>/dev/null");
    EXPECT_EQ(out.ends_with("\r\n\r\nok") || out == "ok", c.carried) << c.name << ": " << out;
  }

  // A live connection names its program and user.
  std::thread slow([&] { zentra::testing::Shell(bashGet("/slow") + " >/dev/null"); });
  json listed;
  ASSERT_TRUE(WaitForConnections(engine, listed)) << "no live connection listed";
  web.Release();
  slow.join();
  const json& live = listed["connections"][0];
  EXPECT_EQ(live["metadata"]["process"], "bash") << live.dump();
  EXPECT_EQ(live["metadata"]["processPath"], bashPath) << live.dump();
  EXPECT_EQ(live["metadata"]["uid"], getuid()) << live.dump();
  EXPECT_EQ(live["chains"], json::array({"DIRECT"})) << live.dump();
}

bool Installed(const char* path, const char* package) {
  if (access(path, X_OK) == 0) return true;
  ADD_FAILURE() << path << " is missing: install the Debian package " << package;
  return false;
}

// curl → mixed port → an ss node → ss-server → a local web server, for each
// cipher: a download and an upload arrive whole; and a DNS query over the
// mixed port's SOCKS5 UDP association reaches dnsmasq through a node.
// A file rule provider loads after the set-up; its RULE-SET rule then sends
// the names it holds to REJECT, and the app's provider list shows it.
TEST(EngineServices, RuleSetFromAFileProvider) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  WebServer web;
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  std::filesystem::create_directories(engine.dir() + "/home");
  std::ofstream(engine.dir() + "/home/blocked.txt") << "# names to refuse\n+.blocked.test\n";
  json config{{"mode", "rule"},
              {"rule-providers",
               {{"blocked", {{"type", "file"}, {"behavior", "domain"}, {"format", "text"}, {"path", "blocked.txt"}}}}},
              {"rule", {"RULE-SET,blocked,REJECT", "MATCH,DIRECT"}}};
  const int mixed = StartMixed(engine, config);
  ASSERT_NE(mixed, 0);
  const std::string proxy = "-x http://127.0.0.1:" + std::to_string(mixed) + " ";
  const std::string port = std::to_string(web.port());
  // The provider loads in a task of its own: wait (bounded) for its first load.
  json listed;
  (void)WaitUntil(
      [&] {
        listed = json::parse(engine.Call("getExternalProviders").get<std::string>());
        return !listed.empty() && listed[0].value("count", 0) == 1;
      },
      kWaitTimeout, std::chrono::milliseconds(50));
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "blocked");
  EXPECT_EQ(listed[0]["type"], "Rule");
  EXPECT_EQ(listed[0]["vehicle-type"], "File");
  EXPECT_EQ(listed[0]["count"], 1);
  EXPECT_EQ(Curl(proxy + "http://127.0.0.1:" + port + "/"), std::make_pair(0, std::string("ok")));
  EXPECT_NE(Curl(proxy + "http://www.blocked.test:" + port + "/").second, "ok");
  const std::string line = "match RuleSet(blocked) using REJECT";
  EXPECT_TRUE(WaitUntil([&] { return engine.Stdout().find(line) != std::string::npos; }, kWaitTimeout,
                        std::chrono::milliseconds(50)))
      << engine.Stdout();
}

TEST(EngineServices, MixedPortCarriesTrafficThroughSsNodes) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  if (!Installed("/usr/bin/ss-server", "shadowsocks-libev") || !Installed("/usr/sbin/dnsmasq", "dnsmasq-base")) return;
  using zentra::testing::Peer;
  const std::vector<std::string> ciphers{"aes-128-gcm",  "aes-256-gcm", "chacha20-ietf-poly1305",
                                         "xchacha20-ietf-poly1305", "aes-256-cfb", "aes-128-ctr",
                                         "rc4-md5",      "chacha20-ietf"};
  std::vector<std::unique_ptr<WebServer>> webs;
  std::vector<std::unique_ptr<Peer>> servers;
  json proxies = json::array(), rules = json::array();
  for (const auto& c : ciphers) {
    int port = 0;
    servers.push_back(zentra::testing::PeerOnFreePort(port, [&](int at) {
      return std::vector<std::string>{"/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(at), "-k",
                                      "e2e-" + c, "-m", c, "-u"};
    }));
    ASSERT_TRUE(servers.back()->Ready()) << c;
    webs.push_back(std::make_unique<WebServer>());
    proxies.push_back(json{{"name", "node-" + c}, {"type", "ss"}, {"server", "127.0.0.1"}, {"port", port},
                           {"cipher", c}, {"password", "e2e-" + c}, {"udp", true}});
    rules.push_back("DST-PORT," + std::to_string(webs.back()->port()) + ",node-" + c);
  }
  int dns_port = FreePort();
  const auto dns = SsTestDnsmasq(dns_port);
  ASSERT_TRUE(dns->Ready());
  rules.push_back("DST-PORT," + std::to_string(dns_port) + ",node-aes-256-gcm");
  // A node with the wrong password reaches nothing: the traffic does go
  // through the Shadowsocks layer.
  WebServer unreachable;
  proxies.push_back(json{{"name", "node-wrong"}, {"type", "ss"}, {"server", "127.0.0.1"},
                         {"port", proxies[0]["port"]}, {"cipher", ciphers[0]}, {"password", "wrong"}});
  rules.push_back("DST-PORT," + std::to_string(unreachable.port()) + ",node-wrong");
  rules.push_back("MATCH,REJECT");

  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const int mixed = StartMixed(engine, json{{"mode", "rule"}, {"proxies", proxies}, {"rule", rules}});
  ASSERT_NE(mixed, 0) << engine.Stdout();
  const std::string proxy = "127.0.0.1:" + std::to_string(mixed);
  const std::string big = BigBody();
  const std::string upload_path = engine.dir() + "/upload.bin";
  const std::string upload = BigBody(1 << 20);
  std::ofstream(upload_path, std::ios::binary) << upload;
  for (std::size_t i = 0; i < ciphers.size(); ++i) {
    SCOPED_TRACE(ciphers[i]);
    const std::string base = "http://127.0.0.1:" + std::to_string(webs[i]->port());
    auto [status, body] = Curl("--socks5-hostname " + proxy + " " + base + "/big");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(body == big) << "got " << body.size() << " of " << big.size() << " bytes";
    EXPECT_EQ(Curl("-x http://" + proxy + " --data-binary @" + upload_path + " " + base + "/sum"),
              std::make_pair(0, Digest(upload)));
  }
  EXPECT_NE(Curl("-x http://" + proxy + " http://127.0.0.1:" + std::to_string(unreachable.port()) + "/").second, "ok")
      << engine.Stdout();
  const std::string answer = SocksUDPQuery(mixed, dns_port);
  ASSERT_GE(answer.size(), 4u) << "no DNS answer came back\n" << engine.Stdout();
  EXPECT_EQ(answer.substr(0, 2), "\x12\x34");
  EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\xc0\x00\x02\x07", 4));
}

// curl → mixed port → an ss node with a 2022 method → the Shadowsocks
// server inbound of a second engine → a local web server, for each 2022
// method: a download and an upload arrive whole. DNS queries over the mixed
// port's SOCKS5 UDP association reach dnsmasq through such nodes, natively
// and over UDP over TCP (versions 1 and 2).
TEST(EngineServices, MixedPortCarriesTrafficThroughOurSs2022Server) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  if (!Installed("/usr/sbin/dnsmasq", "dnsmasq-base")) return;
  const std::string k16 = "AAECAwQFBgcICQoLDA0ODw==", k32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::vector<std::pair<std::string, std::string>> methods{
      {"2022-blake3-aes-128-gcm", k16},       {"2022-blake3-aes-256-gcm", k32},
      {"2022-blake3-aes-128-ccm", k16},       {"2022-blake3-aes-256-ccm", k32},
      {"2022-blake3-chacha20-poly1305", k32}, {"2022-blake3-chacha8-poly1305", k32}};
  json listeners = json::array(), proxies = json::array(), rules = json::array();
  std::vector<std::unique_ptr<WebServer>> webs;
  std::vector<int> ports;
  for (const auto& [m, key] : methods) {
    ports.push_back(zentra::testing::FreeTcpUdpPort());
    listeners.push_back(json{{"name", "in-" + m}, {"type", "shadowsocks"}, {"listen", "127.0.0.1"},
                             {"port", ports.back()}, {"cipher", m}, {"password", key}, {"udp", true}});
    proxies.push_back(json{{"name", "node-" + m}, {"type", "ss"}, {"server", "127.0.0.1"}, {"port", ports.back()},
                           {"cipher", m}, {"password", key}, {"udp", true}});
    webs.push_back(std::make_unique<WebServer>());
    rules.push_back("DST-PORT," + std::to_string(webs.back()->port()) + ",node-" + m);
  }
  for (int v : {1, 2}) {
    proxies.push_back(json{{"name", "uot-v" + std::to_string(v)}, {"type", "ss"}, {"server", "127.0.0.1"},
                           {"port", ports[0]}, {"cipher", methods[0].first}, {"password", k16}, {"udp", true},
                           {"udp-over-tcp", true}, {"udp-over-tcp-version", v}});
  }
  // DNS through: a native AES node, the ChaCha8 node, and the two UoT nodes.
  const std::vector<std::string> dns_nodes{"node-" + methods[0].first, "node-" + methods[5].first, "uot-v1",
                                           "uot-v2"};
  std::vector<int> dns_ports;
  std::vector<std::unique_ptr<zentra::testing::Peer>> dnses;
  for (const auto& node : dns_nodes) {
    dns_ports.push_back(zentra::testing::FreeTcpUdpPort());
    dnses.push_back(SsTestDnsmasq(dns_ports.back()));
    ASSERT_TRUE(dnses.back()->Ready());
    rules.push_back("DST-PORT," + std::to_string(dns_ports.back()) + "," + node);
  }
  rules.push_back("MATCH,REJECT");

  EngineProcess server;
  ASSERT_TRUE(server.Connected());
  json server_config{{"mode", "rule"}, {"rules", {"MATCH,DIRECT"}}, {"listeners", listeners}};
  ASSERT_NE(StartConfigured(server, server_config), 0) << server.Stdout();
  FollowListeners(proxies, listeners, server_config["listeners"]);
  EngineProcess client;
  ASSERT_TRUE(client.Connected());
  const int mixed = StartMixed(client, json{{"mode", "rule"}, {"proxies", proxies}, {"rule", rules}});
  ASSERT_NE(mixed, 0) << client.Stdout();
  const std::string proxy = "127.0.0.1:" + std::to_string(mixed);
  const std::string big = BigBody();
  const std::string upload_path = client.dir() + "/upload.bin";
  const std::string upload = BigBody(1 << 20);
  std::ofstream(upload_path, std::ios::binary) << upload;
  for (std::size_t i = 0; i < methods.size(); ++i) {
    SCOPED_TRACE(methods[i].first);
    const std::string base = "http://127.0.0.1:" + std::to_string(webs[i]->port());
    auto [status, body] = Curl("--socks5-hostname " + proxy + " " + base + "/big");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(body == big) << "got " << body.size() << " of " << big.size() << " bytes\n" << server.Stdout();
    EXPECT_EQ(Curl("-x http://" + proxy + " --data-binary @" + upload_path + " " + base + "/sum"),
              std::make_pair(0, Digest(upload)));
  }
  for (std::size_t i = 0; i < dns_nodes.size(); ++i) {
    SCOPED_TRACE(dns_nodes[i]);
    const std::string answer = SocksUDPQuery(mixed, dns_ports[i]);
    ASSERT_GE(answer.size(), 4u) << "no DNS answer came back\n" << client.Stdout() << server.Stdout();
    EXPECT_EQ(answer.substr(0, 2), "\x12\x34");
    EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\xc0\x00\x02\x07", 4));
  }
}

// A DNS query over the mixed port's SOCKS5 UDP association goes through a
// VMess node to v2ray and on to dnsmasq; a download takes the same node.
TEST(EngineServices, MixedPortCarriesDnsThroughVmess) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  if (!Installed("/usr/bin/v2ray", "v2ray") || !Installed("/usr/sbin/dnsmasq", "dnsmasq-base")) return;
  using zentra::testing::Peer;
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  zentra::testing::TempDir dir;
  int vmess_port = 0;
  const auto v2ray = zentra::testing::PeerOnFreePort(vmess_port, [&](int at) {
    const json v2cfg{{"log", {{"loglevel", "none"}}},
                     {"inbounds", {{{"listen", "127.0.0.1"}, {"port", at}, {"protocol", "vmess"},
                                    {"settings", {{"clients", {{{"id", uuid}, {"alterId", 0}}}}}}}}},
                     {"outbounds", {{{"protocol", "freedom"}}}}};
    return std::vector<std::string>{"/usr/bin/v2ray", "-config", dir.Write("v2ray.json", v2cfg.dump())};
  });
  ASSERT_TRUE(v2ray->Ready());
  int dns_port = FreePort();
  const auto dns = SsTestDnsmasq(dns_port);
  ASSERT_TRUE(dns->Ready());
  WebServer web;
  const json proxies = json::array({json{{"name", "vm"}, {"type", "vmess"}, {"server", "127.0.0.1"},
                                         {"port", vmess_port}, {"uuid", uuid}, {"alterId", 0},
                                         {"cipher", "aes-128-gcm"}, {"udp", true}}});
  const json rules = json::array({"DST-PORT," + std::to_string(dns_port) + ",vm",
                                  "DST-PORT," + std::to_string(web.port()) + ",vm", "MATCH,REJECT"});
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const int mixed = StartMixed(engine, json{{"mode", "rule"}, {"proxies", proxies}, {"rule", rules}});
  ASSERT_NE(mixed, 0) << engine.Stdout();
  const std::string proxy = "127.0.0.1:" + std::to_string(mixed);
  const std::string big = BigBody();
  auto [status, body] =
      Curl("--socks5-hostname " + proxy + " http://127.0.0.1:" + std::to_string(web.port()) + "/big");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(body == big) << "got " << body.size() << " of " << big.size() << " bytes";
  const std::string answer = SocksUDPQuery(mixed, dns_port);
  ASSERT_GE(answer.size(), 4u) << "no DNS answer came back\n" << engine.Stdout();
  EXPECT_EQ(answer.substr(0, 2), "\x12\x34");
  EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\xc0\x00\x02\x07", 4));
  EXPECT_NE(engine.Stdout().find("match DstPort(" + std::to_string(dns_port) + ") using vm"), std::string::npos)
      << engine.Stdout();
}

// One DNS query over the mixed port's SOCKS5 UDP association to dnsmasq's
// "ss.test" answer.
void ExpectAnyTLSDnsAnswer(int mixed, int dns_port, EngineProcess& engine) {
  const std::string answer = SocksUDPQuery(mixed, dns_port);
  ASSERT_GE(answer.size(), 4u) << "no DNS answer came back\n" << engine.Stdout();
  EXPECT_EQ(answer.substr(0, 2), "\x12\x34");
  EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\xc0\x00\x02\x07", 4));
}

// curl → mixed port → an anytls node → the engine's own anytls inbound (two
// users, a test certificate) → a local web server: a download and an upload
// arrive whole, on both proxy protocols of the mixed port. DNS queries over
// the mixed port's SOCKS5 UDP association take the same node (UDP over TCP
// inside a stream) to dnsmasq.
TEST(EngineServices, MixedPortCarriesTrafficThroughAnyTLS) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  if (!Installed("/usr/sbin/dnsmasq", "dnsmasq-base")) return;
  auto pair = zentra::component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  WebServer web;
  int dns_port = FreePort();
  const auto dns = SsTestDnsmasq(dns_port);
  ASSERT_TRUE(dns->Ready());
  const int picked = FreeTcpUdpPort();
  const json listeners = json::array({json{{"name", "anytls-in"},
                                           {"type", "anytls"},
                                           {"listen", "127.0.0.1"},
                                           {"port", picked},
                                           {"users", {{"alice", "alice-pass"}, {"bob", "bob-pass"}}},
                                           {"certificate", pair->certificate_pem},
                                           {"private-key", pair->private_key_pem},
                                           {"proxy", "DIRECT"}}});
  const json proxies = json::array({json{{"name", "at"},
                                         {"type", "anytls"},
                                         {"server", "127.0.0.1"},
                                         {"port", picked},
                                         {"password", "bob-pass"},
                                         {"udp", true},
                                         {"skip-cert-verify", true}}});
  const json rules = json::array({"DST-PORT," + std::to_string(web.port()) + ",at",
                                  "DST-PORT," + std::to_string(dns_port) + ",at", "MATCH,REJECT"});
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  json config{{"mode", "rule"}, {"listeners", listeners}, {"proxies", proxies}, {"rule", rules}};
  const int mixed = StartConfigured(engine, config);
  ASSERT_NE(mixed, 0) << engine.Stdout();
  const int inbound_port = config["listeners"][0]["port"];
  // The first association opens the node's first session.
  ExpectAnyTLSDnsAnswer(mixed, dns_port, engine);
  const std::string proxy = "127.0.0.1:" + std::to_string(mixed);
  const std::string base = "http://127.0.0.1:" + std::to_string(web.port());
  const std::string big = BigBody();
  for (const std::string& via : {"--socks5-hostname " + proxy, "-x http://" + proxy}) {
    SCOPED_TRACE(via);
    auto [status, body] = Curl(via + " " + base + "/big");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(body == big) << "got " << body.size() << " of " << big.size() << " bytes\n" << engine.Stdout();
  }
  const std::string upload_path = engine.dir() + "/upload.bin";
  const std::string upload = BigBody(1 << 20);
  std::ofstream(upload_path, std::ios::binary) << upload;
  EXPECT_EQ(Curl("-x http://" + proxy + " --data-binary @" + upload_path + " " + base + "/sum"),
            std::make_pair(0, Digest(upload)));
  // A second association after the streams: it takes a pooled session.
  ExpectAnyTLSDnsAnswer(mixed, dns_port, engine);
  const std::string out = engine.Stdout();
  EXPECT_NE(out.find("match DstPort(" + std::to_string(dns_port) + ") using at"), std::string::npos) << out;
  EXPECT_NE(out.find("AnyTLS[anytls-in] proxy listening at: 127.0.0.1:" + std::to_string(inbound_port)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("using at"), std::string::npos) << out;
}

}  // namespace
}  // namespace core::testing
