#include "config/parser.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <map>

#include "adapter/registry/registry.h"
#include "common/structure/fields.h"
#include "adapter/outboundgroup/slots.h"
#include "adapter/slots.h"
#include "testing/standin/standin.h"
#include "constant/enums.h"
#include "hub/executor/slots.h"
#include "listener/registry/registry.h"

namespace zentra::config {
namespace {

const std::filesystem::path kTestdata = std::filesystem::path(QUARN_TEST_SOURCE_DIR) / "testdata";

std::string ReadFixture(const std::string& name) {
  std::ifstream in(kTestdata / name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every test starts from fresh stand-ins and leaves them so.
class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    InstallStandIns();
    GetServices() = RecordingServices();
    InterfaceAddresses() = system_addresses_;
  }
  static inline const std::function<Result<std::vector<netip::Prefix>>()> system_addresses_ = InterfaceAddresses();
};

std::string ParseError(std::string_view yaml) {
  auto c = Parse(yaml);
  return c ? std::string("ok") : c.error().Text();
}

TEST_F(ParserTest, FullFixture) {
  setenv("SKIP_SYSTEM_IPV6_CHECK", "1", 1);
  auto c = Parse(ReadFixture("parse_full.yaml"));
  ASSERT_TRUE(c) << c.error().Text();
  const Config& cfg = **c;
  for (auto n : {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "p1", "outer", "inner", "GLOBAL"})
    EXPECT_TRUE(cfg.Proxies.contains(n)) << n;
  // The configured "GLOBAL" proxy is replaced by the selector; "default" still holds it.
  EXPECT_EQ(TypeOf(*cfg.Proxies.at("GLOBAL")), constant::AdapterType::Selector);
  std::vector<std::string> members;
  for (const auto& p : cfg.Providers.at("default")->Proxies()) members.push_back(NameOf(*p));
  EXPECT_EQ(members, (std::vector<std::string>{"DIRECT", "REJECT", "p1", "GLOBAL", "outer", "inner"}));
  EXPECT_EQ(cfg.Rules.size(), 3u);
  EXPECT_EQ(cfg.Rules[0]->Adapter(), "outer");
  EXPECT_EQ(cfg.SubRules->at("sub1").size(), 2u);
  ASSERT_EQ(cfg.Users.size(), 1u);
  EXPECT_EQ(cfg.Users[0].User, "alice");
  EXPECT_EQ(cfg.Users[0].Pass, "pa:ss");
  ASSERT_EQ(cfg.Tunnels.size(), 1u);

  // Hosts: localhost, addresses and a domain mapping.
  ASSERT_NE(cfg.Hosts->Search("localhost"), nullptr);
  EXPECT_EQ(cfg.Hosts->Search("b.test")->Domain, "a.test");
  ASSERT_EQ(cfg.DNS.Hosts, cfg.Hosts);

  // Nameservers: duplicates dropped, forms normalised.
  const auto& ns = cfg.DNS.NameServer;
  ASSERT_EQ(ns.size(), 3u);
  EXPECT_EQ(ns[0].Net, "");
  EXPECT_EQ(ns[0].Addr, "192.0.2.1:53");
  EXPECT_EQ(ns[1].Net, "tcp-tls");
  EXPECT_EQ(ns[1].Addr, "192.0.2.1:853");
  EXPECT_EQ(ns[2].Net, "https");
  EXPECT_EQ(ns[2].Addr, "https://192.0.2.1:443/dns-query");
  EXPECT_EQ(ns[2].ProxyName, "PROXY");
  EXPECT_EQ(ns[2].Params, (std::map<std::string, std::string>{{"h3", "true"}}));
  std::vector<std::string> policies;
  for (const auto& p : cfg.DNS.NameServerPolicy) policies.push_back(p.Matcher ? p.Matcher->Describe() : p.Domain);
  EXPECT_EQ(policies, (std::vector<std::string>{"geosite:cn", "geosite:private", "a.com", "b.com", "rule-set:ads"}));

  // Fake-IP pool: range, the fallback host and the filter list.
  ASSERT_TRUE(cfg.DNS.FakeIPRange);
  const auto& pool = cfg.DNS.FakeIPRange->Options();
  EXPECT_EQ(pool.Range.String(), "10.0.0.7/8");
  EXPECT_EQ(pool.Size, 1000);
  ASSERT_EQ(pool.Filter.size(), 2u);
  EXPECT_EQ(pool.Filter[0]->Describe(), "geosite:private");
  // The fallback server address goes in as written (host and port).
  EXPECT_EQ(pool.Filter[1]->Describe(), "domain-set:[dns.example:853 +.lan]");
  EXPECT_TRUE(pool.Filter[1]->MatchDomain("printer.lan"));
  // Fallback filters: the country filter first, then the merged prefixes.
  ASSERT_EQ(cfg.DNS.FallbackIPFilter.size(), 2u);
  EXPECT_EQ(cfg.DNS.FallbackIPFilter[0]->Describe(), "fallback-filter:geoip:CN");
  EXPECT_EQ(cfg.DNS.FallbackIPFilter[1]->Describe(), "cidr:[10.0.0.0/8 192.168.0.0/16]");

  // TUN address from the fake-IP range, unmasked.
  ASSERT_TRUE(cfg.General.Inbound.Tun.Inet4Address);
  EXPECT_EQ(cfg.General.Inbound.Tun.Inet4Address->at(0).String(), "10.0.0.7/30");
  EXPECT_TRUE(cfg.General.Inbound.Tun.Options.Inet6Address);

  // Sniffer.
  const auto& s = cfg.Sniffer;
  ASSERT_EQ(s.Sniffers.size(), 2u);
  EXPECT_TRUE(s.Sniffers.at(constant::sniffer::Type::TLS).OverrideDest);
  EXPECT_FALSE(s.Sniffers.at(constant::sniffer::Type::HTTP).OverrideDest);
  std::vector<std::string> skip;
  for (const auto& m : s.SkipDstAddress) skip.push_back(m->Describe());
  EXPECT_EQ(skip, (std::vector<std::string>{"geoip:cn", "geoip:private", "cidr:[10.0.0.0/8 192.168.0.0/16]"}));
  ASSERT_EQ(s.SkipDomain.size(), 2u);
  EXPECT_EQ(s.SkipDomain[0]->Describe(), "rule-set:ads");
  unsetenv("SKIP_SYSTEM_IPV6_CHECK");
}

TEST_F(ParserTest, GeneralSettingsHoldDuringTheParseAndAreRestored) {
  SetGeodataMode(false);
  std::vector<bool> seen;
  // The parse asks for the geodata loader after putting its settings in force.
  hub::executor::slots::GeodataLoader.Fill([&] {
    seen.push_back(GeodataMode());
    return std::string("memconservative");
  });
  EXPECT_EQ(ParseError("geodata-mode: true\nrules: [\"MATCH,DIRECT\"]\n"), "ok");
  EXPECT_EQ(ParseError("geodata-mode: true\nrules: [\"MATCH,DIRECT\", \"DOMAIN,x,nowhere\"]\n"),
            "rules[1] [DOMAIN,x,nowhere] error: proxy [nowhere] not found");
  EXPECT_EQ(seen, (std::vector<bool>{true, true}));
  EXPECT_FALSE(GeodataMode());
}

TEST_F(ParserTest, ErrorTexts) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"proxies: [{name: DIRECT, type: ss}]", "proxy DIRECT is the duplicate name"},
      {"proxies: [{name: x}]", "proxy 0: missing type"},
      {"proxy-groups: [{name: 5, type: select}]", "proxy group 0: missing name"},
      {"proxy-groups: [{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [A]},"
       " {name: C, type: select, proxies: [A]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"proxy-groups: [{name: A, type: select, proxies: [A]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A]"},
      {"proxy-groups: [{name: A, type: select}, {name: A, type: select}]", "ProxyGroup A: duplicate group name"},
      {"proxy-providers: {default: {type: file}}", "can not defined a provider called `default`"},
      {"rules: [MATCH]", "rules[0] [MATCH] error: format invalid"},
      {"mixed-port: -1", "'mixed-port' value -1 out of range for uint16"},
      {"mixed-port: 73426", "'mixed-port' value 73426 out of range for uint16"},
      {"socks-port: 4294975186", "'socks-port' value 4294975186 out of range for uint16"},
      {"port: 65535", "ok"},
      {"rules: [\"FOO,x,DIRECT\"]", "rules[0] [FOO,x,DIRECT] error: unsupported rule type: FOO"},
      {"rules: [\"SUB-RULE,(NETWORK,tcp),nope\"]", "rules[0] [SUB-RULE,(NETWORK,tcp),nope] error: sub-rule [nope] not found"},
      {"sub-rules: {x: [\"SUB-RULE,(NETWORK,tcp),x\"]}", "sub-rule error: circular references [x->x]"},
      {"sub-rules: {x: [\"MATCH,nowhere\"]}", "sub-rules[x][0] [MATCH,nowhere] error: proxy [nowhere] not found"},
      {"sub-rules: {a: [\"SUB-RULE,(NETWORK,tcp),b\"], b: [\"MATCH,nowhere\"]}",
       "sub-rules[b][0] [MATCH,nowhere] error: proxy [nowhere] not found"},
      {"sub-rules: {x: [\"SUB-RULE,(NETWORK,tcp),DIRECT\"]}", "sub-rule[0:x] error: [DIRECT] not found"},
      {"listeners: [{name: a, type: http, port: 1}, {name: a, type: http, port: 2}]",
       "listener a is the duplicate name"},
      {"listeners: [{name: a, type: socks5, port: 1}]", "proxy 0: unsupport proxy type: socks5"},
      {"listeners: [{name: a, port: 1}]", "proxy 0: missing type"},
      {"listeners: [{type: mixed, port: 1}]", "ok"},
      {"listeners: [{name: a, type: mixed, port: -1}]", "proxy 0: invalid port '-1': intRanges error"},
      {"listeners: [{name: a, type: mixed, port: 65536}]", "proxy 0: invalid port '65536': intRanges error"},
      {"listeners: [{name: a, type: http, port: \"7890,7892-7893\", listen: \"::1\"}]", "ok"},
      {"listeners: [{name: a, type: http, listen: localhost}]",
       "proxy 0: listen localhost: ParseAddr(\"localhost\"): unable to parse IP"},
      {"listeners: [{name: a, type: tun}]", "ok"},
      {"tunnels: [\"tcp,127.0.0.1:1,127.0.0.1:2,nowhere\"]", "tunnel proxy nowhere not found"},
      {"external-ui-name: ../ui", "external UI name is not local: ../ui"},
      {"dns: {nameserver: [\"ftp://192.0.2.1\"]}", "DNS NameServer[0] unsupport scheme: ftp"},
      {"dns: {nameserver: [\"https://user:secret@dns\\texample/q\"]}",
       "DNS NameServer[0] format error: parse \"https://dns\\texample/q\": invalid character in host name"},
      {"dns: {default-nameserver: [\"dhcp://en0\"]}", "default nameserver should be pure IP"},
      {"dns: {default-nameserver: [\"tcp://dns.example\"]}", "default nameserver should be pure IP"},
      {"dns: {default-nameserver: [system, \"tls://192.0.2.1\", \"https://192.0.2.1/q\"]}", "ok"},
      {"dns: {enable: true, nameserver: []}", "if DNS configuration is turned on, NameServer cannot be empty"},
      {"hosts: {a.test: b.test, b.test: a.test}", "b.test, there is a cycle in domain name mapping"},
      {"hosts: {a.test: nodot}", "nodot is not a valid value"},
      {"sniffer: {sniff: {ftp: {ports: [\"21\"]}}}", "not find the sniffer[ftp]"},
      {"sniffer: {skip-dst-address: [\"rule-set:ads\"]}\nrule-providers: {ads: {type: file, behavior: domain}}",
       "error in skip-dst-address, error:rule provider type error, except ipcidr,actual Domain"},
      {"sniffer: {skip-domain: [\"rule-set:none\"]}", "error in skip-domain, error:not found rule-set: none"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.yaml), c.error) << c.yaml;
}

// The options of a proxy type and an inbound kind that the next test registers.
struct EchoOption {
  std::string Name;
  int Port = 0;
  static const structure::FieldTable<EchoOption>& Fields() {
    static const structure::FieldTable<EchoOption> t{
        structure::F<&EchoOption::Name>("Name", {{"proxy", "name"}, {"inbound", "name"}}),
        structure::F<&EchoOption::Port>("Port", {{"proxy", "port"}, {"inbound", "port"}}),
    };
    return t;
  }
};

class EchoListener final : public InboundListener {
 public:
  explicit EchoListener(EchoOption o) : o_(std::move(o)) {}
  std::string Address() const override { return {}; }
  Result<void> Close() override { return {}; }
  constant::InboundConfigPtr Config() const override { return nullptr; }
  Result<void> Listen(constant::Tunnel&) override { return {}; }
  std::string Name() const override { return o_.Name; }
  std::string RawAddress() const override { return "127.0.0.1:" + std::to_string(o_.Port); }

 private:
  EchoOption o_;
};

TEST_F(ParserTest, RegisteredKindsAreBuiltThroughTheRegistries) {
  adapter::registry::RegisterProxyType<EchoOption>("echo", [](const EchoOption& o) -> Result<ProxyAdapterPtr> {
    if (o.Port == 0) return Fail(Error("echo needs a port"));
    ValueMap decoded;
    decoded.Set("port", std::int64_t{o.Port});
    return NewStandInAdapter(constant::AdapterType::Relay, o.Name, std::move(decoded));
  });
  listener::registry::RegisterInboundKind<EchoOption>(
      "echo", [](const EchoOption& o) -> Result<InboundListenerPtr> { return std::make_shared<EchoListener>(o); });

  // The proxy decoder is weakly typed: the port may be a text.
  auto c = Parse("proxies: [{name: e, type: echo, port: \"8080\"}, {name: s, type: ss, port: 1}]\n"
                 "listeners: [{name: l, type: echo, port: 7}]");
  ASSERT_TRUE(c) << c.error().Text();
  const Config& cfg = **c;
  const auto* built = AsRecorded(*cfg.Proxies.at("e"));
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->type, constant::AdapterType::Relay);
  const auto* port = built->options.Find("port")->Get<std::int64_t>();
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(*port, 8080);
  // An unregistered type still stands in with its options.
  EXPECT_EQ(AsRecorded(*cfg.Proxies.at("s"))->options.Find("type")->Get<std::string>()->c_str(), std::string("ss"));
  auto* l = dynamic_cast<EchoListener*>(cfg.Listeners.at("l").get());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->RawAddress(), "127.0.0.1:7");

  EXPECT_EQ(ParseError("proxies: [{name: e, type: echo}]"), "proxy 0: key 'port' missing");
  EXPECT_EQ(ParseError("proxies: [{name: e, type: echo, port: 0}]"), "proxy 0: echo needs a port");

  adapter::registry::Types().Remove("echo");
  listener::registry::Kinds().Remove("echo");
}

// Sub-rules s00..sNN, each calling the next one twice; the last calls `last`.
std::string SubRuleDiamonds(int n, const std::string& last) {
  std::string y = "sub-rules:\n";
  for (int i = 0; i < n; ++i)
    y += fmt::format("  s{:02}: [\"SUB-RULE,(NETWORK,tcp),s{:02}\", \"SUB-RULE,(NETWORK,udp),s{:02}\"]\n", i, i + 1, i + 1);
  y += fmt::format("  s{:02}: [\"{}\"]\n", n, last);
  return y;
}

TEST_F(ParserTest, SubRuleDiamondsAreCheckedOncePerName) {
  // Without remembering checked names this walks 2^40 paths.
  EXPECT_EQ(ParseError(SubRuleDiamonds(40, "MATCH,DIRECT")), "ok");
  EXPECT_EQ(ParseError(SubRuleDiamonds(3, "SUB-RULE,(NETWORK,tcp),s01")),
            "sub-rule error: circular references [s00->s01->s02->s03->s01]");
}

TEST_F(ParserTest, HostileRulesFailWithTheirIndex) {
  std::string deep = "rules: [\"AND,";
  for (int i = 0; i < 12000; ++i) deep += "((NOT,";
  deep += "((DOMAIN,a))";
  for (int i = 0; i < 12000; ++i) deep += "))";
  deep += ",DIRECT\"]";
  EXPECT_NE(ParseError(deep).find("error: logic rule nested deeper than 1000 levels"), std::string::npos);
  EXPECT_EQ(ParseError("rules: [\"MATCH,DIRECT\"]\nx: &a [*a]").rfind("yaml: ", 0), 0u);
}

TEST_F(ParserTest, NestedSubRulesAreFreedWithTheirConfig) {
  auto c = Parse("sub-rules: {a: [\"SUB-RULE,(NETWORK,tcp),b\"], b: [\"MATCH,DIRECT\"]}\n"
                 "rules: [\"SUB-RULE,(NETWORK,tcp),a\"]");
  ASSERT_TRUE(c) << c.error().Text();
  std::weak_ptr<const SubRuleTable> table = (*c)->SubRules;
  ASSERT_FALSE(table.expired());
  c->reset();
  EXPECT_TRUE(table.expired());
}

TEST_F(ParserTest, GroupsSortAfterTheGroupsTheyList) {
  std::vector<ValueMap> groups;
  auto v = common::value::ParseYAML(
      "- {name: A, type: select, proxies: [B]}\n- {name: B, type: select, proxies: [C, DIRECT]}\n"
      "- {name: C, type: select}\n");
  for (const auto& e : *v->Get<common::value::List>()) groups.push_back(*e.Get<ValueMap>());
  ASSERT_TRUE(ProxyGroupsDagSort(groups));
  std::vector<std::string> order;
  for (const auto& g : groups) order.push_back(*g.Find("name")->Get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "A"}));
}

TEST_F(ParserTest, RuleSetsMustExist) {
  EXPECT_EQ(ParseError("rules: [\"RULE-SET,missing,DIRECT\"]"),
            "rules[0] [RULE-SET,missing,DIRECT] error: rule set [missing] not found");
}

TEST_F(ParserTest, NameServerForms) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    const char* entry;
    const char* net;
    const char* addr;
    const char* proxy = "";
    Params params = {};
  } cases[] = {
      {"192.0.2.1", "", "192.0.2.1:53"},
      {"2001:db8::1", "", "[2001:db8::1]:53"},
      {"192.0.2.1:5353", "", "192.0.2.1:5353"},
      {"dns.example:5353", "", "dns.example:5353"},
      {"udp://[2001:db8::2]", "", "[2001:db8::2]:53"},
      {"tcp://192.0.2.1", "tcp", "192.0.2.1:53"},
      {"tls://dns.example", "tcp-tls", "dns.example:853"},
      {"tls://dns.example:8853#DIRECT", "tcp-tls", "dns.example:8853", "DIRECT"},
      {"https://dns.example/dns-query", "https", "https://dns.example:443/dns-query"},
      {"https://u:p@dns.example:8443/q?x=1#proxy&h3=true&ecs=1.2.3.0/24", "https", "https://u:p@dns.example:8443/q",
       "proxy", {{"h3", "true"}, {"ecs", "1.2.3.0/24"}}},
      {"https://dns.example/q#a=1&a=2&p1&p2", "https", "https://dns.example:443/q", "p2", {{"a", "2"}}},
      {"http://192.0.2.1/q", "https", "http://192.0.2.1:80/q"},
      {"quic://dns.example", "quic", "dns.example:853"},
      {"quic://dns.example:784", "quic", "dns.example:784"},
      {"dhcp://en0", "dhcp", "en0"},
      {"dhcp://system", "system", ""},
      {"system", "system", ""},
      {"system://", "system", ""},
      {"rcode://refused", "rcode", "refused"},
      {"rcode://name_error#x", "rcode", "name_error", "x"},
  };
  for (const auto& c : cases) {
    auto r = ParseNameServer({c.entry}, false, false);
    ASSERT_TRUE(r) << c.entry << ": " << r.error().Text();
    ASSERT_EQ(r->size(), 1u) << c.entry;
    const auto& ns = (*r)[0];
    EXPECT_EQ(ns.Net, c.net) << c.entry;
    EXPECT_EQ(ns.Addr, c.addr) << c.entry;
    EXPECT_EQ(ns.ProxyName, c.proxy) << c.entry;
    EXPECT_EQ(Params(ns.Params.begin(), ns.Params.end()), c.params) << c.entry;
    EXPECT_FALSE(ns.PreferH3) << c.entry;
  }
  struct Bad {
    const char* entry;
    const char* error;
  } bad[] = {
      {"rcode://nxdomain", "DNS NameServer[0] format error: unsupported RCode type: nxdomain"},
      {"ftp://192.0.2.1", "DNS NameServer[0] unsupport scheme: ftp"},
  };
  for (const auto& b : bad) {
    auto r = ParseNameServer({b.entry}, false, false);
    ASSERT_FALSE(r) << b.entry;
    EXPECT_EQ(r.error().Text(), b.error);
  }
  // Respect-rules names "RULES" where no proxy is given; prefer-HTTP/3 is
  // each entry's; an equal entry is dropped.
  auto rr = ParseNameServer({"192.0.2.1", "192.0.2.2#DIRECT", "192.0.2.1:53", "udp://192.0.2.1"}, true, true);
  ASSERT_TRUE(rr);
  ASSERT_EQ(rr->size(), 2u);
  EXPECT_EQ((*rr)[0].ProxyName, "RULES");
  EXPECT_EQ((*rr)[1].ProxyName, "DIRECT");
  EXPECT_TRUE((*rr)[0].PreferH3);
  auto second = ParseNameServer({"192.0.2.1", "tcp://[::1"}, false, false);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Text().starts_with("DNS NameServer[1] format error: ")) << second.error().Text();
}

TEST_F(ParserTest, TunAddressAndIPv6) {
  InterfaceAddresses() = [] { return Result<std::vector<netip::Prefix>>(std::vector<netip::Prefix>{}); };
  unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  auto c = Parse("ipv6: true\ndns: {fake-ip-range: nonsense}\n");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->General.Inbound.Tun.Inet4Address->at(0).String(), "198.18.0.1/30");
  EXPECT_FALSE((*c)->General.Inbound.Tun.Options.Inet6Address);
  // "lan" on a machine without eligible addresses leaves an empty list.
  EXPECT_EQ(ParseError("hosts: {router.test: lan}"), "[] is not a valid value");
}

TEST_F(ParserTest, SubsystemsNotInstalledFailTheParse) {
  adapter::slots::NewBuiltin.Fill(nullptr);
  EXPECT_EQ(ParseError("rules: [\"MATCH,DIRECT\"]"), "adapters are not installed");
  InstallStandIns();
  adapter::outboundgroup::slots::NewSelector.Fill(nullptr);
  EXPECT_EQ(ParseError(""), "proxy groups are not installed");
  InstallStandIns();
  adapter::outboundgroup::slots::ParseProxyGroup.Fill(nullptr);
  EXPECT_EQ(ParseError("proxy-groups: [{name: A, type: select}]"), "proxy group[0]: proxy groups are not installed");
}

TEST_F(ParserTest, WildcardHostCycleEnds) {
  // *.b.test maps to x.b.test, which the wildcard matches again.
  EXPECT_EQ(ParseError("hosts: {\"*.b.test\": x.b.test, a.test: y.b.test}"),
            "a.test, there is a cycle in domain name mapping: a.test -> y.b.test -> x.b.test -> x.b.test");
}

}  // namespace
}  // namespace zentra::config
