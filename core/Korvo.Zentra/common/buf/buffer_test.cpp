/*
 * Checks the index arithmetic and ownership of Buffer on small sizes, then the socks address type
 * and the domain name test by tables of cases. The buffer tests follow start, end and held-back
 * rear room through writes, cuts and moves, reading the content back as text.
 */
#include "common/buf/buffer.h"

#include <gtest/gtest.h>

#include "common/buf/socks_addr.h"
#include "testing/bytes.h"

namespace zentra::common::buf {
namespace {

using ::zentra::testing::B;
std::string S(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(Buffer, HeadroomWriteAndCut) {
  Buffer b = Buffer::NewSize(16);
  b.Resize(4, 0);  // 4 bytes of front headroom
  EXPECT_EQ(b.FreeLen(), 12u);
  // 24 bytes are offered, but 16 minus the 4 of headroom leaves 12.
  EXPECT_EQ(b.Write(B("payload-that-is-too-long")), 12u);  // cut to the free room
  EXPECT_EQ(S(b.Bytes()), "payload-that");
  auto header = b.ExtendHeader(4);
  std::memcpy(header.data(), "HDR:", 4);
  EXPECT_EQ(S(b.Bytes()), "HDR:payload-that");
  b.Advance(4);
  // Counts from the current start: Advance put it back at 4, so the end becomes 7.
  b.Truncate(3);
  EXPECT_EQ(S(b.Bytes()), "pay");
  EXPECT_EQ(b.Write(B("")), 0u);
}

TEST(Buffer, RearRoomIsHeldBackUntilGivenBack) {
  ReadWaitOptions opts{.front_headroom = 8, .rear_headroom = 16, .mtu = 100};
  Buffer b = opts.NewBuffer();
  EXPECT_EQ(b.Start(), 8u);
  // The block is 100 + 8 + 16 = 124 bytes. Holding back 16 leaves 108 usable, and the end starts
  // at 8.
  EXPECT_EQ(b.FreeLen(), 100u);
  std::string full(100, 'x');
  EXPECT_EQ(b.Write(B(full)), 100u);
  EXPECT_EQ(b.FreeLen(), 0u);
  opts.PostReturn(b);
  EXPECT_EQ(b.FreeLen(), 16u);  // room for a trailer

  // Without an MTU the fallback size is used.
  Buffer plain = ReadWaitOptions{}.NewBuffer(64);
  EXPECT_EQ(plain.FreeLen(), 64u);
}

TEST(Buffer, ReleaseWaitsForReferencesAndMovesOwnership) {
  Buffer b = Buffer::NewSize(64);
  b.Write(B("abc"));
  b.IncRef();
  b.Release();  // still referenced
  EXPECT_FALSE(b.IsNull());
  b.DecRef();
  // The move takes the block and resets the source, so destroying b later returns nothing to the
  // pool a second time.
  Buffer moved = std::move(b);
  EXPECT_TRUE(b.IsNull());
  EXPECT_EQ(S(moved.Bytes()), "abc");
  moved.Release();
  EXPECT_TRUE(moved.IsNull());
  EXPECT_EQ(moved.Len(), 0u);
}

TEST(Buffer, AsWrapsForeignBytesWithoutOwningThem) {
  std::string held = "held bytes";
  {
    Buffer b = Buffer::As(B(held));
    EXPECT_EQ(S(b.Bytes()), "held bytes");
    // The capacity equals the wrapped length, so no write can run past the foreign bytes.
    EXPECT_EQ(b.FreeLen(), 0u);
  }  // releasing gives nothing back
  EXPECT_EQ(held, "held bytes");
}

TEST(Buffer, LargerThanTheLargestClass) {
  Buffer b = Buffer::NewSize(200000);
  EXPECT_EQ(b.FreeLen(), 200000u);
  std::string big(200000, 'z');
  EXPECT_EQ(b.Write(B(big)), 200000u);
}

TEST(SocksAddr, ParseAndText) {
  const struct {
    const char* host;
    std::uint16_t port;
    bool ip;
    const char* text;
  } cases[] = {
      {"127.0.0.1", 80, true, "127.0.0.1:80"},
      {"::1", 53, true, "[::1]:53"},
      {"example.com", 443, false, "example.com:443"},
  };
  for (const auto& c : cases) {
    auto a = SocksAddr::Parse(c.host, c.port);
    EXPECT_EQ(a.IsIP(), c.ip) << c.host;
    EXPECT_EQ(a.IsFqdn(), !c.ip) << c.host;
    EXPECT_EQ(a.String(), c.text);
    // Round trip: the address must survive conversion to a network address and back, for domain
    // names as well as IPs.
    EXPECT_EQ(SocksAddr::FromAddr(a.ToAddr("udp")), a);
  }
  EXPECT_FALSE(SocksAddr{}.IsValid());
}

TEST(IsDomainName, Cases) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"example.com", true},      {"example.com.", true},   {"a_b.example", true},
      {"", false},                {".", false},              {"-a.com", false},
      {"a-.com", false},          {"a..com", false},         {"sp ace.com", false},
      {std::string(63, 'a'), true}, {std::string(64, 'a'), false},
      {std::string(250, 'a').insert(60, ".").insert(120, ".").insert(180, "."), false},
  };
  // The longest case has labels of 60, 59, 59 and 72 letters, 253 characters with the dots; its
  // last label exceeds the 63 that the table accepts.
  for (const auto& c : cases) EXPECT_EQ(IsDomainName(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace zentra::common::buf
