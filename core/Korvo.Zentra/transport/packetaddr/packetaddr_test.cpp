// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/packetaddr/packetaddr.h"

#include <gtest/gtest.h>

namespace zentra::transport::packetaddr {
namespace {

// Keeps the length explicit, so zero bytes inside a datagram survive the comparison.
std::string PaStr(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
std::span<const std::byte> PaBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(PacketAddr, KnownDatagrams) {
  auto v4 = Encode({"udp", "192.0.2.1", 53}, PaBytes("q"));
  EXPECT_EQ(PaStr(*v4), std::string("\x01\xc0\x00\x02\x01\x00\x35q", 8));
  auto v6 = Encode({"udp", "2001:db8::1", 443}, PaBytes("q"));
  // The 16 address bytes are 4 from the first literal, 11 zeros and the 01 that opens the last
  // one; 01 BB is port 443.
  EXPECT_EQ(PaStr(*v6), std::string("\x02\x20\x01\x0d\xb8", 5) + std::string(11, '\0') + std::string("\x01\x01\xbbq", 4));
  // A mapped IPv4 address goes as IPv4.
  auto mapped = Encode({"udp", "::ffff:192.0.2.1", 53}, PaBytes("q"));
  EXPECT_EQ(PaStr(*mapped), PaStr(*v4));

  auto back = Decode(*v6);
  EXPECT_EQ(back->addr.String(), "[2001:db8::1]:443");
  EXPECT_EQ(PaStr(back->payload), "q");
}

TEST(PacketAddr, RefusesWhatItCannotCarry) {
  auto name = Encode({"udp", "dns.test", 53}, PaBytes("q"));
  EXPECT_TRUE(!name && name.error().Is(ErrDomainAddress));
  const std::string big(65535, 'x');
  // 65535 payload bytes plus the 7-byte prefix make 65542, over the limit.
  auto over = Encode({"udp", "192.0.2.1", 53}, PaBytes(big));
  EXPECT_TRUE(!over && over.error().Is(ErrPacketTooLarge));
  const std::string domain("\x03\x04test\x00\x35q", 8);
  // The type byte alone decides this; what follows it is not parsed.
  auto d = Decode(PaBytes(domain));
  EXPECT_TRUE(!d && d.error().Is(ErrDomainAddress));
  // Type 1 needs at least 7 bytes, and here there are 3.
  const std::string cut("\x01\x7f\x00", 3);
  EXPECT_FALSE(Decode(PaBytes(cut)));
  EXPECT_FALSE(Decode(PaBytes(std::string("\x09", 1))));
}

}  // namespace
}  // namespace zentra::transport::packetaddr
