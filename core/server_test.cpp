// The engine process end to end, with this test in the app's place.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <fstream>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>

#include <thread>

#include "core/engine_process_test.h"
#include "core/server.h"
#include "testing/wait_until.h"

namespace core::testing {
namespace {

using nlohmann::json;

TEST(EngineEntry, NoArgumentPrintsArgumentsError) {
  EngineProcess engine(std::vector<std::string>{});
  auto exit = engine.Wait();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(engine.Stdout(), "Arguments error\n");
}

TEST(EngineEntry, FailedDialWritesErrorAndFails) {
  struct Case {
    std::string arg, stderr_start;
  };
  for (const auto& c : {Case{"/nonexistent/app.sock", "dial unix /nonexistent/app.sock: connect: "},
                        Case{"1", "dial tcp 127.0.0.1:1: connect: connection refused"},
                        Case{"12ab", "dial unix 12ab: connect: "}}) {
    EngineProcess engine(std::vector<std::string>{c.arg});
    auto exit = engine.Wait();
    EXPECT_TRUE(exit.exited && exit.status != 0) << c.arg;
    EXPECT_EQ(engine.Stderr().rfind(c.stderr_start, 0), 0u) << engine.Stderr();
  }
}

TEST(EngineEntry, DigitsDialTcpOnLoopback) {
  int port = 0;
  int listener = BindLoopback(port, 1);
  EngineProcess engine(std::vector<std::string>{std::to_string(port)});
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  int fd = accept(listener, nullptr, nullptr);
  const std::string line = R"({"id":"a","method":"getIsInit","data":null})" "\n";
  ASSERT_EQ(send(fd, line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
  char buf[256] = {};
  pollfd q{fd, POLLIN, 0};
  ASSERT_EQ(poll(&q, 1, 10000), 1);
  ASSERT_GT(recv(fd, buf, sizeof buf - 1, 0), 0);
  EXPECT_STREQ(buf, "{\"id\":\"a\",\"method\":\"getIsInit\",\"data\":false,\"code\":0}\n");
  close(fd);
  EXPECT_EQ(engine.Wait().status, 0);
  close(listener);
}

TEST(EngineSession, RepliesByteForByteAndIgnoresWhatItDoesNotKnow) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  engine.SendRaw("null\n");
  engine.SendRaw(R"({"id":"x","method":"getRunTime","data":null})" "\n");
  engine.SendRaw(R"({"id":"a","method":"getIsInit","data":null,"extra":1})" "\n");
  EXPECT_EQ(engine.ReadLine(), R"({"id":"a","method":"getIsInit","data":false,"code":0})");
  EXPECT_EQ(engine.Call("getTraffic", true), "{\"down\":0,\"up\":0}");
  EXPECT_EQ(engine.Call("getTotalTraffic", false), "{\"down\":0,\"up\":0}");
  EXPECT_EQ(engine.Call("resetTraffic"), true);
  EXPECT_TRUE(engine.Call("getMemory").get<std::string>().find_first_not_of("0123456789") == std::string::npos);
  // Nothing else came: the unknown method and null got no reply.
  EXPECT_EQ(engine.ReadLine(std::chrono::milliseconds(200)), std::nullopt);
}

TEST(EngineSession, LinesThatDoNotDecodeEndTheSession) {
  for (std::string bad : {std::string("\n"), std::string("{not json\n"), std::string("[1,2]\n"),
                          std::string(R"({"id":5,"method":"getIsInit"})" "\n"),
                          R"({"id":"d","method":"getIsInit","data":)" + std::string(200000, '[') +
                              std::string(200000, ']') + "}\n"}) {
    EngineProcess engine;
    ASSERT_TRUE(engine.Connected());
    engine.SendRaw(bad);
    auto exit = engine.Wait();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0) << bad.substr(0, 60);
  }
}

TEST(EngineSession, OverlongLineEndsTheSession) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  std::string chunk(1 << 20, ' ');
  for (int i = 0; i < 65; ++i) engine.SendRaw(chunk);
  auto exit = engine.Wait(std::chrono::seconds(30));
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
}

TEST(EngineSession, CrashRepliesThenDies) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  engine.Send("c", "crash", nullptr);
  EXPECT_EQ(engine.ReadLine(), R"({"id":"c","method":"crash","data":true,"code":0})");
  auto exit = engine.Wait();
  EXPECT_TRUE(!exit.exited || exit.status != 0);
  EXPECT_NE(engine.Stderr().find("handle invoke crash"), std::string::npos);
}

TEST(EngineSession, InitKorvoKeepsTheFirstHomeDirectory) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  EXPECT_EQ(engine.Call("initKorvo", "not json"), false);
  EXPECT_EQ(engine.Call("initKorvo", R"({"home-dir":"","version":14})"), false);
  EXPECT_EQ(engine.Call("initKorvo", R"({"home-dir":"relative/dir","version":14})"), false);
  EXPECT_EQ(engine.Call("getIsInit"), false);

  const std::string first = engine.dir() + "/home1", second = engine.dir() + "/home2";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  EXPECT_EQ(engine.Call("initKorvo", json{{"home-dir", first}, {"version", 14}}.dump()), true);
  EXPECT_EQ(engine.Call("initKorvo", json{{"home-dir", second}, {"version", 14}}.dump()), true);
  EXPECT_EQ(engine.Call("getIsInit"), true);

  // deleteFile works inside the first home and nowhere else.
  std::ofstream(first + "/a.txt") << "x";
  std::ofstream(second + "/b.txt") << "x";
  EXPECT_EQ(engine.Call("deleteFile", first + "/a.txt"), "");
  EXPECT_FALSE(std::filesystem::exists(first + "/a.txt"));
  auto refused = engine.Call("deleteFile", second + "/b.txt").get<std::string>();
  EXPECT_EQ(refused.rfind("path is not subpath of home directory or SAFE_PATHS: ", 0), 0u) << refused;
  EXPECT_TRUE(std::filesystem::exists(second + "/b.txt"));
  EXPECT_NE(engine.Call("deleteFile", first).get<std::string>(), "");  // never the home itself
  EXPECT_TRUE(std::filesystem::exists(first));
  EXPECT_EQ(engine.Call("deleteFile", first + "/missing"), "");
}

TEST(EngineSession, DeleteFileRemovesLinksNotTheirTargets) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home + "/tree/sub");
  std::ofstream(home + "/tree/sub/f") << "x";
  std::ofstream(engine.dir() + "/outside") << "keep";
  std::filesystem::create_symlink(engine.dir() + "/outside", home + "/link");
  ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()), true);
  EXPECT_EQ(engine.Call("deleteFile", home + "/link"), "");
  EXPECT_FALSE(std::filesystem::is_symlink(home + "/link"));
  EXPECT_TRUE(std::filesystem::exists(engine.dir() + "/outside"));
  EXPECT_EQ(engine.Call("deleteFile", home + "/tree"), "");
  EXPECT_FALSE(std::filesystem::exists(home + "/tree"));
  EXPECT_NE(engine.Call("deleteFile", home + "/../outside"), "");
}

TEST(EngineSession, LogForwardingAfterStartLog) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  EXPECT_EQ(engine.Call("startLog"), true);
  EXPECT_EQ(engine.Call("startLog"), true);  // replaces, never doubles
  engine.Send("g", "forceGc", nullptr);
  int pushes = 0;
  bool replied = false;
  while (auto line = engine.ReadLine()) {
    auto j = json::parse(*line);
    if (j["method"] == "message") {
      EXPECT_EQ(*line,
                R"({"id":"","method":"message","data":{"type":"log","data":{"LogLevel":"info","Payload":"[APP] request force GC"}},"code":0})");
      ++pushes;
    } else {
      EXPECT_EQ(j["id"], "g");
      replied = true;
    }
    if (replied && pushes == 1) break;
  }
  EXPECT_EQ(engine.ReadLine(std::chrono::milliseconds(200)), std::nullopt);  // pushed once
  EXPECT_EQ(engine.Call("stopLog"), true);
  EXPECT_EQ(engine.Call("forceGc"), true);
  EXPECT_EQ(engine.ReadLine(std::chrono::milliseconds(200)), std::nullopt);
  const auto out = engine.Stdout();
  EXPECT_NE(out.find(" level=info msg=\"[APP] request force GC\"\n"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("time=\"", 0), 0u) << out;
}

TEST(EngineSession, SlowActionDoesNotHoldUpLaterOnes) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  for (int d = 0; d < 40; ++d) {
    std::filesystem::create_directories(home + "/big/" + std::to_string(d));
    for (int f = 0; f < 500; ++f) std::ofstream(home + "/big/" + std::to_string(d) + "/" + std::to_string(f));
  }
  ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()), true);
  engine.Send("slow", "deleteFile", home + "/big");
  engine.Send("fast", "getIsInit", nullptr);
  auto first = engine.ReadJson();
  auto second = engine.ReadJson();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["id"], "fast");
  EXPECT_EQ((*second)["id"], "slow");
}

TEST(EngineSession, ConcurrentRepliesAndPushesNeverInterleave) {
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  ASSERT_EQ(engine.Call("startLog"), true);
  // Refused deletions echo their path: replies far longer than a socket buffer.
  const std::string long_path = "/" + std::string(600000, 'p');
  constexpr int kActions = 60;
  for (int i = 0; i < kActions; ++i) {
    engine.Send(std::to_string(i), i % 3 == 0 ? "deleteFile" : "forceGc", i % 3 == 0 ? json(long_path) : json());
  }
  int replies = 0, pushes = 0;
  while (replies < kActions) {
    auto line = engine.ReadLine(std::chrono::seconds(30));
    ASSERT_TRUE(line.has_value());
    auto j = json::parse(*line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line->substr(0, 200);
    (j["method"] == "message" ? pushes : replies)++;
  }
  EXPECT_GT(pushes, 0);
}

// A message line whose data is written into it is the message's own line,
// byte for byte, whatever the data holds.
TEST(AppLink, MessageLineWithWrittenDataIsTheMessage) {
  using zentra::common::format::JsonWriter;
  const std::function<void(JsonWriter&)> records[] = {
      [](JsonWriter& w) { w.BeginObject().Field("id", "a\"b\\c\n\x01").Key("n").Int(-7).EndObject(); },
      [](JsonWriter& w) { w.BeginObject().PlainKey("chains").BeginArray().String("DIRECT").EndArray().EndObject(); },
      [](JsonWriter& w) { w.BeginArray().Null().Uint(18446744073709551615ULL).EndArray(); },
      [](JsonWriter& w) { w.String("\xc3\xa9t\xc3\xa9"); },
  };
  for (const auto& write : records) {
    JsonWriter alone;
    write(alone);
    const auto line = MessageLine(kMessageRequest, write);
    EXPECT_EQ(line, MessageLine(kMessageRequest, alone.Text()));
    EXPECT_EQ(line, Message(kMessageRequest, nlohmann::ordered_json::parse(alone.Text())).Line());
  }
}

// An app that stops reading while a large url-test group is checked every
// second: the "delay" records it would be sent are held within the record
// bound, the oldest dropped first and their count logged once it reads
// again, and every reply to an action sent meanwhile still arrives. Each
// member's check is one connection to a listener of the test that ends it
// at once (a failed check, pushed with -1), so the listener counts what the
// engine has to say.
TEST(EngineSession, AStalledAppMissesOldDelayRecordsButEveryReply) {
  int port = 0;
  const int listener = BindLoopback(port, 4096);
  std::atomic<long> checks{0};
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop.load()) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ::close(fd);
      checks++;
    }
  });
  // Long names make long records: a few rounds of checks are many MiB.
  constexpr int kMembers = 8000;
  const std::string pad(400, 'm');
  json proxies = json::array(), names = json::array();
  for (int i = 0; i < kMembers; ++i) {
    const std::string name = "member-" + std::to_string(i) + "-" + pad;
    proxies.push_back(json{{"name", name}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", port}});
    names.push_back(name);
  }
  int closed = 0;
  ::close(BindLoopback(closed));
  const json config{{"mode", "rule"},
                    {"log-level", "warning"},
                    {"proxies", proxies},
                    {"proxy-groups",
                     {{{"name", "U"},
                       {"type", "url-test"},
                       {"proxies", names},
                       {"url", "http://127.0.0.1:" + std::to_string(closed) + "/"},
                       {"interval", 1},
                       {"lazy", false}}}},
                    {"rule", {"MATCH,U"}}};
  EngineProcess engine;
  ASSERT_TRUE(engine.Connected());
  const std::string home = engine.dir() + "/home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(engine.Call("initKorvo", json{{"home-dir", home}, {"version", 14}}.dump()), true);
  std::ofstream(home + "/config.json") << config.dump();
  ASSERT_EQ(engine.Call("setupConfig", R"({"test-url":"","selected-map":{}})"), "");

  // The app reads nothing from here on, and sends an action each round.
  const long from = checks.load();
  constexpr long kRounds = 6;
  std::vector<std::string> ids;
  long asked_at = from;
  const bool produced = zentra::testing::WaitUntil(
      [&] {
        (void)engine.Stdout();  // the engine's standard output must not fill up
        const long now = checks.load();
        if (now - asked_at >= kMembers) {
          ids.push_back("stalled-" + std::to_string(ids.size()));
          engine.Send(ids.back(), "getTraffic", false);
          asked_at = now;
        }
        return now - from >= kRounds * kMembers;
      },
      std::chrono::seconds(180), std::chrono::milliseconds(20));
  ASSERT_TRUE(produced) << "the group was checked " << checks.load() - from << " times, not "
                        << kRounds * kMembers;
  ids.push_back("last");
  engine.Send("last", "getTraffic", false);

  // The app reads again: every reply, and what was held, which the bound
  // keeps to a few MiB (a round of records alone is more than 3 MiB).
  std::size_t read = 0;
  std::vector<std::string> replies;
  while (replies.size() < ids.size()) {
    auto line = engine.ReadLine(std::chrono::seconds(60));
    ASSERT_TRUE(line) << "replies missing after " << replies.size() << " of " << ids.size();
    read += line->size() + 1;
    auto j = json::parse(*line, nullptr, false);
    if (j.value("method", "") != "message") replies.push_back(j.value("id", ""));
  }
  EXPECT_EQ(replies, ids);
  EXPECT_LT(read, std::size_t{16} << 20) << "bytes held for the app";
  EXPECT_TRUE(zentra::testing::WaitUntil(
      [&] { return engine.Stdout().find("records dropped while the app was not reading") != std::string::npos; },
      zentra::testing::kWaitTimeout, std::chrono::milliseconds(20)))
      << "no count of the records dropped";
  std::printf("[ figures  ] %ld checks while stalled; %zu bytes read after\n", checks.load() - from, read);
  stop = true;
  acceptor.join();
  ::close(listener);
}

// An engine's link dialled to a socket the test holds as the app.
class AppLinkSession : public ::testing::Test {
 protected:
  AppLinkSession()
      : path(::testing::TempDir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
             std::to_string(::getpid()) + ".sock"),
        acceptor(io, Fresh(path)),
        link(io),
        app(io) {}
  void SetUp() override {
    ASSERT_TRUE(link.Dial(path));
    acceptor.accept(app);
  }
  ~AppLinkSession() override { ::unlink(path.c_str()); }
  // The socket's path, with whatever an earlier run left there removed.
  static asio::local::stream_protocol::endpoint Fresh(const std::string& path) {
    ::unlink(path.c_str());
    return asio::local::stream_protocol::endpoint(path);
  }
  asio::io_context io;
  std::string path;
  asio::local::stream_protocol::acceptor acceptor;
  AppLink link;
  asio::local::stream_protocol::socket app;
};

// Batched lines go out with the next write, so they keep their place among
// lines sent at once; alone, they go out after the batch delay.
TEST_F(AppLinkSession, BatchedLinesKeepTheirOrderAmongOthers) {
  link.SendBatched(MessageLine(kMessageRequest, R"({"n":1})"));
  link.SendBatched(MessageLine(kMessageRequest, R"({"n":2})"));
  link.Send(Message(kMessageLoaded, "p"));
  link.SendBatched(MessageLine(kMessageRequest, R"({"n":3})"));
  io.run();  // until the last batch is written
  std::string got(4096, '\0');
  boost::system::error_code ec;
  got.resize(app.read_some(asio::buffer(got), ec));
  EXPECT_EQ(got, Message(kMessageRequest, nlohmann::ordered_json{{"n", 1}}).Line() + Message(kMessageRequest, nlohmann::ordered_json{{"n", 2}}).Line() +
                     Message(kMessageLoaded, "p").Line() + Message(kMessageRequest, nlohmann::ordered_json{{"n", 3}}).Line());
}

// An app that stops reading misses the oldest records, never a reply: what
// waits for it stays within a few MiB, and the newest records still arrive
// once it reads again.
TEST_F(AppLinkSession, AStalledAppMissesOldRecordsButEveryReply) {
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // About 40 MiB of records, with a reply after every 4,000 of them.
  constexpr int kRecords = 40000, kEvery = 4000;
  const std::string pad(1000, 'p');
  for (int i = 0; i < kRecords; ++i) {
    link.SendBatched(MessageLine(kMessageRequest, fmt::format(R"({{"n":{},"pad":"{}"}})", i, pad)));
    if (i % kEvery == kEvery - 1) link.Send(ActionResult{"reply-" + std::to_string(i / kEvery), "forceGc", true});
  }
  EXPECT_GT(link.DroppedRecords(), 0u);
  // The app reads again, until the newest record.
  std::string buffer;
  std::vector<std::string> replies;
  int records = 0, last = -1;
  std::size_t read = 0;
  while (last != kRecords - 1 || replies.size() < kRecords / kEvery) {
    boost::system::error_code ec;
    const std::size_t n = asio::read_until(app, asio::dynamic_buffer(buffer), '\n', ec);
    ASSERT_FALSE(ec) << ec.message();
    read += n;
    auto j = json::parse(buffer.substr(0, n));
    buffer.erase(0, n);
    if (j["method"] == "message") {
      const int at = j["data"]["data"]["n"];
      EXPECT_GT(at, last) << "records keep their order";
      last = at;
      ++records;
    } else {
      replies.push_back(j["id"]);
    }
  }
  work.reset();
  runner.join();
  std::vector<std::string> want;
  for (int k = 0; k < kRecords / kEvery; ++k) want.push_back("reply-" + std::to_string(k));
  EXPECT_EQ(replies, want);
  EXPECT_EQ(static_cast<std::uint64_t>(kRecords - records), link.DroppedRecords());
  EXPECT_LT(read, std::size_t{16} << 20);
}

// A reply longer than the app reads is answered with an error text in its
// place, never dropped; replies around it go as they are.
TEST_F(AppLinkSession, AReplyTooLongForTheAppIsAnsweredWithAnError) {
  const ActionResult long_reply{"long", "getProxies", std::string(kMaxReplyLine, 'x')};
  const std::size_t size = long_reply.Line().size();
  link.Send(ActionResult{"before", "getIsInit", true});
  link.Send(long_reply);
  link.Send(ActionResult{"after", "getIsInit", true});
  io.run();
  std::string buffer;
  std::vector<json> got;
  while (got.size() < 3) {
    boost::system::error_code ec;
    const std::size_t n = asio::read_until(app, asio::dynamic_buffer(buffer), '\n', ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_LT(n, std::size_t{4096});
    got.push_back(json::parse(buffer.substr(0, n)));
    buffer.erase(0, n);
  }
  EXPECT_EQ(got[0]["id"], "before");
  EXPECT_EQ(got[1]["id"], "long");
  EXPECT_EQ(got[1]["method"], "getProxies");
  EXPECT_EQ(got[1]["code"], 0);
  EXPECT_EQ(got[1]["data"], fmt::format("getProxies: the reply cannot be sent: it is {} bytes, over the 64 MiB a "
                                        "line to the app may hold",
                                        size));
  EXPECT_EQ(got[2]["id"], "after");
}

// A reply's text data is quoted as the JSON library quotes it, whether it
// takes the short way (printable ASCII) or not.
TEST(ActionReply, TextDataQuotedAsTheLibraryDoes) {
  for (const std::string& text : {std::string(""), std::string("plain"), std::string(R"({"a":"b\\c","d":[1,2]})"),
                                 std::string("\"\\\\\""), std::string("tab\there"), std::string("line\n"),
                                 std::string("\x7f"), std::string("caf\xc3\xa9"), std::string("bad\xff\xfe"),
                                 std::string(1 << 16, '"')}) {
    const ActionResult reply{"id", "m", nlohmann::ordered_json(text)};
    EXPECT_EQ(reply.data, nlohmann::ordered_json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace core::testing
