// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/parser.h"

#include <gtest/gtest.h>

#include "adapter/outbound/register.h"
#include "common/net/socket/loopback.h"
#include "constant/enums.h"
#include "constant/metadata.h"
#include "context/context.h"

namespace zentra::adapter {
namespace {

// The types must be registered before ParseProxy looks up a builder. This runs for each entry, so
// registering has to bear repeats. The text must hold a YAML map.
Result<std::shared_ptr<Proxy>> Parse(const std::string& yaml) {
  outbound::RegisterProxyTypes();
  auto v = common::value::ParseYAML(yaml);
  EXPECT_TRUE(v) << yaml;
  return ParseProxy(*v->Get<common::value::Map>());
}

TEST(ParseProxy, KindsByTheirTypeKeyword) {
  struct Case {
    std::string yaml, want;  // want: "Kind name", or the error text
  };
  // A type that is a number counts as missing, and "SS" fails because the type keyword is matched
  // with its case. A quoted port still decodes, and vmess takes an id that is not in UUID form.
  const Case cases[] = {
      {"{name: d, type: direct, ip-version: ipv4}", "Direct d"},
      {"{name: n, type: dns}", "Dns n"},
      {"{name: r, type: reject}", "Reject r"},
      {"{name: h, type: http, server: 127.0.0.1, port: '8080'}", "Http h"},
      {"{name: s, type: socks5, server: 127.0.0.1, port: 1080, udp: true}", "Socks5 s"},
      {"{name: d, type: direct, smux: {enabled: true}}", "Direct d"},
      {"{name: x, type: 5}", "missing type"},
      {"{name: x}", "missing type"},
      {"{name: x, type: SS}", "unsupport proxy type: SS"},
      {"{name: v, type: vmess, server: 127.0.0.1, port: 1, uuid: x, alterId: 0, cipher: auto}", "Vmess v"},
      {"{name: h, type: http, port: 1}", "key 'server' missing"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.yaml);
    // Success and failure are brought into one text, so an entry that parses when it should fail
    // shows up as a plain mismatch.
    const std::string got = p ? std::string(constant::String((*p)->Type())) + " " + (*p)->Name() : p.error().Text();
    EXPECT_EQ(got, c.want) << c.yaml;
  }
}

TEST(ParseProxy, KeysMatchWithUnderscoresAndAnyCase) {
  // Unlike the type keyword, option keys are matched loosely: UDP stands for udp here.
  auto p = Parse("{name: s, type: socks5, server: 127.0.0.1, port: 1080, UDP: true, interface_name: lo0}");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE((*p)->SupportUDP());
  EXPECT_EQ((*p)->GetProxyInfo().interface_name, "lo0");
}

// Every kind that writes its destination with a one-byte name length refuses
// a name of 256 bytes before a byte of the request reaches the server: the
// wrapped length would name another destination.
Task<void> RefuseNamesPastALengthByte(asio::any_io_executor ex) {
  namespace socket = common::net::socket;
  // Port 0 lets the system pick a free port, which the entries below then name as their server.
  auto l = socket::TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
  // The ASSERT_ macros contain a plain return, which a coroutine may not have. Each check here is
  // therefore an EXPECT_ followed by its own co_return or continue.
  EXPECT_TRUE(l);
  if (!l) co_return;
  const std::string at = "server: 127.0.0.1, port: " + std::to_string(l->LocalAddr().port);
  const std::string id = "b831381d-6324-4d53-ad4f-8cda48b30811";
  struct Case {
    std::string yaml, err;
  };
  const std::string too_long = "host name too long";
  // vmess reports the refusal in its own words. tuic runs over UDP, so this TCP listener can't see
  // its traffic and the error text carries that case.
  const Case cases[] = {
      {"{name: k, type: socks5, " + at + "}", too_long},
      {"{name: k, type: ss, " + at + ", cipher: aes-128-gcm, password: p}", too_long},
      {"{name: k, type: ss, " + at + ", cipher: aes-128-gcm, password: p, plugin: obfs, plugin-opts: {mode: http}}",
       too_long},
      {"{name: k, type: ss, " + at + ", cipher: aes-128-gcm, password: p, smux: {enabled: true}}", too_long},
      {"{name: k, type: ssr, " + at + ", cipher: aes-128-cfb, password: p, obfs: plain, protocol: origin}", too_long},
      {"{name: k, type: ssr, " + at + ", cipher: none, password: p, obfs: http_simple, protocol: auth_chain_a}",
       too_long},
      {"{name: k, type: trojan, " + at + ", password: p, skip-cert-verify: true}", too_long},
      {"{name: k, type: vless, " + at + ", uuid: " + id + "}", too_long},
      {"{name: k, type: vmess, " + at + ", uuid: " + id + ", alterId: 0, cipher: auto}",
       "vmess: invalid destination host"},
      {"{name: k, type: snell, " + at + ", psk: p, version: 2}", too_long},
      {"{name: k, type: mieru, " + at + ", transport: TCP, username: u, password: p}", too_long},
      {"{name: k, type: tuic, " + at + ", uuid: " + id + ", password: p}", too_long},
  };
  constant::Metadata m;
  m.NetWork = constant::NetWork::TCP;
  // 243 letters and the 13 characters of the suffix make 256, the first length one byte can't
  // hold: it would wrap to 0.
  m.Host = std::string(256 - 13, 'x') + ".allowed.test";
  m.DstPort = 80;
  for (const auto& c : cases) {
    auto p = Parse(c.yaml);
    EXPECT_TRUE(p) << c.yaml << ": " << (p ? "" : p.error().Text());
    if (!p) continue;
    // A request that went out waits for an answer that never comes.
    auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), std::chrono::seconds(5));
    auto d = co_await (*p)->DialContext(ctx, m);
    cancel();
    EXPECT_FALSE(d) << c.yaml;
    if (!d) {
      // Checking the text tells the intended refusal from a timeout or a failed handshake, which
      // would also make the dial fail.
      EXPECT_NE(d.error().Text().find(c.err), std::string::npos) << c.yaml << ": " << d.error().Text();
    }
    // A connection of ours marks the end of the queue: whatever the adapter
    // opened before it must carry no byte and be closed.
    auto mark = co_await socket::TcpConn::Dial(l->LocalAddr());
    EXPECT_TRUE(mark);
    if (!mark) co_return;
    const std::string end = "E";
    (void)co_await (*mark)->Write(std::as_bytes(std::span(end)));
    // Connections are accepted in the order they arrived, so those of the adapter come before the
    // mark. An adapter that opened none reaches the mark on the first pass.
    for (;;) {
      auto in = co_await l->Accept();
      EXPECT_TRUE(in);
      if (!in) co_return;
      (void)(*in)->SetReadDeadline(common::net::Clock::now() + std::chrono::seconds(10));
      std::byte buf[64];
      auto n = co_await (*in)->Read(buf);
      if (n && *n == 1 && buf[0] == std::byte{'E'}) break;
      EXPECT_FALSE(n) << c.yaml << ": the server got " << n.value_or(0) << " bytes";
      if (!n) {
        // End of stream proves that the adapter closed without sending. A connection left open
        // runs into the 10 s read deadline instead, which gives another error and fails here
        // rather than hanging the test.
        EXPECT_TRUE(n.error().Is(common::net::ErrEof)) << c.yaml << ": waited for the close, " << n.error().Text();
      }
    }
    (void)(*mark)->Close();
  }
  l->Close();
}

TEST(ParseProxy, EveryKindRefusesANamePastItsLengthByte) {
  common::net::socket::RunTask(RefuseNamesPastALengthByte);
}

}  // namespace
}  // namespace zentra::adapter
