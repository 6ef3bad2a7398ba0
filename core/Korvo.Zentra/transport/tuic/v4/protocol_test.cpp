// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/tuic/v4/protocol.h"

#include <gtest/gtest.h>

#include "testing/shell.h"
#include "transport/tuic/common/wire_testing.h"

namespace zentra::transport::tuic::v4 {
namespace {

namespace netip = common::netip;

using tuic::testing::Hex;
using tuic::testing::Parse;
using tuic::testing::Wire;

TEST(TuicV4Wire, CommandsAsTheyTravel) {
  EXPECT_EQ(String(CommandType::Response), "Response");
  // Values outside the enum must still give readable text, since a peer can send any type byte.
  EXPECT_EQ(String(static_cast<CommandType>(5)), "UnknowCommand: 0x5");
  EXPECT_EQ(String(static_cast<CommandType>(0xfe)), "UnknowCommand: 0xfe");

  // 2 bytes of head and 32 of digest.
  EXPECT_EQ(Wire(Authenticate{}).size(), 34u);
  EXPECT_EQ(Wire(Response{}), Hex("04ff 00"));
  Dissociate d;
  d.ASSOC_ID = 1;
  EXPECT_EQ(Wire(d), Hex("0403 00000001"));

  Packet p;
  p.ASSOC_ID = 0x01020304;
  p.ADDR = NewAddressAddrPort({*netip::ParseAddr("1.2.3.4"), 53});
  p.DATA.assign(100, std::byte{7});
  // Set by hand, because `WriteTo` does not take the length from `DATA`.
  p.LEN = 100;
  const Bytes wire = Wire(p);
  // Head 2, association id 4, length 2, address 7 (kind 1, IPv4 4, port 2) and payload 100 make
  // 115.
  EXPECT_EQ(wire.size(), 115u);
  // The 15 bytes ahead of the payload: 0x0064 is the length 100 and 0x0035 is port 53.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 15), Hex("0402 01020304 0064 01 01020304 0035"));
  // Ties the constant to the real encoding: 2 + 4 + 2 for the fixed fields and 1 + 16 + 2 for an
  // IPv6 address with its port give 27.
  Packet empty6;
  empty6.ADDR = NewAddressAddrPort({netip::Addr::IPv6Unspecified(), 0});
  EXPECT_EQ(Wire(empty6).size(), PacketHeaderAllowance);
  EXPECT_EQ(PacketHeaderAllowance, 27u);

  std::size_t rest = 0;
  // One byte too many at the end shows that the reader stops after `LEN` bytes of payload: `rest`
  // must come out as 1.
  Bytes tail = wire;
  tail.push_back(std::byte{9});
  auto back = Parse(tail, [](Reader& r) { return ReadPacket(r); }, &rest);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->ASSOC_ID, 0x01020304u);
  EXPECT_EQ(back->ADDR.String(), "1.2.3.4:53");
  EXPECT_EQ(back->DATA, p.DATA);
  EXPECT_EQ(rest, 1u);

  // Only 0xFF refuses.
  for (auto [wire_text, ok] : {std::pair{"04ff 00", true}, std::pair{"04ff 01", true}, std::pair{"04ff ff", false}}) {
    auto r = Parse(Hex(wire_text), [](Reader& r) { return ReadResponse(r); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->IsSucceed(), ok) << wire_text;
  }
  // `response` selects the reader under test, `ReadResponse` or else `ReadConnect`; each input
  // carries the head of some other command.
  struct Wrong {
    const char* wire;
    bool response;
    const char* error;
  };
  for (const Wrong& w : {Wrong{"0402 00", false, "error command type: Packet"},
                         Wrong{"0401 00", true, "error command type: Connect"},
                         Wrong{"0409 00", false, "error command type: UnknowCommand: 0x9"}}) {
    std::string got;
    if (w.response) {
      auto r = Parse(Hex(w.wire), [](Reader& r) { return ReadResponse(r); }, &rest);
      got = r ? "" : r.error().Text();
    } else {
      auto r = Parse(Hex(w.wire), [](Reader& r) { return ReadConnect(r); }, &rest);
      got = r ? "" : r.error().Text();
    }
    EXPECT_EQ(got, w.error);
    // The byte after the head is still unread, so the type was refused before any field was
    // touched.
    EXPECT_EQ(rest, 1u) << w.wire;
  }
}

TEST(TuicV4Wire, EveryAddressKindCarriesAPort) {
  constant::Metadata m;
  m.Host = "example";
  m.DstPort = 443;
  Bytes wire;
  WriteAddress(NewAddress(m), wire);
  // Kind 00, then the length 7 of "example", its letters, and port 443 as 0x01bb.
  EXPECT_EQ(wire, Hex("00 07 6578616d706c65 01bb"));
  // 0xFF is no None kind here: a port follows, and writing gives it back.
  for (const char* text : {"07 1234", "ff 1234"}) {
    auto a = Parse(Hex(text), [](Reader& r) { return ReadAddress(r); });
    ASSERT_TRUE(a) << text;
    EXPECT_TRUE(a->ADDR.empty());
    EXPECT_EQ(a->PORT, 0x1234);
    // Without an address, the SOCKS form starts with 00 for both kinds and keeps only the port.
    EXPECT_EQ(a->SocksAddr(), Hex("00 1234"));
    Bytes again;
    WriteAddress(*a, again);
    EXPECT_EQ(again, Hex(text));
  }
  // The kind alone is not enough: the two port bytes are missing, so the read fails.
  EXPECT_FALSE(Parse(Hex("ff"), [](Reader& r) { return ReadAddress(r); }));
}

}  // namespace
}  // namespace zentra::transport::tuic::v4

namespace zentra::transport::tuic::v4 {
namespace {

// The token digest is b3sum's digest of the text; these were computed with
// b3sum, and the test asks it again when it is installed.
TEST(TuicV4Wire, TokenDigestIsPlainBlake3) {
  struct Case {
    const char* text;
    const char* digest;
  };
  const Case cases[] = {
      {"",
       "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"token",
       "aaeb2885d79de19fe2cae7cfd1e68a13b9aa306dfe28b948b982ffd7228120b1"},
      {"a longer token text with spaces, 0123456789", "d522cad9e0e92b7fcd1d265eb723a9fc2bb73e1bb96bfa9471613cfefa28ea5b"},
  };
  for (const auto& c : cases) {
    const auto d = GenTKN(c.text);
    std::string hex;
    // Two digits for each byte, leading zero included, so 32 bytes give the 64 characters compared
    // below.
    for (auto b : d) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, c.digest) << '"' << c.text << '"';
    if (zentra::testing::RunShell("command -v b3sum >/dev/null").status == 0) {
      // `printf '%s'` adds no newline, which would change the digest. The text stands between
      // single quotes in the shell command, so a new case must not contain one. `substr` cuts off
      // what b3sum prints after the digest.
      auto out = zentra::testing::Shell(fmt::format("printf '%s' '{}' | b3sum --no-names", c.text));
      EXPECT_EQ(out.substr(0, 64), hex) << '"' << c.text << '"';
    }
  }
}

}  // namespace
}  // namespace zentra::transport::tuic::v4
