/*
 * Checks which host name or error the HTTP and TLS parsers give for hand-built input, and which
 * protocol, network and ports the sniffers from the factory report. Failures are compared by their
 * full text, so rewording an error constant breaks these tests. The damaged hellos start from a
 * well-formed one and are wrapped in a record after the change, so the record length still agrees
 * and the damage reaches ReadClientHello through SniffTLS. The truncation test calls
 * ReadClientHello directly, because SniffTLS would stop a short record at its own length check.
 */
#include <gtest/gtest.h>

#include "component/sniffer/hello_test.h"
#include "component/sniffer/sniffer.h"

namespace zentra::component::sniffer {
namespace {

using namespace hello;

struct HTTPCase {
  std::string data;
  std::string host;  // empty: an error
  // Compared only when host is empty.
  std::string error;
};

TEST(SniffHTTP, HostHeaderAndErrors) {
  const std::vector<HTTPCase> cases = {
      {"GET / HTTP/1.1\nHost: WWW.Example.COM:8080\n\n", "www.example.com", ""},
      {"get / HTTP/1.1\r\nHOST:  a.test  \r\n\r\n", "a.test", ""},
      {"PATCH / HTTP/1.1\nX: y\nno colon line\nhost: b.test\n\n", "b.test", ""},
      {"GET / HTTP/1.1\nHost: 1.2.3.4\n\n", "", "host is ip"},
      {"GET / HTTP/1.1\nHost: 1.2.3.4:80\n\n", "", "host is ip"},
      {"GET / HTTP/1.1\nHost: [::1]\n\n", "", "host is ip"},
      {"GET / HTTP/1.1\nHost: [::1]:443\n\n", "", "host is ip"},
      // Header lines end with CR: no piece is empty, the scan goes into the body.
      {"POST / HTTP/1.1\r\nX: 1\r\n\r\nhost: body.test\n", "body.test", ""},
      // An empty piece ends the scan before a later host line.
      {"POST / HTTP/1.1\nX: 1\n\nhost: body.test\n", "", "not enough information for making a decision"},
      {"GET / HTTP/1.1\nUser-Agent: x\n", "", "not enough information for making a decision"},
      {"XYZ", "", "not enough information for making a decision"},  // shorter than "post"
      {"XYZXYZ", "", "not enough information for making a decision"},
      {"XYZXYZX", "", "not an HTTP method"},
      {"\x16\x03\x01\x02\x01\x01\x01", "", "not an HTTP method"},
  };
  for (const auto& c : cases) {
    auto r = SniffHTTP(B(c.data));
    if (c.host.empty()) {
      ASSERT_FALSE(r) << c.data;
      EXPECT_EQ(r.error().Text(), c.error) << c.data;
    } else {
      // The streamed message is evaluated only when the assertion fails, so r.error() is not
      // touched on a success.
      ASSERT_TRUE(r) << c.data << ": " << r.error().Text();
      EXPECT_EQ(*r, c.host);
    }
  }
}

TEST(SniffTLS, ServerNameOfTheFirstRecord) {
  auto hello = Record(ClientHello(ServerNameExtension("Mixed.Example.org")));
  auto r = SniffTLS(hello);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "Mixed.Example.org");  // untouched
  // The empty port set does not matter here, as SniffData never consults the ports.
  TLSSniffer s({});
  EXPECT_EQ(s.SniffData(hello).value(), "Mixed.Example.org");
  EXPECT_EQ(s.Protocol(), "tls");
}

TEST(SniffTLS, PartialRecordAsksForTheWholeRecord) {
  Bytes data;
  Put8(data, 22);
  Put16(data, 0x0301);
  // The header announces 512 bytes but the buffer ends at 100 in total, so SniffTLS answers with
  // 512 + 5 = 517 before it looks at the filler.
  Put16(data, 512);
  data.resize(100, std::byte{1});
  auto r = SniffTLS(data);
  ASSERT_FALSE(r);
  // The length detail and ErrNoClue are wrapped side by side, and a caller must be able to find
  // both in the same error.
  const auto* need = r.error().As<NeedAtLeast>();
  ASSERT_NE(need, nullptr);
  EXPECT_EQ(need->length, 517u);
  EXPECT_EQ(r.error().Text(), "not enough information for making a decision, need at least length: 517");
  EXPECT_TRUE(r.error().Is(ErrNoClue));
}

struct TLSCase {
  // Printed on failure in place of the data, which is binary.
  std::string name;
  Bytes data;
  std::string error;
};

TEST(SniffTLS, Errors) {
  Bytes sni = ServerNameExtension("a.test");
  Bytes bad_version = Record(ClientHello(sni));
  bad_version[1] = std::byte{2};
  // A single extension of type 10 with a two-byte body: the walk reaches the end without meeting
  // type 0.
  Bytes no_sni;
  Put16(no_sni, 10);
  Put16(no_sni, 2);
  Put16(no_sni, 0);
  // The extensions length says one byte more than there is.
  Bytes long_ext = ClientHello(sni);
  long_ext.back() = std::byte{'t'};
  Bytes ext_len_lie = ClientHello(sni);
  {
    // Offset of the extensions length: 4 + 2 + 32 + 1 + 32 + 2 + 4 + 1 + 1.
    const std::size_t at = 4 + 2 + 32 + 1 + 32 + 2 + 4 + 1 + 1;
    // The sum is 79, the high byte of the length, so at + 1 is the low byte. One more than the
    // bytes that remain breaks the exact match ReadClientHello demands. The offset holds only for
    // a 32-byte session ID and two cipher suites.
    ext_len_lie[at + 1] = static_cast<std::byte>(std::to_integer<unsigned>(ext_len_lie[at + 1]) + 1);
  }
  Bytes name_lie = ClientHello(sni);
  // "a.test" is the last 6 bytes, which puts the low byte of its length 7 from the end. The length
  // becomes 64 with only 6 bytes left.
  name_lie[name_lie.size() - 7] = std::byte{0x40};  // the name's length past the end
  Bytes odd_suites = ClientHello(sni);
  // Low byte of the suites length: 4 becomes 3, which fails the parity test.
  odd_suites[4 + 2 + 32 + 1 + 32 + 1] = std::byte{3};
  Bytes huge_suites = ClientHello(sni);
  // High byte of the same length: 0x0004 becomes 0x7f04, which is even, so only the comparison
  // with the remaining bytes can refuse it.
  huge_suites[4 + 2 + 32 + 1 + 32] = std::byte{0x7f};

  // Several rows sit right at a limit: 4 bytes is one short of a record header, 33 one over the
  // longest session ID, and 41 the largest message refused for its size alone.
  const std::vector<TLSCase> cases = {
      {"four bytes", Bytes(4, std::byte{22}), "not enough information for making a decision"},
      {"not handshake", Bytes{std::byte{23}, std::byte{3}, std::byte{3}, std::byte{0}, std::byte{0}}, "not TLS header"},
      {"major version", bad_version, "not TLS header"},
      {"session id 33", Record(ClientHello(sni, 33)), "not enough information for making a decision"},
      {"no server name", Record(ClientHello(no_sni)), "not TLS header"},
      {"trailing dot", Record(ClientHello(ServerNameExtension("a.test."))), "not client hello"},
      {"extensions length", Record(ext_len_lie), "not client hello"},
      {"name length", Record(name_lie), "not client hello"},
      {"odd cipher suites", Record(odd_suites), "not client hello"},
      {"cipher suites past the end", Record(huge_suites), "not client hello"},
      {"tiny hello", Record(Bytes(41, std::byte{1})), "not enough information for making a decision"},
  };
  for (const auto& c : cases) {
    auto r = SniffTLS(c.data);
    // Dereferencing r in the message is fine, since it is evaluated only when r holds a value.
    ASSERT_FALSE(r) << c.name << " gave " << *r;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
}

// Every prefix of a hello fails cleanly: no length is trusted before it is
// checked against what remains.
TEST(ReadClientHello, EveryTruncationFailsWithoutReadingPastTheEnd) {
  Bytes hello = ClientHello(ServerNameExtension("cut.test"));
  for (std::size_t n = 0; n < hello.size(); ++n) {
    // Each prefix gets a vector of its own, so a read past n leaves the buffer instead of landing
    // on the remaining bytes of the hello. Cuts inside the extensions fail because their stated
    // length no longer equals what is left.
    Bytes cut(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(ReadClientHello(cut)) << n;
  }
  EXPECT_EQ(ReadClientHello(hello).value(), "cut.test");
}

TEST(NewSniffer, KindsAndDefaultPorts) {
  auto tls = NewSniffer(constant::sniffer::Type::TLS, {}).value();
  EXPECT_EQ(tls->Protocol(), "tls");
  EXPECT_EQ(tls->SupportNetwork(), constant::NetWork::TCP);
  EXPECT_TRUE(tls->SupportPort(443));
  EXPECT_FALSE(tls->SupportPort(80));
  auto http = NewSniffer(constant::sniffer::Type::HTTP, {}).value();
  EXPECT_EQ(http->Protocol(), "http1");
  EXPECT_TRUE(http->SupportPort(80));
  EXPECT_FALSE(http->SupportPort(8080));
  auto quic = NewSniffer(constant::sniffer::Type::QUIC, {}).value();
  EXPECT_EQ(quic->Protocol(), "quic");
  EXPECT_EQ(quic->SupportNetwork(), constant::NetWork::UDP);
  EXPECT_EQ(quic->SniffData({}).error().Text(), "unsupported sniffer");
  // Given ranges replace the default port instead of adding to it, and both ends of a range are
  // included.
  auto ranged = NewSniffer(constant::sniffer::Type::HTTP, PortRanges({{8000, 8100}, {9000, 9000}})).value();
  EXPECT_TRUE(ranged->SupportPort(8000));
  EXPECT_TRUE(ranged->SupportPort(8100));
  EXPECT_TRUE(ranged->SupportPort(9000));
  EXPECT_FALSE(ranged->SupportPort(80));
  // 7 matches no case in the factory's switch and falls through to its final error.
  EXPECT_FALSE(NewSniffer(static_cast<constant::sniffer::Type>(7), {}));
  BaseSniffer base({}, constant::NetWork::ALLNet);
  EXPECT_EQ(base.Protocol(), "unknown");
  EXPECT_EQ(base.SniffData({}).error().Text(), "TODO");
  // An empty port set lets port 1 through, which is why the factory puts in a default port before
  // it builds a sniffer.
  EXPECT_TRUE(base.SupportPort(1));
}

}  // namespace
}  // namespace zentra::component::sniffer
