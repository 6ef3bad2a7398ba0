// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/tuic/v5/protocol.h"

#include <gtest/gtest.h>

#include "common/net/socket/udp_conn.h"
#include "component/ca/ca.h"
#include "transport/tuic/common/wire_testing.h"
#include "testing/io_loop.h"
#include "transport/quic/quic.h"

namespace zentra::transport::tuic::v5 {
namespace {

namespace netip = common::netip;

using tuic::testing::Hex;
using tuic::testing::Parse;
using tuic::testing::Wire;

// Goes through Metadata with only a host and port set, so even text such as "a:b" is encoded as a
// name.
Address Domain(std::string_view name, std::uint16_t port) {
  constant::Metadata m;
  m.Host = std::string(name);
  m.DstPort = port;
  return NewAddress(m);
}

TEST(TuicV5Wire, CommandsAndAddressesAsTheyTravel) {
  EXPECT_EQ(String(CommandType::Authenticate), "Authenticate");
  EXPECT_EQ(String(static_cast<CommandType>(5)), "UnknowCommand: 0x5");
  EXPECT_EQ(String(static_cast<CommandType>(255)), "UnknowCommand: 0xff");

  Authenticate auth;
  auth.UUID.fill(0x11);
  auth.TOKEN.fill(0x22);
  // Two bytes of head, 16 of UUID and 32 of token.
  EXPECT_EQ(Wire(auth).size(), 50u);
  Dissociate dissociate;
  dissociate.ASSOC_ID = 0x0102;
  EXPECT_EQ(Wire(dissociate), Hex("0503 0102"));
  EXPECT_EQ(Wire(Heartbeat{}), Hex("0504"));

  // One address in its three renderings: wire is the version 5 form, which is also parsed back,
  // text is String() and socks is SocksAddr(). For names and IP addresses the last differs from
  // wire only in the kind byte: 00 becomes 03, 01 stays, 02 becomes 04.
  struct Case {
    const char* what;
    Address addr;
    const char* wire;
    const char* text;
    const char* socks;
  };
  // The name with a colon gets brackets in its text so that the port stays distinguishable. The
  // mapped IPv4 address must come out identical to the plain one. The none kind is a single ff on
  // the wire, yet its SocksAddr still has a zero kind byte and a zero port.
  const Case cases[] = {
      {"name", Domain("example", 443), "00 07 6578616d706c65 01bb", "example:443", "03 07 6578616d706c65 01bb"},
      {"name with a colon", Domain("a:b", 80), "00 03 613a62 0050", "[a:b]:80", "03 03 613a62 0050"},
      {"ipv4", NewAddressAddrPort({*netip::ParseAddr("10.0.0.1"), 53}), "01 0a000001 0035", "10.0.0.1:53",
       "01 0a000001 0035"},
      {"mapped ipv4 unmapped", NewAddressAddrPort({*netip::ParseAddr("::ffff:10.0.0.1"), 53}), "01 0a000001 0035",
       "10.0.0.1:53", "01 0a000001 0035"},
      {"ipv6", NewAddressAddrPort({*netip::ParseAddr("::1"), 53}), "02 00000000000000000000000000000001 0035",
       "[::1]:53", "04 00000000000000000000000000000001 0035"},
      {"none", Address{kAddressNone, {}, 0}, "ff", "invalid AddrPort", "00 0000"},
  };
  for (const auto& c : cases) {
    Bytes wire;
    WriteAddress(c.addr, wire);
    EXPECT_EQ(wire, Hex(c.wire)) << c.what;
    EXPECT_EQ(c.addr.String(), c.text) << c.what;
    EXPECT_EQ(c.addr.SocksAddr(), Hex(c.socks)) << c.what;
    // Starts at a value no case expects, so the zero checked below must come from Parse having
    // consumed the whole input.
    std::size_t rest = 99;
    auto back = Parse(wire, [](Reader& r) { return ReadAddress(r); }, &rest);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(back->TYPE, c.addr.TYPE) << c.what;
    EXPECT_EQ(back->ADDR, c.addr.ADDR) << c.what;
    EXPECT_EQ(back->PORT, c.addr.PORT) << c.what;
    EXPECT_EQ(rest, 0u) << c.what;
  }

  // A record's mapped destination stays IPv6; no host and no IP is an empty name.
  constant::Metadata mapped;
  mapped.DstIP = *netip::ParseAddr("::ffff:10.0.0.1");
  EXPECT_EQ(NewAddress(mapped).TYPE, kAddressIPv6);
  // All 16 bytes are kept here, whereas NewAddressAddrPort in the table above reduced the same
  // address to four.
  EXPECT_EQ(NewAddress(mapped).ADDR.size(), 16u);
  EXPECT_EQ(NewAddress(constant::Metadata{}).ADDR, Hex("00"));

  // A kind outside the table carries a port and no address bytes.
  auto other = Parse(Hex("07 1234"), [](Reader& r) { return ReadAddress(r); });
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->ADDR.empty());
  EXPECT_EQ(other->PORT, 0x1234);
  EXPECT_EQ(other->SocksAddr(), Hex("00 1234"));
  // A 255-byte name is read whole.
  Bytes long_name = Hex("00 ff");
  // Two bytes for kind and length, then the largest name a one-byte length can describe. The port
  // follows as 00 50, high byte first.
  long_name.resize(2 + 255, std::byte{'a'});
  long_name.push_back(std::byte{0});
  long_name.push_back(std::byte{80});
  auto longest = Parse(long_name, [](Reader& r) { return ReadAddress(r); });
  ASSERT_TRUE(longest);
  // ADDR keeps the length byte in front of the name, hence 256 and not 255.
  EXPECT_EQ(longest->ADDR.size(), 256u);
  EXPECT_EQ(longest->PORT, 80);
}

TEST(TuicV5Wire, PacketsAndTheirReaders) {
  Packet p;
  p.ASSOC_ID = 7;
  p.PKT_ID = 9;
  p.FRAG_TOTAL = 3;
  p.FRAG_ID = 1;
  p.SIZE = 100;
  p.ADDR = NewAddressAddrPort({*netip::ParseAddr("1.2.3.4"), 53});
  p.DATA.assign(100, std::byte{0x5a});
  const Bytes wire = Wire(p);
  // 10 bytes of head and fixed fields, 7 of IPv4 address with port, 100 of payload.
  ASSERT_EQ(wire.size(), 117u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 17), Hex("0502 0007 0009 03 01 0064 01 01020304 0035"));
  Bytes with_tail = wire;
  // Stands for whatever follows the command in the stream; the reader must leave it there, as rest
  // confirms below.
  with_tail.push_back(std::byte{1});
  std::size_t rest = 0;
  auto back = Parse(with_tail, [](Reader& r) { return ReadPacket(r); }, &rest);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->ASSOC_ID, 7);
  EXPECT_EQ(back->PKT_ID, 9);
  EXPECT_EQ(back->FRAG_TOTAL, 3);
  EXPECT_EQ(back->FRAG_ID, 1);
  EXPECT_EQ(back->ADDR.String(), "1.2.3.4:53");
  EXPECT_EQ(back->DATA, p.DATA);
  EXPECT_EQ(rest, 1u);  // nothing beyond the command is read

  // A reader given another command's head reads nothing more.
  struct Wrong {
    const char* wire;
    const char* error;
  };
  // Each input is a two-byte head and one more byte. The type check fails right after the head, so
  // that last byte must remain unread.
  for (const Wrong& w : {Wrong{"0502 00", "error command type: Packet"},
                         Wrong{"0509 00", "error command type: UnknowCommand: 0x9"}}) {
    auto c = Parse(Hex(w.wire), [](Reader& r) { return ReadConnect(r); }, &rest);
    EXPECT_EQ(c ? "" : c.error().Text(), w.error);
    EXPECT_EQ(rest, 1u);
  }
  auto conn = Parse(Hex("0501 00 07 6578616d706c65 01bb 4745"), [](Reader& r) { return ReadConnect(r); }, &rest);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->ADDR.String(), "example:443");
  EXPECT_EQ(rest, 2u);  // the relayed bytes stay on the stream

  // A cut command fails.
  for (std::size_t cut : {1u, 10u, 116u}) {
    // The cuts fall inside the head, just before the address, and one byte short of the full
    // payload.
    auto part = Parse(Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut)),
                      [](Reader& r) { return ReadPacket(r); });
    EXPECT_FALSE(part) << cut;
  }
  // The address is the single byte ff, so the three payload bytes follow it directly. SIZE still
  // counts only those three.
  auto none = Parse(Hex("0502 0001 0002 02 01 0003 ff 616263"), [](Reader& r) { return ReadPacket(r); });
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ADDR.TYPE, kAddressNone);
  EXPECT_EQ(none->DATA.size(), 3u);
}

// Addresses of UDP payloads from address objects.
class TextAddr final : public constant::NetAddr {
 public:
  explicit TextAddr(std::string t) : text_(std::move(t)) {}
  std::string Network() const override { return "udp"; }
  std::string String() const override { return text_; }

 private:
  std::string text_;
};

// The address is derived from the object's text alone. An IP literal gives an IP kind, other text
// becomes a name with its length byte in front, and text without a port is an error.
TEST(TuicV5Wire, AddressesOfAddressObjects) {
  auto ip = NewAddressNetAddr(TextAddr("[::1]:53"));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->TYPE, kAddressIPv6);
  auto name = NewAddressNetAddr(TextAddr("myhost:53"));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->ADDR, Hex("06 6d79686f7374"));
  EXPECT_EQ(name->PORT, 53);
  EXPECT_FALSE(NewAddressNetAddr(TextAddr("myhost")));
}

// Both ends of one QUIC connection derive the same token from its TLS state;
// another password, or another connection, gives another.
TEST(TuicV5Wire, TokensComeFromTheConnectionsExporter) {
  zentra::testing::IoLoop loop;
  loop.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto udp = [&] { return std::move(*common::net::socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0})); };
    auto server = quic::Transport::New(ex, udp(), false);
    auto pem = component::ca::NewRandomTLSKeyPair("p256");
    EXPECT_TRUE(server->Listen(*quic::NewServerTLS(pem->certificate_pem, pem->private_key_pem, {"h3"}, "", "", nullptr),
                               quic::Config{}));
    quic::DialOptions o;
    o.remote = server->LocalAddr();
    o.tls.insecure_skip_verify = true;
    o.tls.next_protos = {"h3"};
    auto client = quic::Transport::New(ex, udp(), false);
    // Holds one token per round. Both rounds use the same UUID and password, so the connection is
    // the only thing that changes between them.
    std::array<std::array<std::uint8_t, 32>, 2> first{};
    for (int round = 0; round < 2; ++round) {
      auto c = co_await client->Dial(o);
      // The rest of the round dereferences the result, and a coroutine cannot use ASSERT_TRUE, so
      // the failure is recorded and the coroutine left by hand.
      if (!c) {
        ADD_FAILURE() << c.error().Text();
        co_return;
      }
      auto s = co_await server->Accept();
      if (!s) {
        ADD_FAILURE() << s.error().Text();
        co_return;
      }
      (void)co_await (*s)->HandshakeComplete();  // the exporter needs the whole handshake
      std::array<std::uint8_t, 16> uuid{};
      uuid[15] = 1;
      auto ours = GenToken(**c, uuid, "secret");
      auto theirs = GenToken(**s, uuid, "secret");
      // Derived on the server's side of the same connection, so it differs from theirs in the
      // password alone.
      auto other = GenToken(**s, uuid, "other");
      EXPECT_TRUE(ours && theirs && other) << (ours ? "" : ours.error().Text()) << (theirs ? "" : theirs.error().Text());
      if (!ours || !theirs || !other) co_return;
      EXPECT_EQ(*ours, *theirs);
      EXPECT_NE(*ours, *other);
      first[round] = *ours;
      (*c)->CloseWithError(0, "");
    }
    // A token captured on one connection therefore does not match on the next, even with identical
    // credentials.
    EXPECT_NE(first[0], first[1]);
    client->Close();
    server->Close();
  }());
}

}  // namespace
}  // namespace zentra::transport::tuic::v5
