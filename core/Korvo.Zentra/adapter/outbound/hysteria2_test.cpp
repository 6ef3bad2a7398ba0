/*
 * Checks how a YAML entry becomes the Hysteria2 client's settings, and which errors refuse an
 * entry. The tests go through the same decoder and NewHysteria2 and then read the stored config;
 * none of them dials, so no server is needed.
 */
#include "adapter/outbound/hysteria2.h"

#include <gtest/gtest.h>

#include "common/structure/structure.h"
#include "common/value/value.h"

namespace zentra::adapter::outbound {
namespace {

// Runs parsing, decoding and construction in turn and returns the first error, so a test sees
// construction errors with their text unchanged. The YAML has to be a map at its top level.
Result<std::shared_ptr<Hysteria2>> Hy2FromYAML(const std::string& yaml) {
  auto v = common::value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  Hysteria2Option o;
  if (auto r = common::structure::ProxyDecoder().Decode(*v->Get<common::value::Map>(), o); !r) return Fail(r.error());
  return NewHysteria2(o);
}

TEST(Hysteria2Adapter, DefaultsAndTranslatedSettings) {
  auto a = Hy2FromYAML("{name: h, server: 127.0.0.1, port: 443, password: pw, up: 100 Mbps, down: junk}");
  ASSERT_TRUE(a) << a.error().Text();
  const auto& c = (*a)->ClientConfigForTest();
  EXPECT_EQ(c.server_addr, "127.0.0.1:443");
  // 100,000,000 bits per second divided by 8. The unreadable "junk" for the other direction is
  // accepted and gives 0.
  EXPECT_EQ(c.send_bps, 12'500'000u);
  EXPECT_EQ(c.recv_bps, 0u);
  EXPECT_EQ(c.udp_mtu, 1197u);
  EXPECT_EQ(c.password, "pw");
  EXPECT_TRUE(c.salamander.empty());
  EXPECT_TRUE(c.server_ports.empty());
  EXPECT_EQ(c.quic.tls.next_protos, std::vector<std::string>{"h3"});
  EXPECT_EQ(c.quic.tls.server_name, "127.0.0.1");
  EXPECT_EQ(c.quic.config.initial_stream_receive_window, 8388608u);
  EXPECT_EQ(c.quic.config.max_connection_receive_window, 20971520u);
  EXPECT_EQ(c.quic.config.max_idle_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.quic.config.keep_alive_period, std::chrono::seconds(10));
  EXPECT_EQ((*a)->Type(), constant::AdapterType::Hysteria2);
  EXPECT_TRUE((*a)->SupportUDP());
  EXPECT_FALSE((*a)->SupportUOT());
  EXPECT_EQ((*a)->SupportWithDialer(), constant::NetWork::InvalidNet);

  // No port is given here; the port list alone is enough. The hop interval of 2 lies under the
  // minimum and comes out as 5 s.
  auto b = Hy2FromYAML(
      "{name: h, server: example.test, ports: 1000-1010, hop-interval: 2, obfs: salamander, obfs-password: o,"
      " alpn: [x], sni: s.test, udp-mtu: 900, cwnd: 10, initial-stream-receive-window: 1000}");
  ASSERT_TRUE(b) << b.error().Text();
  const auto& d = (*b)->ClientConfigForTest();
  EXPECT_EQ(d.server_ports, "1000,1001,1002,1003,1004,1005,1006,1007,1008,1009,1010");
  EXPECT_EQ(d.hop_interval, std::chrono::seconds(5));
  EXPECT_EQ(d.salamander, "o");
  EXPECT_EQ(d.quic.tls.next_protos, std::vector<std::string>{"x"});
  EXPECT_EQ(d.quic.tls.server_name, "s.test");
  EXPECT_EQ(d.udp_mtu, 900u);
  EXPECT_EQ(d.cwnd, 10);
  EXPECT_EQ(d.quic.config.initial_stream_receive_window, 1000u);

  // A slash separates entries just as a dash spans a range, so this is two ports and not a
  // thousand. The unset hop interval becomes 30 s.
  auto e = Hy2FromYAML("{name: h, server: example.test, ports: 1000/2000}");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ((*e)->ClientConfigForTest().server_ports, "1000,2000");
  EXPECT_EQ((*e)->ClientConfigForTest().hop_interval, std::chrono::seconds(30));
}

TEST(Hysteria2Adapter, ConstructionErrors) {
  // Error texts are compared in full. The two "other" cases pin the order of the checks: the
  // password first, then the type.
  struct Case {
    std::string entry;
    std::string error;
  } cases[] = {
      {"{name: h, server: a}", "invalid port"},
      {"{name: h, server: a, port: 1, obfs: salamander}", "missing obfs password"},
      {"{name: h, server: a, port: 1, obfs: other}", "missing obfs password"},
      {"{name: h, server: a, port: 1, obfs: other, obfs-password: p}", "unknown obfs type: other"},
      {"{name: h, server: a, port: 1, ech-opts: {enable: true, config: '%%%'}}",
       "base64 decode ech config string failed: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto a = Hy2FromYAML(c.entry);
    ASSERT_FALSE(a) << c.entry;
    EXPECT_EQ(a.error().Text(), c.error) << c.entry;
  }
  // Twenty-nine separate entries, each valid by itself, must be refused as a list; only the
  // failure is checked, not its text.
  auto many = Hy2FromYAML("{name: h, server: a, ports: \"1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/"
                          "24/25/26/27/28/29\"}");
  EXPECT_FALSE(many);
}

}  // namespace
}  // namespace zentra::adapter::outbound
