// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/hysteria2/protocol.h"

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "common/net/socket/udp_conn.h"
#include "testing/bytes.h"
#include "transport/hysteria2/salamander.h"

namespace zentra::transport::hysteria2 {
namespace {

using zentra::testing::B;
inline std::vector<std::byte> Hex(std::string_view h) { return zentra::testing::HexBytes(h); }

// `a` is taken by value, so calls can nest and the caller's buffer stays unchanged.
Bytes Cat(Bytes a, std::span<const std::byte> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Hysteria2Wire, VarintsAndTheNotesVectors) {
  // The values sit on both sides of each size step: 63 is the last that fits 1 byte, 16383 the
  // last for 2, and 2^30 - 1 the last for 4; 2^30 needs 8.
  for (std::uint64_t v : {0ull, 63ull, 64ull, 0x401ull, 16383ull, 16384ull, (1ull << 30) - 1, 1ull << 30}) {
    Bytes b;
    PutVarint(b, v);
    auto back = ParseVarint(b);
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(back->first, v);
    EXPECT_EQ(back->second, b.size());
  }
  // 0x401 needs a 2-byte varint, whose size bits 01 turn it into 44 01. 0f is the 15 characters of
  // the address, and the closing 00 is a padding length of zero, which is written even when no
  // padding follows.
  EXPECT_EQ(TCPRequest("example.com:443", 0), Cat(Hex("4401 0f"), Cat(Bytes(B("example.com:443").begin(),
                                                                                B("example.com:443").end()),
                                                                          Hex("00"))));
  UDPMessage m;
  m.SessionID = 1;
  m.Addr = "1.2.3.4:53";
  m.Data = Bytes(B("payload").begin(), B("payload").end());
  const Bytes wire = m.Serialize();
  // PacketID, FragID and FragCount keep their defaults and give 0000 00 01; 0a is the 10
  // characters of the address. The payload has no length of its own: it runs to the end of the
  // datagram.
  EXPECT_EQ(wire, Cat(Cat(Hex("00000001 0000 00 01 0a"), B("1.2.3.4:53")), B("payload")));
  auto back = ParseUDPMessage(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Addr, "1.2.3.4:53");
  EXPECT_EQ(back->Data, m.Data);

  // Count 0, an id not below the count, a cut address or an overlong one.
  Bytes long_addr = Hex("00000001 0000 00 01 4801");  // a 2049-byte address
  // 48 01 is the 2-byte varint for 0x801 = 2049, one over kMaxAddressLength. All 2049 bytes are
  // really supplied, so the bound has to reject the message and not a cut address.
  long_addr.resize(long_addr.size() + 2049, std::byte{'a'});
  for (const Bytes& bad : {Hex("00000001 0000 00 00 00"), Hex("00000001 0000 01 01 00"),
                           Hex("00000001 0000 00 01 05 3132"), long_addr, Hex("000000")}) {
    EXPECT_FALSE(ParseUDPMessage(bad));
  }
}

TEST(Hysteria2Wire, LargeMessagesTravelInFragmentsAndJoinOnce) {
  UDPMessage m;
  m.SessionID = 7;
  m.PacketID = 3;
  m.Addr = "[::1]:53";
  // The byte pattern repeats only every 256 bytes, and parts cut at 1183 and 2366 start at
  // different points of it, so fragments joined in the wrong order would not compare equal.
  for (int i = 0; i < 3000; ++i) m.Data.push_back(static_cast<std::byte>(i * 7));
  // The header takes 17 bytes: 8 fixed, 1 for the address length and 8 for "[::1]:53". That leaves
  // 1183 payload bytes per part, so 3000 bytes need three parts.
  auto parts = FragUDPMessage(m, 1200);
  ASSERT_EQ(parts.size(), 3u);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_LE(parts[i].Serialize().size(), 1200u);
    EXPECT_EQ(parts[i].FragID, i);
    EXPECT_EQ(parts[i].FragCount, 3);
    EXPECT_EQ(parts[i].PacketID, 3);
  }
  EXPECT_EQ(FragUDPMessage(m, 4000).size(), 1u);
  // A limit equal to the header leaves no room for payload, so no number of parts could carry the
  // message.
  EXPECT_TRUE(FragUDPMessage(m, m.HeaderSize()).empty());

  Defragger d;
  // Out of order, with a duplicate: the whole payload once.
  EXPECT_FALSE(d.Feed(parts[2]));
  EXPECT_FALSE(d.Feed(parts[0]));
  // The repeated fragment must not be counted as the third one, or a message with a hole in place
  // of part 1 would come back here.
  EXPECT_FALSE(d.Feed(parts[0]));
  auto whole = d.Feed(parts[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Data, m.Data);
  // The joined message has a fragment count of 1, so it looks like one that was never split.
  EXPECT_EQ(whole->FragCount, 1);
  // A new packet id abandons the incomplete one.
  UDPMessage next = m;
  next.PacketID = 4;
  auto next_parts = FragUDPMessage(next, 1200);
  // Packet 3 was already delivered, so this fragment starts collecting it afresh and leaves it
  // incomplete for the next step.
  EXPECT_FALSE(d.Feed(parts[0]));
  EXPECT_FALSE(d.Feed(next_parts[0]));
  EXPECT_FALSE(d.Feed(parts[1]));  // of the abandoned packet: starts over
  // Parts 1 and 2 are held now, but part 0 went when packet 4 took over, so the packet stays
  // incomplete. Packet 4 meets the same end below: its part 0 was dropped when packet 3 returned.
  EXPECT_FALSE(d.Feed(parts[2]));
  EXPECT_FALSE(d.Feed(next_parts[1]));  // abandons the old one again
  EXPECT_FALSE(d.Feed(next_parts[2]));
  // An unfragmented message passes as it is.
  UDPMessage small = m;
  // 10 bytes with the default count of 1 need no joining, so the message returns at once although
  // packet 4 is still incomplete.
  small.Data.resize(10);
  EXPECT_TRUE(d.Feed(small));
}

TEST(Hysteria2Wire, StreamsCarryBoundedRequestsAndResponses) {
  // The checks in this coroutine are EXPECT ones because a failing ASSERT expands to a plain
  // `return`, which a coroutine may not contain.
  net::socket::RunTask([](auto) -> Task<void> {
    auto pair = co_await net::socket::LoopbackPair();
    auto& [client, server] = *pair;
    // The same connection is read again further down, so the reader has to consume the random
    // padding too; leftover bytes would be taken for the next frame type.
    const Bytes req = TCPRequest("example.com:443", StreamPaddingLength());
    (void)co_await client->Write(req);
    auto addr = co_await ReadTCPRequest(*server);
    EXPECT_EQ(addr ? *addr : addr.error().Text(), "example.com:443");
    const Bytes resp = TCPResponse(false, "dial failed", 100);
    (void)co_await server->Write(resp);
    auto result = co_await ReadTCPResponse(*client);
    // A refusal by the server is a successful read with `ok` false, distinct from a failure to
    // read the response.
    EXPECT_TRUE(result && !result->ok && result->message == "dial failed");

    // A length over the bound is refused before anything is allocated.
    Bytes huge;
    PutVarint(huge, kFrameTypeTCPRequest);
    // Only the length is sent and no address follows it. The refusal therefore leaves nothing
    // unread, and the next request starts on a clean boundary.
    PutVarint(huge, 1ull << 40);
    (void)co_await client->Write(huge);
    auto refused = co_await ReadTCPRequest(*server);
    EXPECT_EQ(refused ? "" : refused.error().Text(), ErrAddressTooLong.Text());
    Bytes other;
    PutVarint(other, 0x04);
    (void)co_await client->Write(other);
    auto not_ours = co_await ReadTCPRequest(*server);
    EXPECT_EQ(not_ours ? "" : not_ours.error().Text(), ErrNotTCPRequest.Text());
  });
}

// The digest from Python's hashlib.blake2b(b"obfs-password" + salt,
// digest_size=32), salt 01 … 08.
TEST(Hysteria2Salamander, KnownPacketAndRoundTrip) {
  // The packet has 54 bytes, so the 32-byte pad starts over after the first 32 and the expected
  // bytes also fix how it repeats.
  const std::string_view packet = "quic packet bytes, longer than the thirty-two byte pad";
  const Bytes expected = Hex(
      "0102030405060708771fddeb6890024c5b6a20c8420d54deb9a476c33be2222c8b5323e95d4c703a6e0f94fc2089115b4922209f4f5442"
      "c2beed76df35e8");
  Salamander s("obfs-password");
  std::array<std::byte, kSalamanderSaltLength> salt;
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::byte>(i + 1);
  Bytes out(packet.size() + kSalamanderSaltLength);
  s.Obfuscate(B(packet), salt, out);
  EXPECT_EQ(out, expected);
  Bytes back(packet.size());
  ASSERT_TRUE(s.Deobfuscate(out, back));
  EXPECT_EQ(zentra::testing::Text(back), packet);
  // Eight bytes are a salt with no packet behind it, the largest size that is refused.
  EXPECT_FALSE(s.Deobfuscate(Hex("0102030405060708"), back));

  // Through two wrapped sockets: what one sends, the other reads in the clear;
  // the bytes between them are not the packet.
  net::socket::RunTask([&](auto ex) -> Task<void> {
    auto a = net::socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0});
    auto b = net::socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0});
    auto raw_b = net::socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0});
    // The addresses are taken here because `b` is moved into its wrapper below.
    const auto at_b = (*b)->LocalAddr();
    const auto at_raw = (*raw_b)->LocalAddr();
    auto sa = NewSalamanderConn(std::move(*a), "k");
    auto sb = NewSalamanderConn(std::move(*b), "k");
    (void)co_await sa->WriteTo(B(packet), at_b);
    std::array<std::byte, 256> buf;
    auto got = co_await sb->ReadFrom(buf);
    EXPECT_TRUE(got);
    // EXPECT_TRUE does not stop the test, so the result is checked again before it is
    // dereferenced.
    if (got) {
      EXPECT_EQ(zentra::testing::Text(std::span(buf.data(), got->size)), packet);
    }
    (void)co_await sa->WriteTo(B(packet), at_raw);
    // `raw_b` has no wrapper and sees the datagram as sent: 8 bytes of salt and 54 of packet, 62
    // in all.
    auto seen = co_await (*raw_b)->ReadFrom(buf);
    EXPECT_TRUE(seen && seen->size == packet.size() + kSalamanderSaltLength);
    (void)sa->Close();
    (void)sb->Close();
    (void)(*raw_b)->Close();
  });
}

}  // namespace
}  // namespace zentra::transport::hysteria2
