// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/snell/snell.h"

#include <gtest/gtest.h>

#include "common/net/read_full.h"
#include "common/net/socket/loopback.h"

namespace zentra::transport::snell {
namespace {

using common::net::socket::LoopbackPair;
using common::net::socket::RunTask;
using Bytes = std::vector<std::uint8_t>;

// What `write` put on the wire, read back in full.
template <class Write>
Bytes Wire(Write write, std::size_t size) {
  Bytes out(size);
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    co_await write(*pair->first);
    (void)co_await common::net::ReadFull(*pair->second, std::as_writable_bytes(std::span(out)));
  });
  return out;
}

TEST(SnellWire, HeadersAndDatagramPieces) {
  // Version 2 writes command 5, version 3 command 1; a 11-byte host to 443
  // is 17 bytes.
  const Bytes v2 = Wire([](common::net::Conn& c) -> Task<void> { (void)co_await WriteHeader(c, "example.com", 443, 2); },
                        17);
  EXPECT_EQ(Bytes(v2.begin(), v2.begin() + 4), (Bytes{1, 5, 0, 11}));
  const Bytes v3 = Wire([](common::net::Conn& c) -> Task<void> { (void)co_await WriteHeader(c, "example.com", 443, 3); },
                        17);
  EXPECT_EQ(Bytes(v3.begin(), v3.begin() + 4), (Bytes{1, 1, 0, 11}));
  EXPECT_EQ(Bytes(v3.end() - 2, v3.end()), (Bytes{1, 187}));
  // 16384 bytes to an IPv4 address: pieces of 16383 and 1, same address.
  const Bytes addr{1, 10, 0, 0, 1, 0, 53};
  const std::size_t head = 1 + 2 + 4 + 2;
  const Bytes two = Wire(
      [&](common::net::Conn& c) -> Task<void> { (void)co_await WritePacket(c, addr, Bytes(16384, 7)); },
      2 * head + 16384);
  const Bytes want_head{1, 0, 4, 10, 0, 0, 1, 0, 53};
  EXPECT_EQ(Bytes(two.begin(), two.begin() + head), want_head);
  EXPECT_EQ(Bytes(two.begin() + head + 16383, two.begin() + 2 * head + 16383), want_head);
}

// A datagram reply: its address, or the failure; a payload larger than the
// caller's buffer is cut to it.
TEST(SnellWire, DatagramReplies) {
  struct Case {
    Bytes wire;
    std::size_t room;
    std::string want;  // "from|payload" or the error
  };
  const std::vector<Case> cases{
      {{4, 127, 0, 0, 1, 0, 53, 'a', 'b', 'c'}, 16, "127.0.0.1:53|abc"},
      {{4, 127, 0, 0, 1, 0, 53, 'a', 'b', 'c', 'd', 'e'}, 2, "127.0.0.1:53|ab"},
      {{4, 127, 0, 0, 1, 0}, 16, "insufficient UDP length"},
      {{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187, 'x'}, 16, "[::1]:443|x"},
      {{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}, 16, "insufficient UDP length"},
      {{5, 1, 2, 3, 4, 0, 1, 'x'}, 16, "ip version invalid"},
  };
  for (const auto& c : cases) {
    std::string got;
    RunTask([&](auto) -> Task<void> {
      auto pair = co_await LoopbackPair();
      (void)co_await pair->first->Write(std::as_bytes(std::span(c.wire)));
      std::vector<std::byte> into(c.room);
      auto r = co_await ReadPacket(*pair->second, into);
      got = r ? r->first.String() + "|" + std::string(reinterpret_cast<const char*>(into.data()), r->second)
              : r.error().Text();
    });
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace zentra::transport::snell
