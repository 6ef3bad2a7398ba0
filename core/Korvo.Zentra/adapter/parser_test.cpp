#include "adapter/parser.h"

#include <gtest/gtest.h>

#include "adapter/outbound/register.h"
#include "constant/enums.h"

namespace zentra::adapter {
namespace {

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
    const std::string got = p ? std::string(constant::String((*p)->Type())) + " " + (*p)->Name() : p.error().Text();
    EXPECT_EQ(got, c.want) << c.yaml;
  }
}

TEST(ParseProxy, KeysMatchWithUnderscoresAndAnyCase) {
  auto p = Parse("{name: s, type: socks5, server: 127.0.0.1, port: 1080, UDP: true, interface_name: lo0}");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE((*p)->SupportUDP());
  EXPECT_EQ((*p)->GetProxyInfo().interface_name, "lo0");
}

}  // namespace
}  // namespace zentra::adapter
