/*
 * Checks how a connection record turns into text and back: the JSON form from ToJson and
 * WriteJson, the destination setters, the address and log texts, and the source and destination
 * swap. The expected strings are exact, so a changed key, key order or spelling fails here. The
 * setter tests start from records that already hold a destination where it matters which old
 * fields survive. FakeAddr stands in for the address objects given to SetRemoteAddr.
 */
#include "constant/metadata.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "constant/metadata_json.h"

namespace zentra::constant {
namespace {

using common::netip::Addr;
using common::netip::AddrPort;
using common::netip::ParseAddr;

TEST(Metadata, EmptyJsonGolden) {
  // Key order and value kinds are both part of the form: ports are quoted strings, while uid and
  // dscp are bare numbers.
  const char* golden =
      R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"","sourceGeoIP":null,)"
      R"("destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"","sourcePort":"0",)"
      R"("destinationPort":"0","inboundIP":"","inboundPort":"0","inboundName":"","inboundUser":"",)"
      R"("host":"","dnsMode":"normal","uid":0,"process":"","processPath":"","specialProxy":"",)"
      R"("specialRules":"","remoteDestination":"","dscp":0,"sniffHost":""})";
  EXPECT_EQ(ToJson(Metadata{}).dump(), golden);
}

TEST(Metadata, FilledJson) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = Type::TUN;
  m.SrcIP = *ParseAddr("127.0.0.1");
  m.DstIP = *ParseAddr("::1");
  // A list that is set but empty must print as [], unlike the null of a list that was never
  // filled.
  m.DstGeoIP = std::vector<std::string>{};
  m.SrcGeoIP = std::vector<std::string>{"lan"};
  m.DstPort = 443;
  m.DNSMode = DNSMode::DNSHosts;
  m.DSCP = 46;
  auto j = ToJson(m);
  EXPECT_EQ(j["network"], "udp");
  EXPECT_EQ(j["type"], "Tun");
  EXPECT_EQ(j["destinationIP"], "::1");
  EXPECT_EQ(j["sourceGeoIP"].dump(), R"(["lan"])");
  EXPECT_EQ(j["destinationGeoIP"].dump(), "[]");
  EXPECT_EQ(j["destinationPort"], "443");
  EXPECT_EQ(j["dnsMode"], "hosts");
  EXPECT_EQ(j["dscp"], 46);
}

// The text written straight equals the document's dump, empty or filled.
TEST(Metadata, WrittenJsonEqualsTheDocument) {
  // The values exercise the escaping and number paths: quotes inside a name, two-byte UTF-8, a
  // byte that is not valid UTF-8, and the largest 32-bit uid.
  Metadata filled;
  filled.NetWork = NetWork::UDP;
  filled.SrcIP = *ParseAddr("192.168.1.7");
  filled.DstGeoIP = std::vector<std::string>{};
  filled.SrcGeoIP = std::vector<std::string>{"lan", "private"};
  filled.SrcPort = 50123;
  filled.InName = "mixed \"in\"";
  filled.Host = "caf\xc3\xa9.test";
  filled.Process = "bad \xff";
  filled.Uid = 4294967295u;
  filled.DSCP = 46;
  for (const auto& m : {Metadata{}, filled}) {
    common::format::JsonWriter w;
    WriteJson(w, m);
    // The replace handler is needed because dump throws by default on invalid UTF-8 such as the
    // \xff in Process. WriteJson must make the same substitution for the texts to match.
    EXPECT_EQ(w.Text(), ToJson(m).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

TEST(Metadata, SetRemoteAddress) {
  struct Case {
    std::string in;
    std::string host, ip, err;
    std::uint16_t port;
  };
  // Port 65536 is one past the 16-bit range and becomes 0, as does the non-numeric "http". In the
  // last row the split fails, so host, address and port all keep their earlier values.
  const Case cases[] = {
      {"example.com:80", "example.com", "invalid IP", "", 80},
      {"[::ffff:1.2.3.4]:53", "", "1.2.3.4", "", 53},
      {"[::1]:443", "", "::1", "", 443},
      {"example.com:http", "example.com", "invalid IP", "", 0},
      {"example.com:65536", "example.com", "invalid IP", "", 0},
      {"example.com", "old", "9.9.9.9", "address example.com: missing port in address", 7},
  };
  for (const auto& c : cases) {
    Metadata m;
    // An old destination is set first so that each row shows which of Host and DstIP was cleared.
    m.Host = "old";
    m.DstIP = *ParseAddr("9.9.9.9");
    m.DstPort = 7;
    auto r = m.SetRemoteAddress(c.in);
    EXPECT_EQ(r ? "" : r.error().Text(), c.err) << c.in;
    EXPECT_EQ(m.Host, c.host) << c.in;
    EXPECT_EQ(m.DstIP.String(), c.ip) << c.in;
    EXPECT_EQ(m.DstPort, c.port) << c.in;
  }
}

// Each optional capability is switched on by its own field. Left alone, a field reports the
// capability as absent, so a test picks the path SetRemoteAddr takes by what it fills in.
struct FakeAddr : NetAddr {
  std::string text;
  std::optional<common::netip::AddrPort> ap;
  std::optional<std::string> plain;
  NetAddrPtr raw;
  std::string Network() const override { return "tcp"; }
  std::string String() const override { return text; }
  NetAddrPtr RawAddr() const override { return raw; }
  std::optional<common::netip::AddrPort> AddrPort() const override { return ap; }
  std::optional<std::string> AddrString() const override { return plain; }
};

TEST(Metadata, SetRemoteAddr) {
  Metadata m;
  EXPECT_TRUE(m.SetRemoteAddr(nullptr));
  EXPECT_EQ(m.RemoteAddress(), "<nil>:0");

  FakeAddr mapped;
  mapped.ap = AddrPort(*ParseAddr("::ffff:10.0.0.1"), 8080);
  m.Host = "keep.me";
  ASSERT_TRUE(m.SetRemoteAddr(&mapped));
  EXPECT_EQ(m.DstIP.String(), "10.0.0.1");
  EXPECT_EQ(m.Host, "keep.me");  // not cleared by the address-port step
  EXPECT_EQ(m.DstPort, 8080);

  FakeAddr domain;  // a socks-style domain address
  // The address is unset but the port is real: the port must come from this pair and the name from
  // the plain text.
  domain.ap = AddrPort(Addr(), 443);
  domain.plain = "example.org";
  Metadata d;
  ASSERT_TRUE(d.SetRemoteAddr(&domain));
  EXPECT_EQ(d.Host, "example.org");
  EXPECT_EQ(d.DstPort, 443);

  auto inner = std::make_shared<FakeAddr>();
  inner->text = "inner.example:25";
  FakeAddr wrapper;
  // The wrapped address takes precedence over the wrapper's own text, so outer.example:1 must not
  // appear.
  wrapper.raw = inner;
  wrapper.text = "outer.example:1";
  Metadata w;
  ASSERT_TRUE(w.SetRemoteAddr(&wrapper));
  EXPECT_EQ(w.RemoteAddress(), "inner.example:25");

  // With no capability set, only the text is left to split, and without a port that split fails.
  FakeAddr text_only;
  text_only.text = "no-port";
  EXPECT_FALSE(w.SetRemoteAddr(&text_only));
}

TEST(Metadata, TextForms) {
  Metadata m;
  m.DstIP = *ParseAddr("::1");
  m.DstPort = 443;
  EXPECT_EQ(m.RemoteAddress(), "[::1]:443");
  EXPECT_EQ(m.String(), "::1");
  // An unset source prints as "invalid IP", whereas an unset destination prints as "<nil>".
  EXPECT_EQ(m.SourceAddress(), "invalid IP:0");
  m.SrcIP = *ParseAddr("127.0.0.1");
  m.SrcPort = 5000;
  EXPECT_EQ(m.SourceDetail(), "127.0.0.1:5000");
  m.Uid = 501;
  EXPECT_EQ(m.SourceDetail(), "127.0.0.1:5000(uid=501)");
  m.Process = "curl";
  EXPECT_EQ(m.SourceDetail(), "127.0.0.1:5000(curl, uid=501)");
  // A uid of 0 counts as unknown and is left out of the brackets.
  m.Uid = 0;
  EXPECT_EQ(m.SourceDetail(), "127.0.0.1:5000(curl)");
  // For the INNER type a fixed name replaces the whole source, address and process included.
  m.Type = Type::INNER;
  EXPECT_EQ(m.SourceDetail(), "halvex");
  m.Host = "a.example";
  EXPECT_EQ(m.String(), "a.example");
  EXPECT_EQ(Metadata{}.String(), "<nil>");
}

TEST(Metadata, AddrPortAndUDPAddr) {
  Metadata m;
  EXPECT_FALSE(m.AddrPort().IsValid());
  m.DstIP = *ParseAddr("::ffff:127.0.0.1");
  m.DstPort = 53;
  EXPECT_EQ(m.AddrPort().String(), "127.0.0.1:53");
  EXPECT_FALSE(m.UDPAddr());  // tcp
  m.NetWork = NetWork::UDP;
  EXPECT_EQ(m.UDPAddr()->String(), "127.0.0.1:53");
}

TEST(Metadata, SwapSrcDstTwiceRestores) {
  Metadata m;
  m.SrcIP = *ParseAddr("127.0.0.1");
  m.SrcPort = 1;
  m.DstIP = *ParseAddr("127.0.0.2");
  m.DstPort = 2;
  // Only one side gets an ASN and a geo list, so the swap has to move set and unset values alike.
  m.SrcIPASN = "a";
  m.DstGeoIP = std::vector<std::string>{"x"};
  m.Host = "h";
  auto before = ToJson(m);
  m.SwapSrcDst();
  EXPECT_EQ(m.SrcIP.String(), "127.0.0.2");
  EXPECT_EQ(m.DstPort, 1);
  EXPECT_EQ(m.DstIPASN, "a");
  EXPECT_TRUE(m.SrcGeoIP);
  EXPECT_FALSE(m.DstGeoIP);
  // Host has no source counterpart and stays where it is.
  EXPECT_EQ(m.Host, "h");
  m.SwapSrcDst();
  EXPECT_EQ(ToJson(m), before);
}

}  // namespace
}  // namespace zentra::constant
