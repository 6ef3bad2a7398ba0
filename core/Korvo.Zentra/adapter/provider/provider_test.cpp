/*
 * Runs the providers from configuration text through loading, updating and JSON output, with a
 * local subscription server and a temporary home directory. Parse builds a provider the way the
 * program does, Await drives its coroutines on the I/O pool from the test thread, and Names
 * reduces the list to a string that is easy to compare. The home directory and the path settings
 * are shared by the fixture's tests, so files written by one remain visible to the others. The
 * last test checks the parsing of the subscription header alone.
 */
#include "adapter/provider/provider.h"

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "adapter/outbound/register.h"
#include "common/coro/io_pool.h"
#include "common/utils/hash.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/subscription_server.h"

namespace zentra::adapter::provider {
namespace {

using constant::provider::ProxyProviderPtr;

template <class T>
T Await(Task<T> task) {
  auto f = asio::co_spawn(common::coro::IoPool::Get().Next(), std::move(task), boost::asio::use_future);
  // The limit turns a coroutine that never finishes into a visible failure instead of a hung run.
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    // ADD_FAILURE does not leave the function, and there is no value of type T to return, so the
    // process ends here.
    std::abort();
  }
  return f.get();
}

class ProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    outbound::RegisterProxyTypes();
    // Static, so the directory lives until the process ends and not only until this function
    // returns.
    static zentra::testing::TempDir home;
    constant::GetPath().SetHomeDir(home.path);
    home_ = home.path;
    // The unchanged-content step of the first test depends on ETags: without them the server could
    // not answer with a 304.
    component::resource::SetETag(true);
  }
  static Result<ProxyProviderPtr> Parse(const std::string& name, const std::string& yaml) {
    auto m = common::value::ParseYAML(yaml);
    // A failed expectation does not stop the helper, so the YAML passed in has to be a mapping for
    // the next line to be valid.
    EXPECT_TRUE(m && m->Get<common::value::Map>()) << yaml;
    return ParseProxyProvider(name, *m->Get<common::value::Map>());
  }
  static std::string Names(const ProxyProviderPtr& p) {
    std::string out;
    for (const auto& proxy : p->Proxies()) out += (out.empty() ? "" : ",") + proxy->Name();
    return out;
  }
  static inline std::string home_;
};

TEST_F(ProviderTest, HttpProviderKeepsListAndFiguresAcrossRestart) {
  zentra::testing::SubscriptionServer server(
      "proxies:\n- {name: A, type: socks5, server: 127.0.0.1, port: 1080}\n"
      "- {name: B, type: http, server: 127.0.0.1, port: 8080}\n",
      "upload=100; download=200; total=1000; expire=1700000000");
  ASSERT_TRUE(server.Ready()) << "python3 subscription server did not start";
  // The query carries a recognisable word so that the end of the test can search the logs for it.
  const std::string url = server.Url("/sub?token=secret");
  const std::string entry = "{type: http, url: '" + url + "', interval: 3600, filter: 'A|B'}";
  // Spells out where an HTTP provider without a path keeps its list: "proxies" under the home
  // directory, named by the hash of the URL.
  const std::string cached = home_ + "/proxies/" + common::utils::HashType::Of(url).String();

  {
    auto p = Parse("sub", entry);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ((*p)->Version(), 0u);
    auto r = Await((*p)->Initial());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Names(*p), "A,B");
    // New leaves version 0 and the first load adds one.
    EXPECT_EQ((*p)->Version(), 1u);
    EXPECT_TRUE(std::filesystem::exists(cached)) << cached;

    auto json = ProviderJSON(**p);
    EXPECT_EQ(json["vehicleType"], "HTTP");
    EXPECT_EQ(json["expectedStatus"], "*");
    EXPECT_EQ(json["proxies"].size(), 2u);
    EXPECT_NE(json["updatedAt"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(json["subscriptionInfo"],
              (nlohmann::ordered_json{{"Upload", 100}, {"Download", 200}, {"Total", 1000}, {"Expire", 1700000000}}));

    // Unchanged content: a 304 that still carries new figures.
    server.SetInfo("upload=150; download=250; total=1000; expire=1700000000");
    ASSERT_TRUE(Await((*p)->Update()));
    // Only the figures moved; the list was not replaced, so the version did not rise.
    EXPECT_EQ((*p)->Version(), 1u);
    EXPECT_EQ(ProviderJSON(**p)["subscriptionInfo"]["Upload"], 150);

    // A list that fails to parse (or is refused) leaves the list in force.
    auto* set = dynamic_cast<ProxySetProvider*>(p->get());
    ASSERT_NE(set, nullptr);
    EXPECT_FALSE(Await(set->SideUpdate("proxy-groups: []\n")));
    EXPECT_EQ(Names(*p), "A,B");
    // Content the app hands over replaces it.
    auto side = Await(set->SideUpdate("proxies:\n- {name: B, type: http, server: 127.0.0.1, port: 8081}\n"));
    ASSERT_TRUE(side) << side.error().Text();
    EXPECT_EQ(Names(*p), "B");
    // The refused content did not count: one load and one accepted replacement give 2.
    EXPECT_EQ((*p)->Version(), 2u);
  }
  // One request from Initial and one from Update. SideUpdate brings its own bytes and never
  // contacts the server.
  EXPECT_EQ(server.Hits(), 2);
  server.Stop();

  // Restart with the server gone: the kept file is loaded without a fetch and
  // the figures come back from the cache file.
  zentra::testing::LogCapture logs;
  auto again = Parse("sub", entry);
  ASSERT_TRUE(again);
  auto r = Await((*again)->Initial());
  ASSERT_TRUE(r) << r.error().Text();
  // B alone shows that the handed-over content was saved to the local file as well, since the
  // server had only ever sent A and B.
  EXPECT_EQ(Names(*again), "B");
  EXPECT_EQ(ProviderJSON(**again)["subscriptionInfo"]["Upload"], 150);
  // A pull that fails names the source without its query.
  EXPECT_FALSE(Await((*again)->Update()));
  // The failed pull must not empty the list that was loaded from disk.
  EXPECT_EQ(Names(*again), "B");
  EXPECT_FALSE(logs.Has("secret"));
}

TEST_F(ProviderTest, EntryErrorsAndDefaults) {
  struct Case {
    // `want` is compared as a prefix because some messages go on with paths that differ per run;
    // an empty one accepts any error.
    std::string yaml, want;
  };
  const Case cases[] = {
      {"{type: HTTP, url: 'http://127.0.0.1:1/'}", "unsupport vehicle type: HTTP"},
      {"{type: file, path: ../x}", "path is not subpath of home directory or SAFE_PATHS: "},
      {"{type: http, url: 'http://127.0.0.1:1/', path: ../x}", "path is not subpath of home directory"},
      {"{type: inline, payload: []}", "file doesn't have any proxy"},
      {"{type: inline, filter: Z, payload: [{name: A, type: direct}]}",
       "doesn't match any proxy, please check your filter"},
      {"{type: file, health-check: {expected-status: 'x'}}", ""},
  };
  for (const auto& c : cases) {
    auto p = Parse("e", c.yaml);
    ASSERT_FALSE(p) << c.yaml;
    if (!c.want.empty()) {
      EXPECT_TRUE(p.error().Text().starts_with(c.want)) << p.error().Text();
    }
  }
  // Callers can get at the typed error behind the text, with the allowed directories in it; the
  // home directory comes first.
  auto unsafe = Parse("e", "{type: file, path: ../x}");
  ASSERT_TRUE(unsafe.error().As<constant::ErrNotSafePath>());
  EXPECT_EQ(unsafe.error().As<constant::ErrNotSafePath>()->SafePaths.front(), home_);

  // The file does not exist, yet parsing succeeds, because nothing is read before Initial.
  auto on = Parse("hc", "{type: file, path: none.yaml, health-check: {enable: true, url: 'http://127.0.0.1:9/t'}}");
  ASSERT_TRUE(on) << on.error().Text();
  const auto& checker = dynamic_cast<ProxySetProvider&>(**on).Checker();
  // The entry gives neither interval nor timeout, so these are the defaults: 300 from
  // ParseProxyProvider, and 5000 ms for a timeout passed as 0.
  EXPECT_EQ(checker->Interval(), 300u);
  EXPECT_EQ(checker->Timeout(), std::chrono::milliseconds(5000));
  EXPECT_TRUE(checker->Lazy());
  auto off = Parse("hc", "{type: inline, health-check: {enable: false, url: 'http://127.0.0.1:9/t'}, "
                         "payload: [{name: A, type: direct}]}");
  ASSERT_TRUE(off);
  // Disabling the checks stops the timer but does not hide the URL.
  EXPECT_EQ(ProviderJSON(**off)["testUrl"], "http://127.0.0.1:9/t");
}

TEST_F(ProviderTest, InlineAndFileProviders) {
  auto in = Parse("in", "{type: inline, override: {additional-prefix: 'x-'}, "
                        "payload: [{name: A, type: direct}, {name: B, type: direct}]}");
  ASSERT_TRUE(in) << in.error().Text();
  const auto before = ProviderJSON(**in);
  EXPECT_EQ(before["vehicleType"], "Inline");
  // The prefix comes from the override, which shows that a payload passes through the same parser
  // as a file.
  EXPECT_EQ(Names(*in), "x-A,x-B");
  EXPECT_FALSE(before.contains("subscriptionInfo"));
  ASSERT_TRUE(Await((*in)->Update()));
  EXPECT_EQ((*in)->Version(), 0u);
  EXPECT_EQ(Names(*in), "x-A,x-B");

  // The temporary stream is destroyed at the end of this statement, so the file is complete before
  // it is loaded.
  std::ofstream(home_ + "/list.yaml") << "proxies:\n- {name: F, type: direct}\n";
  auto file = Parse("f", "{type: file, path: list.yaml, payload: [{name: P, type: direct}]}");
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(Names(*file), "P");  // the payload until the first load
  EXPECT_EQ((*file)->Version(), 0u);
  ASSERT_TRUE(Await((*file)->Initial()));
  // The loaded list replaces the payload and is not merged with it, so P is gone.
  EXPECT_EQ(Names(*file), "F");
  EXPECT_EQ(ProviderJSON(**file)["vehicleType"], "File");
  EXPECT_FALSE(ProviderJSON(**file).contains("subscriptionInfo"));
}

TEST(SubscriptionInfo, Header) {
  struct Case {
    std::string text;
    SubscriptionInfo want;
  };
  // The cases cover keys in any letter case with blanks around them, a float cut to an integer
  // (1.5e3 gives 1500), and a negative value kept as it is. In the last one "abc" counts as 0,
  // "expire" without a value is ignored, and the second upload wins over the first.
  const Case cases[] = {
      {"upload=100; download=200; total=1000; expire=1700000000", {100, 200, 1000, 1700000000}},
      {"Upload = 5;TOTAL=7", {5, 0, 7, 0}},
      {"total=1.5e3", {0, 0, 1500, 0}},
      {"total=-2", {0, 0, -2, 0}},
      {"total=abc;expire;upload=1;upload=3", {3, 0, 0, 0}},
  };
  zentra::testing::LogCapture logs;
  // Compared through JSON, which covers all the figures at once and prints them when they differ.
  for (const auto& c : cases) EXPECT_EQ(NewSubscriptionInfo(c.text).ToJSON(), c.want.ToJSON()) << c.text;
  EXPECT_TRUE(logs.Has("[Provider] get subscription-userinfo: failed to parse value 'abc'"));
}

}  // namespace
}  // namespace zentra::adapter::provider
