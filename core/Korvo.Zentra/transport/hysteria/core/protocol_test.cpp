/*
 * Checks the wire format against literal bytes and sizes, then the split and rejoin of UDP
 * messages. Fragments made by FragUdpMessage serve as input for Defragger, so the two are tested
 * as a pair, with altered copies standing for strays. The payload strings are named locals because
 * messages only view them.
 */
#include "transport/hysteria/core/protocol.h"

#include <gtest/gtest.h>

#include "testing/bytes.h"

namespace zentra::transport::hysteria::core {
namespace {

using testing::B;

std::string ProtoHex(std::string_view b) {
  static const char* h = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += h[c >> 4];
    s += h[c & 15];
  }
  return s;
}

TEST(HysteriaProtocol, HelloAndRequestBytes) {
  EXPECT_EQ(ProtoHex(ClientHello(1, 2, "")), "03" "0000000000000001" "0000000000000002" "0000");
  EXPECT_EQ(ClientHello(0, 0, "secret").size(), 19u + 6);
  const std::string tcp = ClientRequest(false, "example.com", 443);
  EXPECT_EQ(tcp.size(), 16u);
  // Flag 00, host length 000b (11), the host, then port 01bb (443): 1 + 2 + 11 + 2 = 16 bytes.
  EXPECT_EQ(ProtoHex(tcp), "00000b" + ProtoHex("example.com") + "01bb");
  EXPECT_EQ(ProtoHex(ClientRequest(true, "", 0)), "0100000000");
}

TEST(HysteriaProtocol, PackUnpackAndLengthChecks) {
  const std::string payload = "payload";
  UdpMessage m{7, "1.2.3.4", 53, 9, 1, 3, B(payload)};
  const std::string wire = m.Pack();
  EXPECT_EQ(wire.size(), m.Size());
  UdpMessage back;
  ASSERT_TRUE(back.Unpack(B(wire)));
  EXPECT_EQ(back.SessionID, 7u);
  EXPECT_EQ(back.Host, "1.2.3.4");
  EXPECT_EQ(back.Port, 53);
  EXPECT_EQ(back.MsgID, 9);
  EXPECT_EQ(back.FragID, 1);
  EXPECT_EQ(back.FragCount, 3);
  EXPECT_EQ(testing::Text(back.Data), payload);
  UdpMessage bad;
  // The header declares 7 payload bytes; here 8 follow it, and in the next check 6.
  EXPECT_TRUE(bad.Unpack(B(wire + "x")).error().Is(ErrInvalidDataLength));
  EXPECT_TRUE(bad.Unpack(B(std::string_view(wire).substr(0, wire.size() - 1))).error().Is(ErrInvalidDataLength));
  // Ten bytes hold the session ID, the host length and 4 of the host's 7 bytes, so the cut falls
  // in the header.
  EXPECT_TRUE(bad.Unpack(B(std::string_view(wire).substr(0, 10))).error().Is(common::net::ErrEof));
}

TEST(HysteriaProtocol, FragmentsAtTheLimit) {
  const std::string data(3000, 'd');
  UdpMessage m{1, "a.b.com", 80, 5, 0, 1, B(data)};
  // 14 fixed bytes plus the 7 of the host.
  ASSERT_EQ(m.HeaderSize(), 21u);
  auto whole = FragUdpMessage(m, m.Size());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 1u);
  // One byte under the full size leaves room for 2999 of 3000 bytes, so a second piece carries the
  // last one.
  EXPECT_EQ(FragUdpMessage(m, m.Size() - 1)->size(), 2u);
  auto frags = FragUdpMessage(m, 1200);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 3u);
  EXPECT_EQ((*frags)[0].Data.size(), 1179u);
  EXPECT_EQ((*frags)[1].Data.size(), 1179u);
  EXPECT_EQ((*frags)[2].Data.size(), 642u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*frags)[i].FragID, i);
    EXPECT_EQ((*frags)[i].FragCount, 3);
    EXPECT_EQ((*frags)[i].MsgID, 5);
  }
  // No room for payload, or more than 255 pieces: refused rather than wrapped.
  EXPECT_FALSE(FragUdpMessage(m, 21));
  // Room for 11 bytes would take 273 pieces.
  EXPECT_FALSE(FragUdpMessage(m, 21 + 11));
}

TEST(HysteriaProtocol, DefragInAnyOrderIgnoringDuplicatesAndStrays) {
  const std::string data = "0123456789";
  UdpMessage m{1, "h", 1, 77, 0, 1, B(data)};
  // Room for 4 bytes splits the data into "0123", "4567" and "89".
  auto frags = *FragUdpMessage(m, m.HeaderSize() + 4);
  ASSERT_EQ(frags.size(), 3u);
  Defragger d;
  EXPECT_FALSE(d.Feed(frags[2]));
  EXPECT_FALSE(d.Feed(frags[0]));
  auto out = d.Feed(frags[1]);
  ASSERT_TRUE(out);
  EXPECT_EQ(testing::Text(out->Data), data);
  EXPECT_EQ(out->FragCount, 1);
  EXPECT_FALSE(d.Feed(frags[1]));  // a repeat of the finished message

  Defragger e;
  EXPECT_FALSE(e.Feed(frags[1]));
  // Were the repeat counted, the next fragment would bring the count to three and complete the
  // message with a slot still empty.
  EXPECT_FALSE(e.Feed(frags[1]));
  EXPECT_FALSE(e.Feed(frags[0]));
  UdpMessage other = frags[0];
  other.MsgID = 78;
  EXPECT_FALSE(e.Feed(other));  // abandons message 77
  // Returning to message 77 starts it afresh with this one fragment, as its earlier two were
  // dropped.
  EXPECT_FALSE(e.Feed(frags[2]));

  Defragger f;
  UdpMessage zero = frags[0];
  zero.MsgID = 0;
  EXPECT_FALSE(f.Feed(zero));
  UdpMessage beyond = frags[0];
  beyond.FragID = 5;
  beyond.FragCount = 6;
  EXPECT_FALSE(f.Feed(frags[0]));
  // Index 5 is valid for the claimed count of 6, but message 77 was opened with three slots.
  EXPECT_FALSE(f.Feed(beyond));
  // Unfragmented messages pass untouched.
  EXPECT_TRUE(f.Feed(m));
}

}  // namespace
}  // namespace zentra::transport::hysteria::core
