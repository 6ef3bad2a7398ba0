/*
 * Pins down how documents become a RawConfig and how that is written back as JSON. Most cases
 * decode a short text or a testdata file, stop if decoding failed, then compare fields, JSON
 * values or the exact error text. They cover defaults, the differing YAML and JSON key rules, both
 * tunnel forms and scalars kept as written. One case changes the process-wide geodata switch and
 * has to put it back.
 */
#include "config/config.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zentra::config {
namespace {

// The macro has to be defined by the build, as a string literal naming the folder that holds
// testdata.
const std::filesystem::path kConfigTestdata = std::filesystem::path(QUARN_TEST_SOURCE_DIR) / "testdata";

// Reads in binary mode so line endings reach the parser unchanged. A file that cannot be opened
// gives an empty string, which as YAML would decode to the plain defaults and fail on the values
// checked later.
std::string ReadFile(const std::string& name) {
  std::ifstream in(kConfigTestdata / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RawConfig, EmptyDocumentGivesTheDefaults) {
  auto c = UnmarshalRawConfigYAML("");
  // ASSERT rather than EXPECT, because the next line dereferences the result and must not run on
  // an error.
  ASSERT_TRUE(c) << c.error().Text();
  auto j = RawConfigToJSON(*c);
  EXPECT_EQ(j["mode"], "rule");
  EXPECT_EQ(j["log-level"], "info");
  EXPECT_EQ(j["global-ua"], "korvo.zentra/1.10.0");
  EXPECT_EQ(j["bind-address"], "*");
  EXPECT_EQ(j["lan-allowed-ips"], nlohmann::ordered_json::parse(R"(["0.0.0.0/0","::/0"])"));
  EXPECT_TRUE(j["skip-auth-prefixes"].is_null());
  EXPECT_EQ(j["rule"], nlohmann::ordered_json::array());
  // Uses contains() because indexing a mutable JSON object with a missing key would insert a null
  // there.
  EXPECT_FALSE(j.contains("rules"));
  EXPECT_EQ(j["dns"]["default-nameserver"],
            nlohmann::ordered_json::parse(R"(["114.114.114.114","223.5.5.5","8.8.8.8","1.0.0.1"])"));
  EXPECT_EQ(j["dns"]["enhanced-mode"], "redir-host");
  EXPECT_EQ(j["dns"]["nameserver"].size(), 2u);
  EXPECT_EQ(j["tun"]["stack"], "gVisor");
  EXPECT_EQ(j["tun"]["AutoDetectInterface"], true);
  EXPECT_FALSE(j["tun"].contains("mtu"));               // omitted when empty
  EXPECT_EQ(j["tun"]["file-descriptor"], 0);             // never omitted
  EXPECT_EQ(j["tun"]["inet6-address"][0], "fdfe:dcba:9876::1/126");
  EXPECT_EQ(j["tuic-server"]["max-idle-time"], 15000);
  EXPECT_FALSE(j["tuic-server"].contains("users"));
  EXPECT_EQ(j["experimental"]["QUICDisableECN"], true);
  EXPECT_EQ(j["tls"]["custom-certifactes"], nullptr);
  EXPECT_EQ(j["external-controller-cors"]["allow-origins"][0], "*");
  EXPECT_EQ(j["find-process-mode"], "strict");
}

TEST(RawConfig, YAMLDocumentDecodesOverTheDefaults) {
  auto c = UnmarshalRawConfigYAML(ReadFile("small.yaml"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->MixedPort, 7890);
  EXPECT_EQ(c->Mode, TunnelMode::Global);
  EXPECT_EQ(c->LogLevel, LogLevel::Warning);
  // The optional is dereferenced directly; it holds a value even without the document, as the
  // defaults fill it.
  ASSERT_EQ(c->LanAllowedIPs->size(), 1u);  // replaces both defaults
  ASSERT_EQ(c->Tunnels->size(), 2u);
  // Relies on the memberwise equality of Tunnel, so the order of the networks is tested as well.
  EXPECT_EQ((*c->Tunnels)[0], (Tunnel{{"tcp", "udp"}, "127.0.0.1:6553", "127.0.0.1:53", "proxy"}));
  EXPECT_EQ((*c->Tunnels)[1].Target, "127.0.0.1:80");
  EXPECT_EQ(c->Rule, std::vector<std::string>{"MATCH,DIRECT"});
  EXPECT_EQ(*c->Proxy[0].Find("port"), Value("8388"));  // a quoted scalar stays text
  EXPECT_TRUE(c->DNS.Enable);
  EXPECT_EQ(c->DNS.NameServer, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(c->DNS.DefaultNameserver.size(), 4u);  // section keeps other defaults
  EXPECT_EQ(c->DNS.FakeIPRange, "198.18.0.1/16");
  EXPECT_EQ(c->DNS.NameServerPolicy->begin()->key, "z.example");  // document order
  EXPECT_EQ(c->Tun.Stack, TUNStack::TunSystem);
  EXPECT_EQ(c->Tun.MTU, 1500u);
  EXPECT_TRUE(c->Tun.AutoRoute);
  // at() throws when the protocol is missing, so the entry itself is tested along with its unset
  // option.
  EXPECT_FALSE(c->Sniffer.Sniff.at("HTTP").OverrideDest.has_value());
  EXPECT_EQ(c->Sniffer.Sniff.at("TLS").OverrideDest, true);
  auto j = RawConfigToJSON(*c);
  EXPECT_EQ(j["mode"], "global");
  EXPECT_EQ(j["tunnels"][0]["network"], nlohmann::ordered_json::parse(R"(["tcp","udp"])"));
  EXPECT_EQ(j["tun"]["mtu"], 1500);
}

// Uses a separate file because the same setting can have another key in JSON, or just its field
// name.
TEST(RawConfig, JSONKeysFollowTheirOwnRules) {
  auto c = UnmarshalRawConfigJSON(ReadFile("small.json"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->MixedPort, 7890);
  EXPECT_EQ(c->Mode, TunnelMode::Direct);  // keys without regard to case
  EXPECT_TRUE(c->Rule.empty());            // "rules" is not the JSON key
  EXPECT_FALSE(c->Experimental.IP4PEnable);
  EXPECT_FALSE(c->Tun.AutoDetectInterface);
  EXPECT_TRUE(c->Tun.Enable);
  // Numbers inside option maps keep their text.
  EXPECT_EQ(*c->Proxy[0].Find("port"), Value(common::value::Number{"8388"}));
  EXPECT_EQ(*c->Proxy[0].Find("ratio"), Value(common::value::Number{"1.50"}));
}

TEST(RawConfig, ExperimentalFieldNamesInJSON) {
  // The first key matches the field name exactly and the second differs in case, so both ways of
  // reaching a field without a JSON key are tried.
  auto c = UnmarshalRawConfigJSON(R"({"experimental": {"IP4PEnable": true}, "tun": {"AUTODETECTINTERFACE": false}})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Experimental.IP4PEnable);
  EXPECT_FALSE(c->Tun.AutoDetectInterface);
}

// Compares whole messages, including the dotted path and index of the failing key, so any
// rewording in the decoder or the enum parsers shows up here.
TEST(RawConfig, Errors) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"mode: sideways\n", "cannot parse 'mode' as constant.TunnelMode: invalid mode"},
           {"log-level: loud\n", "cannot parse 'log-level' as log.LogLevel: invalid log-level"},
           {"find-process-mode: x\n", "cannot parse 'find-process-mode' as constant.FindProcessMode: invalid find process mode"},
           {"tun: {stack: lwip}\n", "cannot parse 'tun.stack' as constant.TUNStack: invalid tun stack"},
           {"tun: {exclude-src-port: [70000]}\n", "'tun.exclude-src-port[0]' value 70000 out of range for uint16"},
           {"tunnels: [tcp,127.0.0.1:1]\n", "invalid tunnel config tcp"},
           {"tunnels: ['sctp,127.0.0.1:1,127.0.0.1:2']\n", "invalid tunnel network sctp"},
           {"tunnels: ['tcp,127.0.0.1,127.0.0.1:2']\n", "invalid tunnel target or address 127.0.0.1"},
           {"port: '7890'\n", "'port' expected type 'uint16', got unconvertible type 'string'"},
       }) {
    auto r = UnmarshalRawConfigYAML(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().Text(), c.error) << c.yaml;
  }
}

// The map form of a tunnel is taken as written; only the text form is checked.
TEST(RawConfig, TunnelMapFormIsNotChecked) {
  // "sctp" and an address without a port would both be refused in text form; here they must arrive
  // unchanged.
  auto r = UnmarshalRawConfigYAML("tunnels: [{network: [sctp], address: '127.0.0.1', target: nowhere}]\n");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->Tunnels && r->Tunnels->size() == 1u);
  EXPECT_EQ((*r->Tunnels)[0].Network, std::vector<std::string>{"sctp"});
  EXPECT_EQ((*r->Tunnels)[0].Address, "127.0.0.1");
  EXPECT_EQ((*r->Tunnels)[0].Target, "nowhere");
}

TEST(RawConfig, GeodataModeDefaultFollowsTheSwitch) {
  // Depends on the switch being off at the start, which is why the last line of this test turns it
  // off again for others in the same process.
  EXPECT_FALSE(DefaultRawConfig().GeodataMode);
  SetGeodataMode(true);
  // The document does not mention geodata mode, so the true can come only from the defaults laid
  // beneath it.
  EXPECT_TRUE(UnmarshalRawConfigYAML("port: 1\n")->GeodataMode);
  SetGeodataMode(false);
}

// A text field takes any YAML scalar as the reader gives it: a number or a
// bool as it is written in the document, at the top level and in nested
// sections, in lists and maps of texts, through anchors and merge keys. A
// list or a map where a text belongs still fails.
TEST(RawConfig, TextFieldsTakeAnyScalarAsWritten) {
  struct Case {
    const char* yaml;
    // A JSON pointer uses the JSON key, which may differ from the YAML one: `rules` in the
    // document is looked up as /rule/1.
    const char* pointer;  // into the JSON form
    nlohmann::json want;
  };
  using nlohmann::json;
  // The scalars are chosen so that a round trip through a number or bool would alter them: 012345
  // would lose its zero, 0x1F would turn into 31, and True would become true. 18446744073709551615
  // is the largest unsigned 64-bit value. Repeated keys check that the text noted for the earlier
  // scalar does not outlive it, so server 0123 followed by 5 gives "5".
  const Case cases[] = {
      {"secret: 12345\n", "/secret", "12345"},
      {"secret: 012345\n", "/secret", "012345"},  // not 12345: the text as written
      {"secret: 0x1F\n", "/secret", "0x1F"},
      {"secret: True\n", "/secret", "True"},
      {"secret: -1.50\n", "/secret", "-1.50"},
      {"secret: 18446744073709551615\n", "/secret", "18446744073709551615"},
      {"interface-name: 0\n", "/interface-name", "0"},
      {"global-ua: 1.10\n", "/global-ua", "1.10"},
      {"external-controller: 9090\n", "/external-controller", "9090"},
      {"bind-address: 0\n", "/bind-address", "0"},
      {"authentication: [12345]\n", "/authentication/0", "12345"},
      {"rules: [1, true]\n", "/rule/1", "true"},
      {"sub-rules: {a: [1e3]}\n", "/sub-rules/a/0", "1e3"},
      {"dns: {listen: 53, nameserver: [1, 2.5]}\n", "/dns/nameserver/1", "2.5"},
      {"dns: {listen: 53}\n", "/dns/listen", "53"},
      {"dns: {fallback-filter: {geoip-code: 86}}\n", "/dns/fallback-filter/geoip-code", "86"},
      {"ntp: {server: 123, dialer-proxy: false}\n", "/ntp/dialer-proxy", "false"},
      {"tun: {device: 0, dns-hijack: [53]}\n", "/tun/dns-hijack/0", "53"},
      {"tun: {device: 0}\n", "/tun/device", "0"},
      {"tuic-server: {users: {u: 0777}, token: [1]}\n", "/tuic-server/users/u", "0777"},
      {"iptables: {inbound-interface: 0, bypass: [10]}\n", "/iptables/bypass/0", "10"},
      {"geox-url: {geoip: 1}\n", "/geox-url/geoip", "1"},
      {"tls: {certificate: 1, custom-certifactes: [2]}\n", "/tls/custom-certifactes/0", "2"},
      {"sniffer: {sniff: {HTTP: {ports: [80, 8080-8880]}, TLS: {ports: [443]}}}\n", "/sniffer/sniff/HTTP/ports",
       json::array({"80", "8080-8880"})},
      {"sniffer: {force-domain: [1], port-whitelist: [0443]}\n", "/sniffer/port-whitelist/0", "0443"},
      {"experimental: {fingerprints: [1]}\n", "/experimental/Fingerprints/0", "1"},
      // Anchors and merge keys give the text of the scalar they copy.
      {"x: &p 0443\nsniffer: {sniff: {TLS: {ports: [*p, *p]}}}\n", "/sniffer/sniff/TLS/ports/1", "0443"},
      {"base: &b {server: 0123, dialer-proxy: 1e3}\nntp: {<<: *b, port: 1}\n", "/ntp/server", "0123"},
      {"base: &b {server: 0123, dialer-proxy: 1e3}\nntp: {<<: *b, port: 1}\n", "/ntp/dialer-proxy", "1e3"},
      {"base: &b {ports: [0443]}\nsniffer: {sniff: {TLS: *b}}\n", "/sniffer/sniff/TLS/ports/0", "0443"},
      // A later key replaces an earlier one, its text too.
      {"secret: 01\nsecret: 02\n", "/secret", "02"},
      {"ntp: {server: 0123}\nntp: {server: 5}\n", "/ntp/server", "5"},
      {"ntp: {server: 0123}\nntp: {server: 5, dialer-proxy: 07}\n", "/ntp/dialer-proxy", "07"},
      // Numbers where numbers belong stay numbers.
      {"mixed-port: 7890\nsecret: 7890\n", "/mixed-port", 7890},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalRawConfigYAML(c.yaml);
    ASSERT_TRUE(r) << c.yaml << r.error().Text();
    // Converted from the ordered JSON type to the plain one so that the pointer and the expected
    // value are of the same type.
    const auto j = nlohmann::json(RawConfigToJSON(*r));
    const json::json_pointer at(c.pointer);
    // Stops here if the path is missing, since at() would throw, and prints the whole document to
    // show what was there.
    ASSERT_TRUE(j.contains(at)) << c.yaml << j.dump();
    EXPECT_EQ(j.at(at), c.want) << c.yaml;
  }
  // Taking any scalar as text does not extend to containers. The [[80]] case puts a list one level
  // too deep, and its error must name the map key and the index, as in sniff[HTTP].ports[0].
  for (const auto& [yaml, error] : std::initializer_list<std::pair<const char*, const char*>>{
           {"secret: [1]\n", "'secret' expected type 'string', got unconvertible type '[]interface {}'"},
           {"secret: {a: 1}\n", "'secret' expected type 'string', got unconvertible type 'map[string]interface {}'"},
           {"sniffer: {sniff: {HTTP: {ports: [[80]]}}}\n",
            "'sniffer.sniff[HTTP].ports[0]' expected type 'string', got unconvertible type '[]interface {}'"},
       }) {
    auto r = UnmarshalRawConfigYAML(yaml);
    // The error may be read only once the result is known to have failed.
    ASSERT_FALSE(r) << yaml;
    EXPECT_EQ(r.error().Text(), error) << yaml;
  }
}

}  // namespace
}  // namespace zentra::config
