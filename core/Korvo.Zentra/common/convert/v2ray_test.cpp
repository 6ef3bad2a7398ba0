/*
 * Pins down how share links become proxy entries by comparing the JSON form of the result with
 * expected values. Convert runs a whole body through ConvertsV2Ray, and One narrows that to a body
 * that must give a single entry. Several tests hand a bad link to ConvertsV2Ray alone: dropping it
 * leaves nothing, so the refusal shows as a failed call. ordered_json compares objects as
 * sequences, so comparing a whole entry or option map also fixes the order of its keys. UniqueName
 * and TryDecodeBase64Link are tested directly as well.
 */
#include "common/convert/v2ray.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64/base64.h"
#include "testing/log_capture.h"

namespace zentra::common::convert {
namespace {

using base64::Encode;
using base64::Encoding;
using nlohmann::ordered_json;

// The entries of a body as one JSON array, for compact comparisons.
ordered_json Convert(std::string_view body) {
  auto r = ConvertsV2Ray(body);
  // A failure is recorded without ending the test; the check below then keeps the missing result
  // from being read, and the caller gets an empty array.
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  ordered_json out = ordered_json::array();
  if (r)
    for (const auto& e : *r) out.push_back(value::ToJSON(value::Value(e)));
  return out;
}

// The size check does not stop the test, so an empty list gives a null value here, and the
// caller's field comparisons fail one by one.
ordered_json One(std::string_view line) {
  auto all = Convert(line);
  EXPECT_EQ(all.size(), 1u) << all.dump();
  return all.empty() ? ordered_json() : all[0];
}

TEST(ConvertsV2Ray, Base64BodyWithLineBreaksAndPlainBody) {
  const std::string links = "trojan://pw@a.example:443#A\nsocks5://b.example:1080#B\n";
  std::string encoded = Encode(links, Encoding::Std);
  // Wrapped every 76 characters, as mail-style encoders write it.
  std::string wrapped;
  for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
  auto a = Convert(wrapped);
  auto b = Convert(links);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[0]["name"], "A");
  EXPECT_EQ(a[1]["type"], "socks5");
}

// The counter belongs to the name, not to the surviving entries. The four links take HK, HK-01,
// HK-02 and HK-03 in turn, and HK-02 vanishes with the dropped vless link.
TEST(ConvertsV2Ray, DuplicateNamesAndDroppedLinkKeepsCounter) {
  auto all = Convert(
      "socks5://h1:1#HK\nsocks5://h2:2#HK\n"
      "vless://uuid@h3#HK\n"  // no port: dropped after its name was taken
      "socks5://h4:4#HK\n");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["name"], "HK");
  EXPECT_EQ(all[1]["name"], "HK-01");
  EXPECT_EQ(all[2]["name"], "HK-03");

  NameRegistry names;
  // These calls give N and then N-01 to N-99, so the next one shows that two digits are a minimum
  // width and not a limit. The empty name is counted like any other.
  for (int i = 0; i < 100; ++i) UniqueName(names, "N");
  EXPECT_EQ(UniqueName(names, "N"), "N-100");
  EXPECT_EQ(UniqueName(names, ""), "");
  EXPECT_EQ(UniqueName(names, ""), "-01");
}

TEST(ConvertsV2Ray, MixedListKeepsGoodLines) {
  // Each dropped line fails in its own way: no scheme, an unsupported scheme, or a body that is
  // not base64. The spaces and carriage return after the trojan link must not end up in its name.
  auto all = Convert(
      "not a link\n"
      "ftp://x:1#skip\n"
      "ssr://%%%\n"
      "trojan://pw@t.example:443#T  \r\n"
      "vmess://@@@\n"
      "http://p.example:8080#P\n");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["name"], "T");
  EXPECT_EQ(all[1]["name"], "P");
}

TEST(ConvertsV2Ray, NothingRecognisedFails) {
  for (std::string_view body : {"", "hello\nworld", "ftp://x:1", Encode("gopher://a:1", Encoding::Std).c_str()}) {
    auto r = ConvertsV2Ray(body);
    ASSERT_FALSE(r) << body;
    // An empty body is an error too, not an empty list, so a caller that gets a result has at
    // least one entry.
    EXPECT_EQ(r.error().Text(), "convert v2ray subscribe error: format invalid");
  }
}

TEST(ConvertsV2Ray, ShadowsocksForms) {
  // The password holds both separators on purpose: the cipher ends at the first colon, and the
  // server starts after the last @. The port stays text, as it stood in the link.
  const ordered_json want = {{"name", "SS"},          {"type", "ss"},        {"server", "1.2.3.4"},
                             {"port", "8388"},        {"cipher", "aes-256-gcm"}, {"password", "p@ss:word"},
                             {"udp", true}};
  const std::string sip002 =
      "ss://" + Encode("aes-256-gcm:p@ss:word", Encoding::RawURL) + "@1.2.3.4:8388#SS";
  // Here the server and port are inside the base64 as well, so the text has two @ signs once
  // decoded, and only the last one ends the password.
  const std::string legacy = "ss://" + Encode("aes-256-gcm:p@ss:word@1.2.3.4:8388", Encoding::RawStd) + "#SS";
  // Credentials in clear text need %40 and %3A for the @ and the colon of the password.
  const std::string clear = "ss://aes-256-gcm:p%40ss%3Aword@1.2.3.4:8388#SS";
  EXPECT_EQ(One(sip002), want);
  EXPECT_EQ(One(legacy), want);
  EXPECT_EQ(One(clear), want);

  // The plugin parameter unescapes to obfs-local;obfs=http;obfs-host=cdn.example. The entry uses
  // the name obfs and the shorter keys mode and host, and uot=1 becomes udp-over-tcp.
  auto obfs = One("ss://" + Encode("chacha20-ietf-poly1305:pw", Encoding::RawURL) +
                  "@h.example:443?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.example&uot=1#O");
  EXPECT_EQ(obfs["plugin"], "obfs");
  EXPECT_EQ(obfs["plugin-opts"], (ordered_json{{"mode", "http"}, {"host", "cdn.example"}}));
  EXPECT_EQ(obfs["udp-over-tcp"], true);

  // The tls item has no value among the plugin's options; its presence alone must give true.
  auto v2 = One("ss://" + Encode("aes-128-gcm:pw", Encoding::RawURL) +
                "@h.example:443?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Btls%3Bhost%3Dw.example%3Bpath%3D%2Fws#V");
  EXPECT_EQ(v2["plugin"], "v2ray-plugin");
  EXPECT_EQ(v2["plugin-opts"],
            (ordered_json{{"mode", "websocket"}, {"host", "w.example"}, {"path", "/ws"}, {"tls", true}}));
}

TEST(ConvertsV2Ray, ShadowsocksR) {
  auto part = [](std::string_view s) { return Encode(s, Encoding::RawURL); };
  // Base64 is nested here: the password, remarks and obfsparam are encoded one by one, then the
  // whole text again. The empty protoparam must leave no key in the entry, which the full
  // comparison below checks.
  auto link = [&](std::string_view head) {
    return "ssr://" + Encode(std::string(head) + "/?remarks=" + part("R 1") + "&obfsparam=" + part("o.example") +
                                 "&protoparam=",
                             Encoding::RawURL);
  };
  auto e = One(link("s.example:443:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" + part("secret")));
  EXPECT_EQ(e, (ordered_json{{"name", "R 1"},
                             {"type", "ssr"},
                             {"server", "s.example"},
                             {"port", "443"},
                             {"cipher", "aes-256-cfb"},
                             {"password", "secret"},
                             {"obfs", "tls1.2_ticket_auth"},
                             {"protocol", "auth_aes128_md5"},
                             {"udp", true},
                             {"obfs-param", "o.example"}}));
  // The head must have exactly six fields separated by colons; these have five and seven.
  for (std::string_view head : {"a:1:p:c:o", "a:1:p:c:o:x:y"}) {
    auto r = ConvertsV2Ray(link(head));
    EXPECT_FALSE(r) << head;
  }
}

// The user part decides the kind of login: with a password it is a uuid and password pair, alone
// it is a token.
TEST(ConvertsV2Ray, TuicCredentials) {
  auto full = One("tuic://uuid-1:pw@t.example:443?congestion_control=bbr&alpn=h3,h2&disable_sni=1#T");
  EXPECT_EQ(full["uuid"], "uuid-1");
  EXPECT_EQ(full["password"], "pw");
  EXPECT_FALSE(full.contains("token"));
  EXPECT_EQ(full["alpn"], (ordered_json{"h3", "h2"}));
  EXPECT_EQ(full["congestion-controller"], "bbr");
  EXPECT_EQ(full["disable-sni"], true);
  // Only the value 1 switches disable_sni on; true leaves the key out of the entry.
  auto token = One("tuic://tok@t.example:443?disable_sni=true#T");
  EXPECT_EQ(token["token"], "tok");
  EXPECT_FALSE(token.contains("uuid"));
  EXPECT_FALSE(token.contains("disable-sni"));
}

TEST(ConvertsV2Ray, VMessJSONWithEarlyData) {
  const std::string json =
      R"({"v":"2","ps":"VM","add":"v.example","port":443,"id":"uuid-2","aid":0,"net":"ws",)"
      R"("host":"cdn.example","path":"/path?ed=2048","tls":"tls","sni":"s.example"})";
  auto e = One("vmess://" + Encode(json, Encoding::Std));
  EXPECT_EQ(e["name"], "VM");
  EXPECT_EQ(e["port"], 443);  // a JSON number stays a number
  EXPECT_EQ(e["tls"], true);
  EXPECT_EQ(e["servername"], "s.example");
  EXPECT_EQ(e["network"], "ws");
  // The ed parameter is cut from the path and becomes the early data size, a number, along with
  // the header that carries the data.
  EXPECT_EQ(e["ws-opts"], (ordered_json{{"headers", {{"Host", "cdn.example"}}},
                                        {"max-early-data", 2048},
                                        {"early-data-header-name", "Sec-WebSocket-Protocol"},
                                        {"path", "/path"}}));

  // Taking ed out rebuilds the rest of the query with its keys sorted, so b=2&a=1&ed=9 comes back
  // as a=1&b=2.
  auto kept = One("vmess://" + Encode(R"({"ps":"K","add":"a","port":"1","id":"u","net":"ws","path":"/p?b=2&a=1&ed=9"})",
                                      Encoding::Std));
  EXPECT_EQ(kept["ws-opts"]["path"], "/p?a=1&b=2");
  // The net value http means HTTP/2 and gives h2, while plain http needs net tcp with type http.
  // Without a path in the JSON, the latter falls back to a single slash.
  auto h2 = One("vmess://" + Encode(R"({"ps":"H","add":"a","port":"1","id":"u","net":"http"})", Encoding::Std));
  EXPECT_EQ(h2["network"], "h2");
  auto http = One("vmess://" + Encode(R"({"ps":"H","add":"a","port":"1","id":"u","net":"tcp","type":"http"})",
                                      Encoding::Std));
  EXPECT_EQ(http["network"], "http");
  EXPECT_EQ(http["http-opts"], (ordered_json{{"path", {"/"}}, {"headers", ordered_json::object()}}));
}

TEST(ConvertsV2Ray, VMessURLForm) {
  // The other vmess form is an ordinary URL instead of base64 JSON. It names no alterId, so the
  // entry gets the number 0.
  auto e = One("vmess://uuid-3@v.example:8443?type=grpc&serviceName=svc&security=tls&encryption=aes-128-gcm#G");
  EXPECT_EQ(e["type"], "vmess");
  EXPECT_EQ(e["uuid"], "uuid-3");
  EXPECT_EQ(e["grpc-opts"], (ordered_json{{"grpc-service-name", "svc"}}));
  EXPECT_EQ(e["alterId"], 0);
  EXPECT_EQ(e["cipher"], "aes-128-gcm");
  EXPECT_EQ(e["tls"], true);
}

TEST(ConvertsV2Ray, VlessReality) {
  // Reality implies tls. What the link leaves out is filled in: the chrome fingerprint, xudp, and
  // tcp with default http-opts; the flow is put in lower case.
  auto e = One("vless://uuid-4@r.example:443?security=reality&pbk=PK&sid=01ab&sni=www.example&flow=XTLS-Vision#R");
  EXPECT_EQ(e["tls"], true);
  EXPECT_EQ(e["client-fingerprint"], "chrome");
  EXPECT_EQ(e["reality-opts"], (ordered_json{{"public-key", "PK"}, {"short-id", "01ab"}}));
  EXPECT_EQ(e["xudp"], true);
  EXPECT_EQ(e["flow"], "xtls-vision");
  EXPECT_EQ(e["servername"], "www.example");
  EXPECT_EQ(e["network"], "tcp");
  EXPECT_EQ(e["http-opts"], (ordered_json{{"path", {"/"}}, {"headers", ordered_json::object()}}));

  // An explicit packetEncoding of packet replaces the xudp default. The early data size comes from
  // the link's own query here, not from the path.
  auto ws = One("vless://u@w.example:80?type=ws&path=%2Fws&host=h.example&ed=2048&packetEncoding=packet#W");
  EXPECT_EQ(ws["packet-addr"], true);
  EXPECT_FALSE(ws.contains("xudp"));
  EXPECT_EQ(ws["ws-opts"]["path"], "/ws");
  EXPECT_EQ(ws["ws-opts"]["max-early-data"], 2048);
  EXPECT_EQ(ws["ws-opts"]["headers"]["Host"], "h.example");
  // The link gives no User-Agent, so the test asks only that one was filled in.
  EXPECT_FALSE(ws["ws-opts"]["headers"]["User-Agent"].get<std::string>().empty());
}

TEST(ConvertsV2Ray, VlessWithoutPortOrBadEarlyDataIsSkipped) {
  // The capture must exist before the conversions, since the reasons for dropping a link show up
  // only in the log.
  testing::LogCapture logs;
  EXPECT_FALSE(ConvertsV2Ray("vless://secret-uuid@h.example#N"));
  EXPECT_FALSE(ConvertsV2Ray("vless://secret-uuid@h.example:1?type=ws&ed=abc#N"));
  // Twenty digits exceed even an unsigned 64-bit integer, so this must fail as out of range,
  // unlike abc, which is no number at all.
  EXPECT_FALSE(ConvertsV2Ray("vless://secret-uuid@h.example:1?type=ws&ed=99999999999999999999#N"));
  EXPECT_TRUE(logs.Has("error:url.Port() is empty line:vless://h.example#N"));
  // The number parser's own error, whichever it is.
  EXPECT_TRUE(logs.Has(R"(bad WebSocket max early data size: parsing \"abc\": invalid syntax)")) << logs.All();
  EXPECT_TRUE(logs.Has(R"(bad WebSocket max early data size: parsing \"99999999999999999999\": value out of range)"))
      << logs.All();
  EXPECT_FALSE(logs.Has("secret-uuid"));  // the credential stays out of the log
}

TEST(ConvertsV2Ray, TrojanAndHysteria) {
  auto t = One("trojan://pw@t.example:443?allowInsecure=1&sni=s.example&type=ws&path=%2Fx#T");
  EXPECT_EQ(t["skip-cert-verify"], true);
  EXPECT_EQ(t["network"], "ws");
  EXPECT_EQ(t["ws-opts"]["path"], "/x");
  EXPECT_EQ(t["client-fingerprint"], "chrome");

  // Hysteria accepts several spellings: peer stands for sni, and the rates come from upmbps or
  // down. They stay text in the entry.
  auto h = One("hysteria://h.example:443?peer=p.example&upmbps=10&down=20&auth=A&insecure=true#H");
  EXPECT_EQ(h["sni"], "p.example");
  EXPECT_EQ(h["up"], "10");
  EXPECT_EQ(h["down"], "20");
  EXPECT_EQ(h["auth_str"], "A");
  EXPECT_EQ(h["skip-cert-verify"], true);

  // Both schemes give one type. A missing port becomes 443, and a user part with a colon is kept
  // whole as the password.
  auto all = Convert("hy2://secret@h.example?sni=s#A\nhysteria2://u:p@h.example:8443#B\n");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["type"], "hysteria2");
  EXPECT_EQ(all[0]["port"], "443");
  EXPECT_EQ(all[0]["password"], "secret");
  EXPECT_EQ(all[1]["type"], "hysteria2");
  EXPECT_EQ(all[1]["password"], "u:p");
}

TEST(ConvertsV2Ray, ProxyFamily) {
  struct Case {
    std::string link;
    ordered_json want;
  };
  const std::string b64 = Encode("user:pass", Encoding::Std);
  // Without a fragment the name is host and port. A user part without a colon is read as base64,
  // and with no user part both credentials are present but empty. https differs from http by the
  // tls key, not by its type.
  const std::vector<Case> cases = {
      {"socks5h://u:p@127.0.0.1:1080",
       {{"name", "127.0.0.1:1080"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", "1080"},
        {"username", "u"}, {"password", "p"}, {"skip-cert-verify", false}}},
      {"https://" + b64 + "@p.example:443#S",
       {{"name", "S"}, {"type", "http"}, {"server", "p.example"}, {"port", "443"}, {"username", "user"},
        {"password", "pass"}, {"skip-cert-verify", false}, {"tls", true}}},
      {"https://p.example:443?allowInsecure=1#I",
       {{"name", "I"}, {"type", "http"}, {"server", "p.example"}, {"port", "443"}, {"username", ""},
        {"password", ""}, {"skip-cert-verify", true}, {"tls", true}}},
      {"socks://p.example:1080?insecure=1#K",
       {{"name", "K"}, {"type", "socks5"}, {"server", "p.example"}, {"port", "1080"}, {"username", ""},
        {"password", ""}, {"skip-cert-verify", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(One(c.link), c.want) << c.link;
  // No port is assumed for http, unlike hysteria2 above.
  EXPECT_FALSE(ConvertsV2Ray("http://no-port.example#X"));
}

TEST(ConvertsV2Ray, AnyTLS) {
  // The single credential fills both username and password.
  auto e = One("anytls://pw@a.example:443?sni=s&insecure=1");
  EXPECT_EQ(e["name"], "a.example:443");
  EXPECT_EQ(e["username"], "pw");
  EXPECT_EQ(e["password"], "pw");
  EXPECT_EQ(e["skip-cert-verify"], true);
}

TEST(TryDecodeBase64Link, PadsShortText) {
  EXPECT_EQ(*TryDecodeBase64Link("YWI"), "ab");
  EXPECT_EQ(*TryDecodeBase64Link("YWI="), "ab");
  // This text is valid only in the URL-safe alphabet: its 18 bits give the bytes fb and ff, with
  // two bits left over.
  EXPECT_EQ(*TryDecodeBase64Link("-_8"), "\xfb\xff");
  EXPECT_FALSE(TryDecodeBase64Link("!!!"));
}

// Names from escapes that are no UTF-8 are UTF-8 in the entries, and are
// told apart as they are shown.
TEST(ConvertsV2Ray, NamesAndTextsAreValidUTF8) {
  // The first two names differ as bytes, but each becomes two replacement characters and bad. The
  // second must get -01, so names have to be cleaned before they are counted.
  const auto all = Convert(
      "ss://YWVzLTEyOC1nY206cHc=@127.0.0.1:9#%FF%FEbad\n"
      "ss://YWVzLTEyOC1nY206cHc=@127.0.0.1:9#%FE%FFbad\n"
      "trojan://p%C3%28w@127.0.0.1:9?sni=x%FF.test#t\n");
  // The replace handler keeps the failure message itself from throwing on invalid UTF-8.
  ASSERT_EQ(all.size(), 3u) << all.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  EXPECT_EQ(all[0]["name"], "\xEF\xBF\xBD\xEF\xBF\xBD" "bad");
  EXPECT_EQ(all[1]["name"], "\xEF\xBF\xBD\xEF\xBF\xBD" "bad-01");
  // C3 opens a two-byte sequence that 28 cannot continue, so only C3 is replaced and the bracket
  // stays.
  EXPECT_EQ(all[2]["password"], "p\xEF\xBF\xBD(w");
  EXPECT_EQ(all[2]["sni"], "x\xEF\xBF\xBD.test");
  EXPECT_NO_THROW((void)all.dump()) << "a strict JSON writer fails on none of them";
}

}  // namespace
}  // namespace zentra::common::convert
