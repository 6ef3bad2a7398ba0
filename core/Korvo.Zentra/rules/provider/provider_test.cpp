/*
 * Drives rule providers end to end: inline ones built directly, file and HTTP ones built from YAML
 * options, and `RULE-SET` rules that reach them by name. Look-ups by name need `Tables`, which
 * installs a tunnel link for its own lifetime and whose table must hold the provider before a rule
 * can match. Tests that touch the disk use `Home`, which points the engine's home directory at a
 * temporary one. Asynchronous loads are run to their end on a `Loop`, so each check after
 * `loop.Run` sees the finished result.
 */
#include "rules/provider/provider.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "component/http/web_server_testing.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"
#include "rules/parser.h"
#include "rules/provider/rule_set.h"
#include "testing/io_loop.h"
#include "testing/log_capture.h"
#include "testing/peer.h"

namespace zentra::rules::provider {
namespace {

namespace netip = ::zentra::common::netip;
namespace value = ::zentra::common::value;
using constant::provider::RuleBehavior;
using namespace std::chrono_literals;

using Loop = zentra::testing::IoLoop;

// Returns the map by value, so it outlives the parsed tree. The text must hold a map at its top
// level.
value::Map Options(const std::string& yaml) {
  auto v = value::ParseYAML(yaml);
  EXPECT_TRUE(v) << yaml;
  return *v->Get<value::Map>();
}

// A tunnel table of our own for the RULE-SET look-ups.
class Tables {
 public:
  // The link captures `this` and the address of `updates_`, so nothing may look up a provider
  // through it once this object is gone. The destructor replaces it with an empty link for that
  // reason.
  Tables() {
    SetTunnel({[this] { return std::atomic_load(&table_); }, &updates_});
  }
  ~Tables() { SetTunnel({}); }
  void Put(const std::string& name, RuleProviderPtr p) {
    // Copies the table, changes the copy and publishes it, so a reader still holding the old table
    // sees it unchanged. Calls must not overlap: two copies of the same table would lose one of
    // the entries.
    auto next = std::make_shared<RuleProviderTable>(*std::atomic_load(&table_));
    (*next)[name] = std::move(p);
    std::atomic_store(&table_, std::shared_ptr<const RuleProviderTable>(next));
  }
  common::utils::CallbackList<RuleProviderPtr>& Updates() { return updates_; }

 private:
  std::shared_ptr<const RuleProviderTable> table_ = std::make_shared<const RuleProviderTable>();
  common::utils::CallbackList<RuleProviderPtr> updates_;
};

// An empty `src` or `dst` leaves that address unset; other text must be a valid address, as the
// parse result is dereferenced unchecked. The two ports differ so that an exchange of sides left
// in place would show.
constant::Metadata Meta(std::string host, std::string src, std::string dst) {
  constant::Metadata m;
  m.Host = std::move(host);
  if (!src.empty()) m.SrcIP = *netip::ParseAddr(src);
  if (!dst.empty()) m.DstIP = *netip::ParseAddr(dst);
  m.SrcPort = 5000;
  m.DstPort = 443;
  return m;
}

// Of the four entries only "a.com" and "+.b.com" are counted: "x/y" is refused for its slash with
// a warning, and the empty one is passed over. The record still lists all four as configured.
TEST(InlineProvider, ContentRecordAndMatch) {
  zentra::testing::LogCapture logs;
  auto p = NewInlineProvider("mine", RuleBehavior::Domain, {"a.com", "x/y", "+.b.com", ""}, rules::ParseRule);
  EXPECT_EQ(p->Count(), 2u);
  EXPECT_TRUE(logs.Has("invalid domain:[x/y]"));
  auto m = Meta("www.b.com", "", "");
  EXPECT_TRUE(p->Match(m, {}));
  // The sniffed host wins over the host.
  m.SniffHost = "a.com";
  m.Host = "other.net";
  EXPECT_TRUE(p->Match(m, {}));
  // A non-empty `SniffHost` is the only name looked up. There is no second try with `Host`, so
  // "a.com" there does not help.
  m.SniffHost = "other.net";
  m.Host = "a.com";
  EXPECT_FALSE(p->Match(m, {}));

  // `ordered_json` keeps insertion order, so comparing the key list pins the order of the fields
  // as well as their names.
  auto j = AsRuleProvider(*p)->MarshalJSON();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"behavior", "format", "name", "ruleCount", "type", "vehicleType",
                                            "updatedAt", "payload"}));
  EXPECT_EQ(j["behavior"], "Domain");
  EXPECT_EQ(j["format"], "");
  EXPECT_EQ(j["ruleCount"], 2);
  EXPECT_EQ(j["type"], "Rule");
  EXPECT_EQ(j["vehicleType"], "Inline");
  EXPECT_EQ(j["payload"], (nlohmann::ordered_json{"a.com", "x/y", "+.b.com", ""}));
}

// The strategy calls `ResolveIP` before it looks at its set, so even a provider without entries
// triggers one call. The hook here only counts and leaves the destination address unset.
TEST(IpCidrStrategy, ResolvesFirstEvenWhenEmpty) {
  auto p = NewInlineProvider("ips", RuleBehavior::IPCIDR, {}, rules::ParseRule);
  int resolved = 0;
  constant::RuleMatchHelper h;
  h.ResolveIP = [&] { ++resolved; };
  auto m = Meta("a.com", "", "");
  EXPECT_FALSE(p->Match(m, h));
  EXPECT_EQ(resolved, 1);
}

TEST(RuleSet, MatchesThroughTheTunnelTable) {
  Tables tables;
  tables.Put("lan", NewInlineProvider("lan", RuleBehavior::IPCIDR, {"192.168.0.0/16"}, rules::ParseRule));
  tables.Put("sites", NewInlineProvider("sites", RuleBehavior::Domain, {"+.example.com"}, rules::ParseRule));

  auto src = rules::ParseRule("RULE-SET", "lan", "DIRECT", {"src"}, nullptr);
  ASSERT_TRUE(src);
  EXPECT_EQ((*src)->RuleType(), constant::RuleType::RuleSet);
  EXPECT_EQ((*src)->ProviderNames(), std::vector<std::string>{"lan"});
  auto m = Meta("", "192.168.1.2", "8.8.8.8");
  int resolved = 0;
  constant::RuleMatchHelper h;
  h.ResolveIP = [&] { ++resolved; };
  EXPECT_EQ((*src)->Match(m, h), (std::pair<bool, std::string>{true, "DIRECT"}));
  EXPECT_EQ(resolved, 0);  // the source side never resolves
  EXPECT_EQ(m.SrcIP, *netip::ParseAddr("192.168.1.2"));
  EXPECT_EQ(m.DstIP, *netip::ParseAddr("8.8.8.8"));
  EXPECT_EQ(m.SrcPort, 5000);
  EXPECT_EQ(m.DstPort, 443);

  auto dst = rules::ParseRule("RULE-SET", "lan", "DIRECT", {}, nullptr);
  EXPECT_FALSE((*dst)->Match(m, h).first);
  EXPECT_EQ(resolved, 1);
  // Same miss, but "no-resolve" withholds the hook and the count stays at 1.
  auto nores = rules::ParseRule("RULE-SET", "lan", "DIRECT", {"no-resolve"}, nullptr);
  EXPECT_FALSE((*nores)->Match(m, h).first);
  EXPECT_EQ(resolved, 1);

  // An unknown provider name still parses into a rule; it just never matches and gives no adapter.
  auto missing = rules::ParseRule("RULE-SET", "nope", "DIRECT", {}, nullptr);
  EXPECT_EQ((*missing)->Match(m, h), (std::pair<bool, std::string>{false, ""}));

  // Used as plain matchers, where only the yes or no counts, so the adapter is left empty.
  RuleSet matcher("sites", "", false, true);
  EXPECT_TRUE(matcher.MatchDomain("www.example.com"));
  EXPECT_FALSE(matcher.MatchDomain("example.org"));
  RuleSet ipMatcher("lan", "", false, true);
  EXPECT_TRUE(ipMatcher.MatchIp(*netip::ParseAddr("192.168.9.9")));
}

// The home directory is process-wide state, so the old one is saved and put back for the tests
// that follow. Relative paths in the options resolve inside `dir_`, which is also the first safe
// path.
class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = constant::GetPath().HomeDir();
    constant::GetPath().SetHomeDir(dir_.path);
  }
  void TearDown() override { constant::GetPath().SetHomeDir(saved_); }
  zentra::testing::TempDir dir_;
  std::string saved_;
};

TEST_F(Home, ParseRefusals) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  // Each row has a single wrong value, so the expected text shows which check refused it.
  const Case cases[] = {
      {"type: file\nbehavior: dns\npath: a.yaml", "unsupported behavior type: dns"},
      {"type: file\nbehavior: ''\npath: a.yaml", "unsupported behavior type: "},
      {"type: file\nbehavior: domain\nformat: json\npath: a.yaml", "unsupported format type: json"},
      {"type: ftp\nbehavior: domain", "unsupported vehicle type: ftp"},
  };
  for (const auto& c : cases) {
    auto p = ParseRuleProvider("x", Options(c.yaml), rules::ParseRule);
    ASSERT_FALSE(p) << c.yaml;
    EXPECT_EQ(p.error().Text(), c.error);
  }
  // One absolute path and one that climbs out of the home directory. Both must give the typed
  // error, whose list of safe paths starts with the home directory.
  for (const char* yaml : {"type: file\nbehavior: domain\npath: /etc/passwd",
                           "type: http\nbehavior: domain\nurl: http://127.0.0.1:1/x\npath: ../../outside"}) {
    auto p = ParseRuleProvider("x", Options(yaml), rules::ParseRule);
    ASSERT_FALSE(p) << yaml;
    const auto* d = p.error().As<constant::ErrNotSafePath>();
    ASSERT_NE(d, nullptr) << p.error().Text();
    ASSERT_FALSE(d->SafePaths.empty());
    EXPECT_EQ(d->SafePaths.front(), dir_.path);
  }
}

// With no "path" given, the file name is the hash of the URL under "rules" in the home directory.
// Nothing is loaded here, so the update time is still the zero time.
TEST_F(Home, HttpDefaultPathAndFormat) {
  const std::string url = "http://127.0.0.1:1/rules.txt";
  auto p = ParseRuleProvider("web", Options("type: http\nbehavior: domain\nformat: text\nurl: " + url),
                             rules::ParseRule);
  ASSERT_TRUE(p) << p.error().Text();
  const auto* rs = dynamic_cast<const RuleSetProvider*>(p->get());
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->Vehicle()->Path(),
            dir_.path + "/rules/" + common::utils::HashType::Of(url).String());
  EXPECT_EQ(rs->Format(), RuleFormat::TextRule);
  auto j = rs->MarshalJSON();
  EXPECT_EQ(j["format"], "TextRule");
  EXPECT_EQ(j["vehicleType"], "HTTP");
  EXPECT_EQ(j["updatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("payload"));
}

TEST_F(Home, FileProviderLoadsAndReloads) {
  Loop loop;
  Tables tables;
  std::string path = dir_.Write("lan.yaml", "payload:\n  - 10.0.0.0/8\n  - bogus\n");
  auto parsed = ParseRuleProvider("lan", Options("type: file\nbehavior: ipcidr\npath: lan.yaml\npayload: [172.16.0.0/12]"),
                                  rules::ParseRule);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  RuleProviderPtr p = *parsed;
  tables.Put("lan", p);
  // The configured payload serves until the first load.
  auto m = Meta("", "", "172.16.1.1");
  EXPECT_TRUE(p->Match(m, {}));
  EXPECT_EQ(p->Count(), 1u);

  // A promise may be set only once and a second `set_value` throws, so `call_once` guards against
  // further announcements. The listener is registered before the load, or the first announcement
  // could be missed.
  std::promise<RuleProviderPtr> heard;
  std::once_flag heard_once;
  auto closer = tables.Updates().Register([&](RuleProviderPtr q) {
    std::call_once(heard_once, [&] { heard.set_value(q); });
  });
  auto r = loop.Run(p->Initial());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(p->Count(), 1u);
  EXPECT_FALSE(p->Match(m, {}));
  m.DstIP = *netip::ParseAddr("10.2.3.4");
  EXPECT_TRUE(p->Match(m, {}));
  auto f = heard.get_future();
  // The wait is bounded, so a missing announcement fails the test instead of hanging it.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), p);
  auto* rs = dynamic_cast<RuleSetProvider*>(p.get());
  EXPECT_NE(rs->MarshalJSON()["updatedAt"], "0001-01-01T00:00:00Z");

  // A load that fails keeps the content in force.
  { std::ofstream(path) << "no header"; }
  // The inner block above closed the stream, so the new text is on disk before this load reads it.
  auto bad = loop.Run(p->Update());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "file must have a `payload` field");
  EXPECT_TRUE(p->Match(m, {}));
  // The listener refers to locals of this test, so it is removed before they go out of scope.
  closer->Close();
  EXPECT_TRUE(rs->Close());
}

// The loop variable is `unsigned char` because a negative `char` shifted right would index before
// `digits`. For example ':' is 0x3a and gives "3a".
std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST_F(Home, HttpProviderWithEntityTags) {
  component::http::testing::WebServer web;
  ASSERT_TRUE(web.Ready()) << "the python3 web server did not start (scripts/install-deps.sh installs python3)";
  component::resource::SetETag(true);
  Loop loop;
  // The body to serve travels in the URL as hexadecimal. Its second entry looks like a classical
  // rule, but a domain set takes it as one more name, hence the count of 2.
  const std::string url = web.Url("/hex/v1/" + Hex("payload:\n  - '+.example.com'\n  - DOMAIN,ignored\n"));
  auto parsed = ParseRuleProvider("web", Options("type: http\nbehavior: domain\ninterval: 0\nurl: " + url),
                                  rules::ParseRule);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  RuleProviderPtr p = *parsed;
  auto r = loop.Run(p->Initial());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(p->Count(), 2u);
  auto m = Meta("api.example.com", "", "");
  EXPECT_TRUE(p->Match(m, {}));
  const auto* rs = dynamic_cast<const RuleSetProvider*>(p.get());
  // The fetched content is also kept on disk at the vehicle's path.
  EXPECT_TRUE(std::filesystem::exists(rs->Vehicle()->Path()));
  // The server answers 304 to the stored tag: the content stays.
  auto again = loop.Run(p->Update());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(p->Match(m, {}));
  component::resource::SetETag(false);
}

}  // namespace
}  // namespace zentra::rules::provider
