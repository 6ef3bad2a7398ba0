// The configuration, proxy and listener methods through the real engine.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "component/profile/cachefile/cachefile.h"
#include "testing/ports.h"
#include "testing/shell.h"
#include "testing/wait_until.h"
#include "core/engine_process_test.h"

namespace core::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zentra::testing::WaitUntil;

// Each test drives a real engine process of its own: it writes files into a private home
// directory, calls methods by name and checks the replies, and where a reply proves too little it
// also connects to the ports or asks the controller. SetUp has to finish first, since initKorvo
// tells the engine its home, the place where setupConfig looks for config.json. Call yields the
// reply's data alone; tests that need the code or the id use Send and ReadJson.
class Configured : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.Connected());
    home = engine.dir() + "/home";
    std::filesystem::create_directories(home);
    // The parameters travel as JSON text inside a string, not as a JSON object, like those of
    // setupConfig and updateConfig. A fatal failure here keeps the test body from running.
    ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()), true);
  }
  EngineProcess engine;
  std::string home;
};

TEST_F(Configured, GetConfigReadsYamlAndReportsFailuresWithCodeMinusOne) {
  std::ofstream(home + "/p.yaml") << "mixed-port: 7891\nmode: global\n";
  // Opening the stream creates the file and the temporary closes it at once, so what stays is a
  // file of zero bytes.
  std::ofstream(home + "/empty.yaml");
  const std::string id = "g1";
  engine.Send(id, "getConfig", home + "/p.yaml");
  auto reply = engine.ReadJson();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["code"], 0);
  EXPECT_EQ((*reply)["data"]["mixed-port"], 7891);
  EXPECT_EQ((*reply)["data"]["mode"], "global");

  // An empty document is valid and is parsed over the defaults, so the answer is code 0 with mode
  // "rule", not an error.
  engine.Send("g2", "getConfig", home + "/empty.yaml");
  reply = engine.ReadJson();
  EXPECT_EQ((*reply)["code"], 0);
  EXPECT_EQ((*reply)["data"]["mode"], "rule");

  struct Case {
    std::string path, text_start;
  };
  for (const auto& c : {Case{home + "/missing.yaml", "stat " + home + "/missing.yaml: no such file or directory"},
                        Case{engine.dir() + "/outside.yaml", "path is not subpath of home directory or SAFE_PATHS: "}}) {
    // The file outside the home is written before the request, so the second case is refused for
    // where the file lies and not because it is absent.
    std::ofstream(engine.dir() + "/outside.yaml") << "mode: global\n";
    engine.Send("g3", "getConfig", c.path);
    reply = engine.ReadJson();
    EXPECT_EQ((*reply)["code"], -1) << c.path;
    // With position 0, rfind can match only at the very start, so this is a prefix test; the rest
    // of the text may vary.
    EXPECT_EQ((*reply)["data"].get<std::string>().rfind(c.text_start, 0), 0u) << (*reply)["data"];
  }
}

TEST_F(Configured, FileActionsStayInsideTheHomeWhatEverItsLinksSay) {
  const std::string out = engine.dir() + "/outside";
  std::filesystem::create_directories(out);
  std::ofstream(out + "/victim.yaml") << "secret: 1\n";
  std::ofstream(out + "/keep.txt") << "keep";
  std::filesystem::create_directory_symlink(out, home + "/link");
  std::filesystem::create_symlink(out + "/victim.yaml", home + "/s.yaml");
  // Reading this device never reaches an end, so following the link would keep a worker busy
  // without limit.
  std::filesystem::create_symlink("/dev/zero", home + "/zero.yaml");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The engine has to notice the file type without waiting.
  ASSERT_EQ(mkfifo((home + "/fifo.yaml").c_str(), 0600), 0);
  // The last path is built with an explicit length, because a plain literal would end at its NUL
  // byte and leave just "/x". The 29 bytes are 3 for "/x" and the NUL, 6 for "/../..", 8 for
  // "/outside" and 12 for "/victim.yaml".
  struct Case {
    std::string path, text_start;
  } cases[] = {
      {home + "/s.yaml", "open " + home + "/s.yaml: the path leads outside its allowed directory"},
      {home + "/link/victim.yaml", "open " + home + "/link/victim.yaml: the path leads outside"},
      {home + "/zero.yaml", "open " + home + "/zero.yaml: the path leads outside"},
      {home + "/fifo.yaml", "read " + home + "/fifo.yaml: not a regular file"},
      {"victim.yaml", "path is not absolute: victim.yaml"},
      {home + std::string("/x\0/../../outside/victim.yaml", 29), "path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    // Twice each, for both workers: none of them may be left blocked.
    for (const char* method : {"getConfig", "validateConfig"}) {
      // The method's name doubles as the request id. Each reply is read before the next request
      // goes out, so the next line cannot pick up the answer to another case.
      engine.Send(method, method, c.path);
      auto reply = engine.ReadJson();
      ASSERT_TRUE(reply) << c.path;
      // Both methods put the error text into data, so one prefix check serves both; the code is
      // compared for getConfig alone, whose failures carry -1.
      EXPECT_EQ((*reply)["data"].get<std::string>().rfind(c.text_start, 0), 0u) << (*reply)["data"];
      if (std::string(method) == "getConfig") {
        EXPECT_EQ((*reply)["code"], -1);
      }
    }
  }
  // A number instead of a path is answered while the argument is fetched, before any file is
  // touched, and still with getConfig's own code -1.
  engine.Send("typed", "getConfig", 5);
  auto typed = engine.ReadJson();
  ASSERT_TRUE(typed);
  EXPECT_EQ((*typed)["code"], -1);
  EXPECT_EQ((*typed)["data"], "invalid data for getConfig: expected a text");
  // The link lies inside the home but its target does not. The reply must be an error and, as the
  // next check shows, the file behind the link must still exist.
  EXPECT_NE(engine.Call("deleteFile", home + "/link/keep.txt"), "");
  EXPECT_TRUE(std::filesystem::exists(out + "/keep.txt"));
  EXPECT_EQ(engine.Call("deleteFile", "keep.txt"), "path is not absolute: keep.txt");
  // The set-up still answers: nothing is left waiting on a worker.
  EXPECT_EQ(engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})"),
            "stat " + home + "/config.json: no such file or directory");
}

// A client on `port` of 127.0.0.1, after the listener has opened; -1 when it
// never did.
int ConnectWhenListening(std::uint16_t port) {
  // The caller owns the descriptor that comes back and has to close it.
  int fd = -1;
  (void)zentra::testing::WaitUntil(
      [&] {
        // Every try takes a new socket, because the state of one whose connect failed is
        // unspecified and it may not be usable again.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
        ::close(fd);
        // Without this reset a timeout would return the number of a descriptor that is already
        // closed, instead of -1.
        fd = -1;
        return false;
      },
      zentra::testing::kWaitTimeout, std::chrono::milliseconds(100));
  return fd;
}

TEST_F(Configured, PortForwardsThatReachThemselvesDoNotLoop) {
  // A forward that dials its own address accepts its own connection and dials again, so a single
  // client could set off an endless chain. The second case does the same through two forwards.
  const auto a = zentra::testing::FreePort(), b = zentra::testing::FreePort();
  const std::string at_a = "127.0.0.1:" + std::to_string(a), at_b = "127.0.0.1:" + std::to_string(b);
  struct Case {
    const char* what;
    std::vector<std::string> tunnels;
  } cases[] = {
      {"to its own address", {"tcp," + at_a + "," + at_a}},
      {"two forwards to each other", {"tcp," + at_a + "," + at_b, "tcp," + at_b + "," + at_a}},
  };
  for (const auto& c : cases) {
    json config{{"tunnels", c.tunnels}};
    ASSERT_NE(StartConfigured(engine, config), 0) << c.what << engine.Stdout();
    // The first forward's address, on another port when another process
    // held the one picked.
    const std::string first = TunnelAddress(config["tunnels"][0]);
    const auto port = static_cast<std::uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));
    // A few clients, each closed by the forwards instead of going round.
    for (int i = 0; i < 5; ++i) {
      const int fd = ConnectWhenListening(port);
      ASSERT_GE(fd, 0) << c.what << ": the forward never listened on " << first;
      pollfd p{fd, POLLIN, 0};
      // The end of the stream and a reset both make the socket readable, so poll returns 1 as soon
      // as the forward drops the client, and 0 if nothing happens within 5 seconds.
      ASSERT_EQ(::poll(&p, 1, 5000), 1) << c.what;
      char ch;
      // 0 means an orderly close and -1 a reset; either is fine. A positive count would mean that
      // data came out of a forward with no real server behind it.
      EXPECT_LE(::recv(fd, &ch, 1, 0), 0) << c.what;
      ::close(fd);
    }
    // A connection that went round would pile up descriptors in the engine with each turn. The
    // count covers everything the process has open, so the limit is a loose bound, not an exact
    // figure.
    std::size_t fds = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(engine.pid()) + "/fd")) {
      (void)e;
      ++fds;
    }
    EXPECT_LT(fds, 200u) << c.what;
  }
}

TEST_F(Configured, SetupReportsAPortThatCannotOpen) {
  std::uint16_t taken = 0;
  // The port is chosen by the call and written back into `taken`. Holding it with a listening
  // socket makes the engine's own bind fail.
  const int holder = zentra::testing::BindLoopback(SOCK_STREAM, taken);
  ASSERT_EQ(::listen(holder, 1), 0);
  std::ofstream(home + "/config.json") << json{{"mixed-port", taken}}.dump();
  // Nothing is configured yet, so this merely marks the engine as running. Without it the set-up
  // would skip the listeners and answer "" although the port is taken.
  ASSERT_EQ(engine.Call("startListener"), true);
  const auto reply = engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})").get<std::string>();
  EXPECT_TRUE(reply.starts_with("Start Mixed(http+socks) server error: ")) << reply;
  EXPECT_NE(reply.find("address already in use"), std::string::npos) << reply;
  ::close(holder);
  // The same file is applied again with the port now free. The reply turns to "", and the
  // connection below shows that the listener really opened.
  EXPECT_EQ(engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})"), "");
  EXPECT_TRUE(zentra::testing::CanConnect(taken));
  // Listener entries are checked even for kinds that do not run yet.
  std::ofstream(home + "/config.json") << R"({"listeners":[{"name":"a","type":"mixed","port":-1}]})";
  // A parse error takes precedence over a listener's error in the reply. The index counts from 0,
  // so the only entry is "proxy 0".
  EXPECT_EQ(engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})"),
            "proxy 0: invalid port '-1': intRanges error");
  std::ofstream(home + "/config.json") << R"({"listeners":[{"name":"a","type":"sox","port":1}]})";
  EXPECT_EQ(engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})"),
            "proxy 0: unsupport proxy type: sox");
  // The index is the item's place in the list.
  std::ofstream(home + "/config.json")
      << R"({"listeners":[{"name":"a","type":"mixed","port":1},{"name":"b","type":"mixed","listen":"localhost","port":2}]})";
  EXPECT_EQ(engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})"),
            "proxy 1: listen localhost: ParseAddr(\"localhost\"): unable to parse IP");
}

TEST_F(Configured, ABrokenConfigurationLeavesTheOneInForce) {
  json config = json::object();
  // The return value is the mixed port actually in use, with 0 standing for a failed start.
  const auto port = static_cast<std::uint16_t>(StartConfigured(engine, config));
  ASSERT_NE(port, 0) << engine.Stdout();
  ASSERT_TRUE(zentra::testing::CanConnect(port));
  // The first text fails as JSON, the second only when its rule is parsed. The second also names
  // another mixed port, so applying it in part would close the port tested below.
  for (const char* broken : {"{not json", R"({"mixed-port": 1, "rule": ["NOPE,x,DIRECT"]})"}) {
    std::ofstream(home + "/config.json") << broken;
    EXPECT_NE(engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})"), "") << broken;
    EXPECT_TRUE(zentra::testing::CanConnect(port)) << broken;
  }
}

// A SOCKS5 greeting without authentication to 127.0.0.1:`port`, answered
// with version 5 and method 0.
bool AnswersSocks5(std::uint16_t port) {
  const int fd = ConnectWhenListening(port);
  if (fd < 0) return false;
  // Version 5, one method offered, and that method is 0, no authentication.
  const unsigned char hello[] = {5, 1, 0};
  unsigned char reply[2] = {};
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // could end the whole test program.
  bool ok = ::send(fd, hello, sizeof hello, MSG_NOSIGNAL) == 3;
  pollfd p{fd, POLLIN, 0};
  // MSG_WAITALL asks for both bytes in one call, as the two-byte answer could arrive split. The &&
  // chain stops at the first failed step, so the reply bytes are compared only after they were
  // received.
  ok = ok && ::poll(&p, 1, 5000) == 1 && ::recv(fd, reply, 2, MSG_WAITALL) == 2 && reply[0] == 5 && reply[1] == 0;
  ::close(fd);
  return ok;
}

// The test set-up moves a listener, a forward and the controller whose
// ports another process holds, by the lines the engine logs for them; the
// node of the same engine that reaches the listener follows it.
TEST_F(Configured, WhatAnotherProcessHoldsMovesToAnotherPort) {
  std::uint16_t listener = 0, forward = 0, controller = 0;
  std::vector<int> holders;
  // The sockets stay open and listening until StartConfigured has returned; if they were closed
  // earlier, the engine could bind the ports as first asked and nothing would move.
  for (auto* port : {&listener, &forward, &controller}) {
    holders.push_back(zentra::testing::BindLoopback(SOCK_STREAM, *port));
    ASSERT_EQ(::listen(holders.back(), 1), 0);
  }
  const std::string at_forward = "127.0.0.1:" + std::to_string(forward);
  // The node's port equals the listener's on purpose, to show that both change together. The
  // forward's target on port 9 is never expected to answer; only the forward's own address
  // matters.
  json config{{"listeners", {{{"name", "in"}, {"type", "socks"}, {"listen", "127.0.0.1"}, {"port", listener}}}},
              {"proxies", {{{"name", "node"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", listener}}}},
              {"tunnels", {"tcp," + at_forward + ",127.0.0.1:9"}},
              {"external-controller", "127.0.0.1:" + std::to_string(controller)},
              {"rule", {"MATCH,DIRECT"}}};
  ASSERT_NE(StartConfigured(engine, config), 0) << engine.Stdout();
  for (int fd : holders) ::close(fd);
  const int moved = config["listeners"][0]["port"];
  EXPECT_NE(moved, listener);
  EXPECT_EQ(config["proxies"][0]["port"], moved);
  EXPECT_TRUE(AnswersSocks5(static_cast<std::uint16_t>(moved)));
  const std::string now_forward = TunnelAddress(config["tunnels"][0]);
  EXPECT_NE(now_forward, at_forward);
  // Only the listening address may change; protocol and target stay as they were written.
  EXPECT_EQ(config["tunnels"][0], "tcp," + now_forward + ",127.0.0.1:9");
  const int fd = ConnectWhenListening(static_cast<std::uint16_t>(std::stoi(now_forward.substr(10))));
  EXPECT_GE(fd, 0) << "the moved forward does not listen";
  if (fd >= 0) ::close(fd);
  const std::string now_controller = config["external-controller"];
  EXPECT_NE(now_controller, "127.0.0.1:" + std::to_string(controller));
  EXPECT_EQ(zentra::testing::Curl("-s -o /dev/null -w '%{http_code}' --noproxy '*' http://" + now_controller + "/version")
                .output,
            "200");
}

// An update answers a listener's failure only when it names that listener
// (a named listener that is shut is opened again, so "" means its port is
// open); a failure it did not cause is logged, and an out-of-range port
// fails the decode as config.json does, changing nothing.
TEST_F(Configured, UpdateAnswersTheFailuresOfTheListenersItNames) {
  json config{{"bind-address", "127.0.0.1"},
              {"rule", {"MATCH,DIRECT"}},
              {"external-controller", "127.0.0.1:" + std::to_string(zentra::testing::FreeTcpUdpPort())}};
  const int first = StartConfigured(engine, config);
  ASSERT_NE(first, 0) << engine.Stdout();
  const std::string rest = config["external-controller"];
  auto configs = [&] {
    const auto r = zentra::testing::Curl("--noproxy '*' http://" + rest + "/configs");
    // With exceptions switched off, a body that is not JSON gives a discarded value, so the check
    // that uses it fails instead of the test throwing.
    return json::parse(r.output, nullptr, false);
  };
  ASSERT_EQ(configs()["mixed-port"], first) << configs();

  // Out of range: the key is named, and neither the port nor the mode moves.
  for (const char* data : {R"({"mixed-port":70000})", R"({"mixed-port":-1,"mode":"global"})"}) {
    // 70000 lies above the 65535 that a uint16 can hold and -1 below 0. Decoding finishes before
    // any setting is applied, so the valid mode next to the bad port in the second text is dropped
    // as well.
    const auto reply = engine.Call("updateConfig", data).get<std::string>();
    EXPECT_NE(reply.find("mixed-port"), std::string::npos) << data << ": " << reply;
    const auto c = configs();
    EXPECT_EQ(c["mixed-port"], first) << data << c;
    EXPECT_EQ(c["mode"], "rule") << data << c;
  }
  // A key the field table does not list is ignored, not refused, so "nonsense" gets the same "" as
  // a valid change.
  for (const char* data : {R"({"mode":"global"})", R"({"nonsense":1})"})
    EXPECT_EQ(engine.Call("updateConfig", data), "") << data;
  EXPECT_EQ(configs()["mode"], "global");

  // A port held by the test: its error on every update that names it, even
  // when the setting is already that port; only the log for the others.
  std::uint16_t taken = 0;
  const int holder = zentra::testing::BindLoopback(SOCK_STREAM, taken);
  ASSERT_EQ(::listen(holder, 1), 0);
  const auto to_taken = json{{"mixed-port", taken}}.dump();
  // The first attempt changes the setting, so the mixed listener counts as both changed and named.
  // On the second the setting already equals `taken` and nothing differs; the error is answered
  // only because the update names the port.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const auto reply = engine.Call("updateConfig", to_taken).get<std::string>();
    EXPECT_TRUE(reply.starts_with("Start Mixed(http+socks) server error: ")) << attempt << ": " << reply;
    EXPECT_NE(reply.find("address already in use"), std::string::npos) << attempt << ": " << reply;
  }
  // The controller reports the listeners that are open, not the stored setting, hence 0 although
  // the configuration holds `taken`.
  EXPECT_EQ(configs()["mixed-port"], 0) << "the port in force is shut";
  // Neither update names a listener, so the mixed port, which still cannot open, is tried again
  // and its failure left to the log.
  for (const char* data : {R"({"mode":"rule"})", R"({"sniffing":true})"})
    EXPECT_EQ(engine.Call("updateConfig", data), "") << data;
  ::close(holder);
  // The setting does not change here either; naming the port is enough to have the closed listener
  // opened again.
  EXPECT_EQ(engine.Call("updateConfig", to_taken), "");
  EXPECT_TRUE(AnswersSocks5(taken)) << "the freed port " << taken << " never answered a SOCKS5 greeting";
}

// What GET /configs reports after the app's light update: the switches it
// changed, and the ports and LAN access of the listeners, which the update
// re-creates only once they run.
TEST_F(Configured, TheControllerReportsWhatAnUpdateChanged) {
  json config{{"external-controller", "127.0.0.1:" + std::to_string(zentra::testing::FreeTcpUdpPort())},
              {"ipv6", true}, {"unified-delay", true}, {"tcp-concurrent", true},
              {"find-process-mode", "always"}};
  // Set up only: the listeners start further on.
  const int mixed = StartConfigured(engine, config, {.listen = false});
  ASSERT_NE(mixed, 0) << engine.Stdout();
  const std::string rest = config["external-controller"];
  auto configs = [&] {
    const auto r = zentra::testing::Curl("--noproxy '*' http://" + rest + "/configs");
    return json::parse(r.output, nullptr, false);
  };
  ASSERT_TRUE(configs().is_object()) << configs();
  EXPECT_EQ(configs()["mixed-port"], 0) << "nothing listens before startListener";

  const std::uint16_t moved = zentra::testing::FreePort();
  const json update = {{"mixed-port", moved},         {"allow-lan", true},
                       {"ipv6", false},               {"unified-delay", false},
                       {"tcp-concurrent", false},     {"find-process-mode", "off"},
                       {"tun", {{"enable", true}, {"stack", "system"}}}, {"external-controller", rest}};
  // While the engine is stopped the update stores the listener settings and returns before opening
  // anything. That is why enabling TUN has no effect on the machine at this point.
  ASSERT_EQ(engine.Call("updateConfig", update.dump()), "");
  json c = configs();
  for (const char* key : {"ipv6", "unified-delay", "tcp-concurrent"}) EXPECT_EQ(c[key], false) << key << c;
  EXPECT_EQ(c["find-process-mode"], "off");
  // TUN is reported from the executor's record, which an update patches even while stopped.
  EXPECT_EQ(c["tun"]["enable"], true) << c["tun"];
  EXPECT_EQ(c["tun"]["stack"], "System") << c["tun"];
  EXPECT_EQ(c["mixed-port"], 0) << "the listeners stay closed while stopped";
  // LAN access is passed on to the listener layer only when listeners are re-created, so the old
  // value still shows although the configuration already holds the new one.
  EXPECT_EQ(c["allow-lan"], false);
  // The engine runs in the test machine's own network: TUN must not open here
  // (tun_engine_test.cpp runs it in namespaces of its own).
  ASSERT_EQ(engine.Call("updateConfig", json{{"tun", {{"enable", false}}}}.dump()), "");

  ASSERT_EQ(engine.Call("startListener"), true);
  c = configs();
  // startListener carries no settings of its own; it opens what the earlier update stored.
  EXPECT_EQ(c["mixed-port"], moved) << c;
  EXPECT_EQ(c["allow-lan"], true);
  EXPECT_TRUE(zentra::testing::CanConnect(moved));
  // Now that the engine runs, one update both stores the settings and re-creates the listeners, so
  // the report changes without another call.
  ASSERT_EQ(engine.Call("updateConfig", json{{"allow-lan", false}, {"mixed-port", mixed}, {"ipv6", true}}.dump()), "");
  c = configs();
  EXPECT_EQ(c["mixed-port"], mixed);
  EXPECT_EQ(c["allow-lan"], false);
  EXPECT_EQ(c["ipv6"], true);
  EXPECT_EQ(c["unified-delay"], false) << "an update leaves what it does not name";
}

// An update that names the controller moves it with every other setting of
// the configuration in force: the CORS list and the private-network switch,
// the DoH path, the TLS and unix-socket endpoints and the secret are the same
// after it as before; an empty address closes HTTP alone.
TEST_F(Configured, AnUpdatedControllerKeepsEverySettingButItsAddress) {
  const std::string key = home + "/key.pem", cert = home + "/cert.pem";
  ASSERT_EQ(zentra::testing::RunShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                   "-subj /CN=controller.test -keyout " + key + " -out " + cert + " 2>&1")
                .status,
            0);
  const std::string unix_path = home + "/ctl.sock";
  json config{{"external-controller", "127.0.0.1:" + std::to_string(zentra::testing::FreeTcpUdpPort())},
              {"external-controller-tls", "127.0.0.1:" + std::to_string(zentra::testing::FreeTcpUdpPort())},
              {"external-controller-unix", unix_path},
              {"external-controller-cors",
               {{"allow-origins", {"http://good.example"}}, {"allow-private-network", false}}},
              {"external-doh-server", "/dns-query"},
              {"secret", "s3"},
              {"tls", {{"certificate", cert}, {"private-key", key}}}};
  ASSERT_NE(StartConfigured(engine, config, {.listen = false}), 0) << engine.Stdout();
  const std::string address = config["external-controller"], tls = config["external-controller-tls"];
  auto curl = [](const std::string& args) {
    // Each request is cut off after 3 seconds, so one that hangs cannot use up the 10-second waits
    // below. An inherited proxy setting is bypassed.
    return zentra::testing::Curl("-s --noproxy '*' -m 3 " + args).output;
  };
  auto status = [&](const std::string& args) { return curl("-o /dev/null -w '%{http_code}' " + args); };
  const std::string over_http = "-H 'Authorization: Bearer s3' http://" + address + "/version";
  // -k is needed because the certificate made above is self-signed.
  const std::string over_tls = "-k -H 'Authorization: Bearer s3' https://" + tls + "/version";
  // curl connects to the socket file; the host "x" merely completes the URL.
  const std::string over_unix = "--unix-socket " + unix_path + " -H 'Authorization: Bearer s3' http://x/version";
  auto preflight = [&](const std::string& origin) {
    // The response headers go to standard output and the body is thrown away, so the checks can
    // search the headers as text.
    return curl("-D - -o /dev/null -X OPTIONS -H 'Origin: " + origin +
                "' -H 'Access-Control-Request-Method: GET' -H 'Access-Control-Request-Private-Network: true' "
                "http://" + address + "/version");
  };
  // What the controller's settings show, the same before and after.
  auto check = [&](const std::string& when) {
    EXPECT_EQ(status(over_http), "200") << when;
    EXPECT_EQ(status("http://" + address + "/version"), "401") << when << ": the secret holds";
    const auto evil = preflight("http://evil.example");
    EXPECT_EQ(evil.find("Access-Control-Allow-Origin"), std::string::npos) << when << "\n" << evil;
    const auto good = preflight("http://good.example");
    EXPECT_NE(good.find("Access-Control-Allow-Origin: http://good.example"), std::string::npos) << when << "\n" << good;
    EXPECT_EQ(good.find("Access-Control-Allow-Private-Network"), std::string::npos) << when << "\n" << good;
    // Mounted, the DoH path answers (the configuration has no DNS section);
    // unmounted it would be the router's 404.
    EXPECT_EQ(status("http://" + address + "/dns-query"), "500") << when;
    EXPECT_EQ(status(over_tls), "200") << when;
    EXPECT_EQ(status(over_unix), "200") << when;
  };
  // Each endpoint is polled until it answers, so the first check does not race their start.
  for (const auto* args : {&over_http, &over_tls, &over_unix})
    ASSERT_TRUE(WaitUntil([&] { return status(*args) == "200"; }, 10s, 20ms)) << "answering: " << *args;
  check("before the update");

  // The update re-creates the endpoints: the TLS and unix ones start again.
  auto starts = [&](const std::string& line) {
    const std::string log = engine.Stdout();
    int n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  const std::string tls_line = "RESTful API tls listening at: ", unix_line = "RESTful API unix listening at: ";
  // The log keeps the lines of the first start, so finding such a line proves nothing by itself;
  // only a count higher than this one shows a restart.
  const int tls_starts = starts(tls_line), unix_starts = starts(unix_line);
  // The address is the one already in use. Naming it is enough to re-create the server, and the
  // unchanged address lets the HTTP endpoint keep its socket.
  ASSERT_EQ(engine.Call("updateConfig", json{{"external-controller", address}}.dump()), "");
  // Waiting for the log lines comes before asking for a 200, which the old endpoints could still
  // have given.
  EXPECT_TRUE(WaitUntil([&] { return starts(tls_line) > tls_starts && starts(unix_line) > unix_starts; }, 10s, 20ms))
      << "the TLS and unix endpoints starting again\n" << engine.Stdout();
  for (const auto* args : {&over_tls, &over_unix})
    EXPECT_TRUE(WaitUntil([&] { return status(*args) == "200"; }, 10s, 20ms)) << "answering again: " << *args;
  check("after the update");

  ASSERT_EQ(engine.Call("updateConfig", json{{"external-controller", ""}}.dump()), "");
  // curl prints 000 as the status when it got no HTTP response at all, here because the port is
  // closed.
  EXPECT_TRUE(WaitUntil([&] { return status(over_http) == "000"; }, 10s, 20ms)) << "closing HTTP";
  EXPECT_TRUE(WaitUntil([&] { return status(over_tls) == "200" && status(over_unix) == "200"; }, 10s, 20ms))
      << "TLS and unix answering without HTTP";
}

TEST_F(Configured, ValidateConfigReportsReadAndYamlErrors) {
  std::ofstream(home + "/ok.yaml") << "mode: rule\n";
  std::ofstream(home + "/empty.yaml");
  std::ofstream(home + "/bad.yaml") << "mode: [\n";
  EXPECT_EQ(engine.Call("validateConfig", home + "/ok.yaml"), "");
  // An empty file is accepted here too, in line with getConfig, which reads it as the defaults.
  EXPECT_EQ(engine.Call("validateConfig", home + "/empty.yaml"), "");
  EXPECT_NE(engine.Call("validateConfig", home + "/bad.yaml"), "");
  EXPECT_EQ(engine.Call("validateConfig", home + "/missing.yaml"),
            "stat " + home + "/missing.yaml: no such file or directory");
  std::ofstream(engine.dir() + "/outside.yaml") << "mode: rule\n";
  // The content is valid YAML, so only the file's location can cause the error.
  EXPECT_NE(engine.Call("validateConfig", engine.dir() + "/outside.yaml"), "");
}

TEST_F(Configured, SetupAndUpdateBeforeAnyConfiguration) {
  // With no configuration in force the update is accepted and dropped; the mode is not kept for a
  // later set-up.
  EXPECT_EQ(engine.Call("updateConfig", R"({"mode":"global"})"), "");
  // The built-in defaults are applied in place of the missing file, yet the reply still carries
  // the read error.
  EXPECT_EQ(engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})"),
            "stat " + home + "/config.json: no such file or directory");
  // Parameters that cannot be decoded do not stop the set-up: it runs with default ones, and the
  // reply is the decode error.
  EXPECT_NE(engine.Call("setupConfig", "not json"), "");
  EXPECT_EQ(engine.Call("startListener"), true);
  // Starting twice is allowed; the second call re-creates the listeners and answers true again.
  EXPECT_EQ(engine.Call("startListener"), true);
  EXPECT_EQ(engine.Call("stopListener"), true);
}

TEST_F(Configured, SetupWithConfigListsTheBuiltins) {
  std::ofstream(home + "/config.json") << R"({"mode":"global","proxies":[]})";
  EXPECT_EQ(engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})"), "");
  auto proxies = engine.Call("getProxies");
  ASSERT_TRUE(proxies.is_object()) << proxies;
  std::set<std::string> names;
  for (auto& [name, record] : proxies.items()) {
    names.insert(name);
    EXPECT_EQ(record["name"], name);
    EXPECT_EQ(record["alive"], true);
    EXPECT_EQ(record["history"], json::array());
    EXPECT_TRUE(record.contains("type") && record.contains("udp") && record.contains("routing-mark")) << record;
  }
  // Comparing whole sets catches an extra entry as well as a missing one.
  EXPECT_EQ(names, (std::set<std::string>{"COMPATIBLE", "DIRECT", "GLOBAL", "PASS", "REJECT", "REJECT-DROP"}));
  EXPECT_EQ(proxies["REJECT-DROP"]["type"], "RejectDrop");
  EXPECT_EQ(proxies["GLOBAL"]["type"], "Selector");
  EXPECT_EQ(engine.Call("changeProxy", R"({"group-name":"DIRECT","proxy-name":"a"})"), "Group is not selectable");
  EXPECT_EQ(engine.Call("getExternalProviders"), "[]");
  EXPECT_EQ(engine.Call("getExternalProvider", "x"), "");
  EXPECT_EQ(engine.Call("updateExternalProvider", "x"), "external provider is not exist");
  EXPECT_EQ(engine.Call("sideLoadExternalProvider", R"({"providerName":"x","data":"a"})"),
            "external provider is not exist");
}

// A group's choice stored in the cache file by an earlier run comes back when
// a configuration is applied, unless the profile says not to.
TEST_F(Configured, StoredChoiceSurvivesARestart) {
  {
    // The writer here obeys this test program's own switch, which an engine
    // test run in this process may have left off.
    zentra::component::profile::cachefile::SetStoreSelected(true);
    // The choice is written and the file closed before the set-up that should pick it up.
    auto earlier = zentra::component::profile::cachefile::CacheFile::Open(home + "/cache.db");
    earlier->SetSelected("GLOBAL", "REJECT");
    ASSERT_TRUE(earlier->Close());
  }
  std::ofstream(home + "/config.json") << R"({"mode":"global","proxies":[],"profile":{"store-selected":false}})";
  ASSERT_EQ(engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})"), "");
  // The selected-map is empty, so the set-up forces no choice and the value depends on the cache
  // file alone. With storing switched off the group stays at DIRECT.
  EXPECT_EQ(engine.Call("getProxies")["GLOBAL"]["now"], "DIRECT");
  std::ofstream(home + "/config.json") << R"({"mode":"global","proxies":[]})";
  ASSERT_EQ(engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})"), "");
  // REJECT comes back, so the set-up with storing switched off did not erase the stored choice.
  EXPECT_EQ(engine.Call("getProxies")["GLOBAL"]["now"], "REJECT");
}

TEST_F(Configured, UpdateDecodesEveryKeyOrFailsWhole) {
  struct Case {
    std::string data, want;
  };
  // No set-up has run, so a valid update changes nothing and "" shows only that every key was
  // decoded. A port given as a string is refused, not converted.
  for (const auto& c : {Case{R"({"mode":"global","log-level":"debug","tun":{"stack":"mixed"}})", ""},
                        Case{R"({"mode":"sideways"})", "invalid mode"},
                        Case{R"({"find-process-mode":"never"})", "invalid find process mode"},
                        Case{R"({"mixed-port":"7890"})",
                             "json: cannot unmarshal string into Go struct field UpdateParams.mixed-port of type uint16"},
                        Case{R"({"tun":{"route-address":["not a prefix"]}})", "<error>"}}) {
    auto reply = engine.Call("updateConfig", c.data);
    // "<error>" marks a case where some error is required but its wording is left open.
    if (c.want == "<error>") {
      EXPECT_NE(reply, "") << c.data;
    } else {
      EXPECT_EQ(reply, c.want) << c.data;
    }
  }
}

TEST_F(Configured, ProxyMethodsAnswerWhatIsMissing) {
  EXPECT_EQ(engine.Call("getProxies"), json::object());
  EXPECT_EQ(engine.Call("changeProxy", R"({"group-name":"G","proxy-name":"a"})"), "Not found group");
  // A proxy that does not exist is answered with the value -1, not an error; the reply is JSON
  // text in a string, so it is compared character by character.
  EXPECT_EQ(engine.Call("asyncTestDelay", R"({"proxy-name":"x","test-url":"","timeout":5000})"),
            R"({"url":"","name":"x","value":-1})");
  EXPECT_EQ(engine.Call("asyncTestDelay", "not json"), "");
  EXPECT_EQ(engine.Call("closeConnections"), true);
  EXPECT_EQ(engine.Call("closeConnection", "nope"), false);
  EXPECT_EQ(engine.Call("resetConnections"), true);
  EXPECT_EQ(engine.Call("getCountryCode", "1.2.3.4"), "");
  EXPECT_EQ(engine.Call("updateGeoData", R"({"geo-type":"mmdb","geo-name":"x.mmdb"})"), "unknown geo-type: mmdb");
  EXPECT_NE(engine.Call("updateGeoData", R"({"geo-type":"MMDB","geo-name":"/etc/x.mmdb"})"), "");
  EXPECT_NE(engine.Call("updateGeoData", "[1]"), "");
}

TEST_F(Configured, SixtyDelayTestsAreAllAnswered) {
  // All the requests go out before the first reply is read, so many tests are pending at once.
  for (int i = 0; i < 60; ++i) {
    engine.Send("d" + std::to_string(i), "asyncTestDelay",
                json{{"proxy-name", "p" + std::to_string(i)}, {"test-url", ""}, {"timeout", 100}}.dump());
  }
  // Replies may come in any order and are matched by id. A repeated id would not enlarge the set,
  // so the loop ends only after 60 different requests have been answered.
  std::set<std::string> ids;
  while (ids.size() < 60) {
    auto reply = engine.ReadJson();
    ASSERT_TRUE(reply);
    ids.insert((*reply)["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 60u);
}

TEST_F(Configured, ShutdownAnswersTrueAndLogs) {
  EXPECT_EQ(engine.Call("shutdown"), true);
  // The process still answers after the shutdown; only its initialised state is gone.
  EXPECT_EQ(engine.Call("getIsInit"), false);
  EXPECT_NE(engine.Stdout().find("msg=\"Halvex shutting down\""), std::string::npos) << engine.Stdout();
}

}  // namespace
}  // namespace core::testing
