/*
 * Pins how the configuration record and its nested DNS, TUN, proxy group and rule records are read
 * from JSON and written back. The tests feed literals through fromJson, then look at the members
 * or the error; several also write the record out and read it again to show that nothing is lost
 * on the way. Bad input has two outcomes that must stay apart: some values fail the whole read,
 * while others let it succeed and put defaults in place of a nested record. The tests share no
 * state, so they can run in any order.
 */
#include "app/models/korvo_config.h"
#include "app/testing/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace app::models {
namespace {

using nlohmann::ordered_json;

using ::app::testing::J;

TEST(KorvoConfigTest, EmptyObjectGivesTheDefaults) {
  // Printing the error on this ASSERT matters because the lines below dereference the result,
  // which is only valid when it holds a value.
  auto c = KorvoConfig::fromJson(J("{}"));
  ASSERT_TRUE(c) << c.error().toString();
  EXPECT_EQ(*c, KorvoConfig{});
  const auto out = c->toJson();
  EXPECT_EQ(out["mixed-port"], 7890);
  EXPECT_EQ(out["mode"], "rule");
  EXPECT_EQ(out["log-level"], "error");
  EXPECT_EQ(out["keep-alive-interval"], 30);
  EXPECT_EQ(out["geodata-loader"], "memconservative");
  EXPECT_EQ(out["external-controller"], "");
  EXPECT_EQ(out["tun"]["device"], "Brindor");
  EXPECT_EQ(out["tun"]["stack"], "mixed");
  EXPECT_EQ(out["tun"]["dns-hijack"], J(R"(["any:53"])"));
  EXPECT_EQ(out["dns"]["listen"], "127.0.0.1:1053");
  EXPECT_EQ(out["dns"]["enhanced-mode"], "fake-ip");
  EXPECT_EQ(out["dns"]["fake-ip-range"], "198.18.0.1/16");
  // A member without a value is still written, as null, so the key stays in the output and in the
  // key list checked below.
  EXPECT_TRUE(out["global-ua"].is_null());
  // Public collections whose file and list names match the files that ship.
  EXPECT_EQ(out["geox-url"], J(R"({
    "mmdb": "https://github.com/P3TERX/GeoLite.mmdb/raw/download/GeoLite2-Country.mmdb",
    "asn": "https://github.com/P3TERX/GeoLite.mmdb/raw/download/GeoLite2-ASN.mmdb",
    "geoip": "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geoip.dat",
    "geosite": "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geosite.dat"})"));
  // ordered_json iterates in insertion order, so the joined text pins both the set of keys and
  // their sequence. Adding, dropping or moving a key changes it. The expected text ends in a space
  // because one is appended after each key.
  std::string keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys,
            "mixed-port socks-port port redir-port tproxy-port mode allow-lan log-level ipv6 find-process-mode "
            "keep-alive-interval unified-delay tcp-concurrent tun dns geox-url geodata-loader proxy-groups rule "
            "global-ua external-controller hosts ");
  // Both sides are results, so equality needs the second read to succeed as well as to give the
  // same record.
  EXPECT_EQ(KorvoConfig::fromJson(out), c);
  EXPECT_TRUE(c->toString().starts_with("KorvoConfig(mixedPort: 7890, socksPort: 0"));
  // The text form writes the enum with its type, `Mode.rule`, while the JSON form above holds the
  // bare word `rule`.
  EXPECT_NE(c->toString().find("mode: Mode.rule"), std::string::npos);
}

TEST(KorvoConfigTest, ReadingRules) {
  // One row holds an input, whether the read must succeed, and a check of the record. Numbers are
  // cut toward zero, so 7890.9 gives 7890, but the text "7890" and the out-of-range 1e300 fail. An
  // unknown word fails the read for `log-level`, yet inside `tun` or `dns` it only resets that
  // nested record.
  struct Case {
    const char* json;
    bool ok;
    // Null in the rows that must fail, as they have no record to look at. The lambdas capture
    // nothing, which is what lets them convert to a plain function pointer.
    void (*check)(const KorvoConfig&);
  } cases[] = {
      {R"({"mixed-port": 7890.9})", true, [](const KorvoConfig& c) { EXPECT_EQ(c.mixedPort, 7890); }},
      {R"({"mixed-port": "7890"})", false, nullptr},
      {R"({"mixed-port": 1e300})", false, nullptr},
      {R"({"find-process-mode": "strict"})", true,
       [](const KorvoConfig& c) { EXPECT_EQ(c.findProcessMode, enums::FindProcessMode::always); }},
      {R"({"find-process-mode": "off"})", true,
       [](const KorvoConfig& c) { EXPECT_EQ(c.findProcessMode, enums::FindProcessMode::off); }},
      {R"({"log-level": "verbose"})", false, nullptr},
      {R"({"tun": {"enable": true, "stack": "lwip"}})", true, [](const KorvoConfig& c) { EXPECT_EQ(c.tun, Tun{}); }},
      {R"({"tun": {"enable": true}})", true,
       [](const KorvoConfig& c) {
         // With no bad word beside it, `enable` is kept and the absent device takes its default.
         // In the row before, the unknown stack `lwip` makes the whole Tun fall back, so its
         // `enable` is dropped too.
         EXPECT_TRUE(c.tun.enable);
         EXPECT_EQ(c.tun.device, "Brindor");
       }},
      {R"({"tun": []})", false, nullptr},
      {R"({"geox-url": {"mmdb": 5}})", true, [](const KorvoConfig& c) { EXPECT_EQ(c.geoXUrl, GeoXUrl{}); }},
      {R"({"dns": {"enhanced-mode": "bogus", "enable": false}})", true,
       [](const KorvoConfig& c) { EXPECT_EQ(c.dns, Dns{}); }},
      {R"({"dns": "on"})", false, nullptr},
      {R"({"rule": null})", true, [](const KorvoConfig& c) { EXPECT_TRUE(c.rule.empty()); }},
      {R"({"rule": ["MATCH,DIRECT", 1]})", false, nullptr},
      {R"({"hosts": {"a.lan": ["1.1.1.1"]}})", false, nullptr},
      {R"({"hosts": {"a.lan": "1.1.1.1, 2.2.2.2"}})", true,
       [](const KorvoConfig& c) { EXPECT_EQ(*c.hosts.find("a.lan"), "1.1.1.1, 2.2.2.2"); }},
      {R"({"external-controller": "127.0.0.1:9090"})", true,
       [](const KorvoConfig& c) { EXPECT_EQ(c.externalController, enums::ExternalControllerStatus::open); }},
      {R"({"external-controller": "0.0.0.0:9090"})", false, nullptr},
      {R"({"global-ua": 3})", false, nullptr},
      {R"({"proxy-groups": [{"name": "g"}]})", false, nullptr},
      {R"({"allow-lan": 1})", false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = KorvoConfig::fromJson(J(c.json));
    // ASSERT leaves the test at the first row with the wrong outcome, so later rows are not tried;
    // the JSON text is printed to tell which row it was.
    ASSERT_EQ(r.has_value(), c.ok) << c.json;
    if (r && c.check) c.check(*r);
  }
}

TEST(KorvoConfigTest, ErrorsNameTheFailingKey) {
  // Words are matched with their case, so `Rule` is refused although `rule` is supported.
  auto r = KorvoConfig::fromJson(J(R"({"mode": "Rule"})"));
  // error() may only be called on a result without a value, hence ASSERT and not EXPECT.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "mode");
  EXPECT_EQ(r.error().message, "`Rule` is not one of the supported values: rule, global, direct");
  r = KorvoConfig::fromJson(J(R"({"proxy-groups": [{"name": "a", "type": "select"}, {"type": "select"}]})"));
  ASSERT_FALSE(r);
  // Indexes count from 0: the first group is complete and the second lacks its name, which gives
  // `[1]`. The path joins the outer key, the index and the inner key.
  EXPECT_EQ(r.error().path, "proxy-groups[1].name");
}

TEST(DnsTest, ReadingRules) {
  auto d = Dns::fromJson(J(R"({"enable": false, "nameserver": [], "enhanced-mode": "redir-host"})"));
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->enable);
  // A list sent empty stays empty and is not refilled with the default servers; only an absent
  // key, such as `fallback` here, takes the default.
  EXPECT_TRUE(d->nameserver.empty());
  EXPECT_EQ(d->enhancedMode, enums::DnsMode::redirHost);
  EXPECT_EQ(d->fallback, Dns{}.fallback);
  EXPECT_EQ(Dns::fromJson(d->toJson()), d);
  // The empty list must be written as `[]`, or the next read would take the key as absent and
  // bring the defaults back.
  EXPECT_EQ(d->toJson()["nameserver"], J("[]"));
  // A stored listen address stays what it was; only fresh records get the loopback one.
  EXPECT_EQ(Dns::fromJson(J(R"({"listen": "0.0.0.0:1053"})"))->listen, "0.0.0.0:1053");
  EXPECT_EQ(Dns::fromJson(J(R"({"enhanced-mode": "hosts"})"))->enhancedMode, enums::DnsMode::hosts);

  // A policy value has to be text, so the list is refused; safeDnsFromJson then answers with a
  // default record where fromJson returns an error.
  EXPECT_EQ(Dns::safeDnsFromJson(J(R"({"nameserver-policy": {"a": ["1.1.1.1"]}})")), Dns{});
  auto p = Dns::fromJson(J(R"({"nameserver-policy": {"z": "1.1.1.1,8.8.8.8", "a": "x"}})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->nameserverPolicy.begin()->first, "z");  // read in its order
  // The number 86 is refused where text is expected, and the failure inside the filter costs the
  // whole Dns record, not just the filter.
  EXPECT_EQ(Dns::safeDnsFromJson(J(R"({"fallback-filter": {"geoip-code": 86}})")), Dns{});
  auto f = Dns::fromJson(J(R"({"fallback-filter": {"geoip": false}})"));
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->fallbackFilter.geoip);
  // A partly filled filter keeps the defaults of the keys that were not sent.
  EXPECT_EQ(f->fallbackFilter.geosite, FallbackFilter{}.geosite);
  // Null counts as absent here, so the filter keeps its defaults and the read succeeds.
  EXPECT_EQ(Dns::fromJson(J(R"({"fallback-filter": null})")), Dns{});
  EXPECT_TRUE(Dns{}.toString().starts_with("Dns(enable: true, listen: 127.0.0.1:1053"));
  EXPECT_TRUE(FallbackFilter{}.toString().starts_with("FallbackFilter(geoip: "));
}

TEST(DnsTest, PolicyOrderDoesNotMatter) {
  Dns a, b;
  // The policy keeps its reading order, yet two records with the same pairs in another order must
  // compare equal. The hash has to ignore order too, because equal keys with different hashes
  // break unordered containers.
  a.nameserverPolicy = {{"x", "1"}, {"y", "2"}};
  b.nameserverPolicy = {{"y", "2"}, {"x", "1"}};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
}

TEST(ProxyGroupTest, ReadsKernelWordsAndKeepsNulls) {
  auto g = ProxyGroup::fromJson(
      J(R"({"name": "auto", "type": "url-test", "interval": 300.9, "exclude-filter": "HK", "expected-status": 204})"));
  ASSERT_TRUE(g) << g.error().toString();
  EXPECT_EQ(g->type, enums::GroupType::URLTest);
  EXPECT_EQ(g->interval, 300);
  // An absent list stays unset instead of becoming an empty one, and is written as null below.
  EXPECT_FALSE(g->proxies);
  EXPECT_EQ(g->excludeFilter, "HK");
  const auto out = g->toJson();
  // Comparing the dumped text pins the key order and the nulls, and shows 204 written back as a
  // number.
  EXPECT_EQ(out.dump(),
            R"({"name":"auto","type":"url-test","proxies":null,"use":null,"interval":300,"lazy":null,"url":null,)"
            R"("timeout":null,"max-failed-times":null,"filter":null,"exclude-filter":"HK","exclude-type":null,)"
            R"("expected-status":204,"hidden":null,"icon":null})");
  EXPECT_EQ(ProxyGroup::fromJson(out), g);
  EXPECT_TRUE(g->toString().starts_with("ProxyGroup(name: auto, type: GroupType.URLTest"));

  auto text = ProxyGroup::fromJson(J(R"({"name": "auto", "type": "url-test", "interval": 300, "exclude-filter": "HK", "expected-status": "204"})"));
  ASSERT_TRUE(text);
  // Both intervals end up as 300, so the only difference left is `expected-status`: the number 204
  // and the text "204" are kept as sent and do not compare equal.
  EXPECT_NE(*text, *g);
  EXPECT_EQ(text->toJson()["expected-status"], "204");

  EXPECT_FALSE(ProxyGroup::fromJson(J(R"({"type": "select"})")));
  // The accepted word is `select`; `Selector` is not taken as another spelling of it.
  EXPECT_FALSE(ProxyGroup::fromJson(J(R"({"name": "g", "type": "Selector"})")));
  EXPECT_FALSE(ProxyGroup::fromJson(J(R"({"name": "g", "type": "select", "proxies": [1]})")));
}

TEST(RuleTest, NeedsBothTexts) {
  EXPECT_FALSE(Rule::fromJson(J(R"({"value": "MATCH,DIRECT"})")));
  auto r = Rule::fromJson(J(R"({"value": "MATCH,DIRECT", "id": "1"})"));
  ASSERT_TRUE(r);
  // The input has `value` first, but the output follows the record's own order, `id` first.
  EXPECT_EQ(r->toJson().dump(), R"({"id":"1","value":"MATCH,DIRECT"})");
  EXPECT_EQ(r->toString(), "Rule(id: 1, value: MATCH,DIRECT)");
}

TEST(TunTest, RealTunRoutesAutomatically) {
  Tun t;
  t.enable = true;
  // Set so that the empty list expected below shows the call dropping it, rather than it having
  // been empty from the start.
  t.routeAddress = {"10.0.0.0/8"};
  const Tun real = t.getRealTun(enums::RouteMode::bypassPrivate);
  EXPECT_TRUE(real.enable);
  EXPECT_TRUE(real.autoRoute);
  EXPECT_TRUE(real.routeAddress.empty());
  EXPECT_EQ(real.dnsHijack, t.dnsHijack);
}

}  // namespace
}  // namespace app::models
