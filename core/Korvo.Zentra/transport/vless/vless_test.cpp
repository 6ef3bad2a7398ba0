// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/vless/vless.h"

#include <gtest/gtest.h>

#include "common/buf/buffer.h"
#include "common/net/read_full.h"
#include "common/net/socket/loopback.h"

namespace zentra::transport::vless {
namespace {

using common::net::socket::LoopbackPair;
using common::net::socket::RunTask;
using Bytes = std::vector<std::uint8_t>;

const char kId[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
// The sixteen values are the hex digits of kId in written order with the dashes dropped, so a
// parser that swaps the byte order of a field fails the comparison.
const Bytes kIdBytes{0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53, 0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each header is compared whole: version 0, sixteen id bytes, the add-ons length, the command, the
// port high byte first (443 is 01 BB), the address type, the address, then the payload.
TEST(Vless, RequestLayout) {
  auto c = *NewClient(kId, std::nullopt);
  EXPECT_EQ(Bytes(c.uuid.begin(), c.uuid.end()), kIdBytes);
  const Bytes payload{'h', 'i'};
  struct Case {
    std::optional<Addons> addons;
    DstAddr dst;
    Bytes want;
  };
  // The flow name has 16 characters, so its length byte is 0x10. With the tag and the length byte
  // the message takes 18 bytes, which is the 0x12 ahead of it in the second case.
  const Bytes vision = Cat({{0x0A, 0x10}, Bytes(kXRV.begin(), kXRV.end())});
  // The last case sets both UDP and Mux: Mux wins, giving command 3, and the port and address are
  // left out although dst holds them.
  const std::vector<Case> cases{
      {std::nullopt, {false, kAtypIPv4, {1, 2, 3, 4}, 443, false},
       Cat({{0}, kIdBytes, {0, 1, 0x01, 0xBB, 1, 1, 2, 3, 4}, payload})},
      {Addons{std::string(kXRV)}, {false, kAtypIPv4, {1, 2, 3, 4}, 443, false},
       Cat({{0}, kIdBytes, {0x12}, vision, {1, 0x01, 0xBB, 1, 1, 2, 3, 4}, payload})},
      {std::nullopt, {true, kAtypDomain, {3, 'a', '.', 'b'}, 53, false},
       Cat({{0}, kIdBytes, {0, 2, 0, 53, 2, 3, 'a', '.', 'b'}, payload})},
      {std::nullopt, {true, kAtypIPv4, {1, 2, 3, 4}, 53, true}, Cat({{0}, kIdBytes, {0, 3}, payload})},
  };
  for (const auto& k : cases) {
    c.addons = k.addons;
    EXPECT_EQ(Request(c, k.dst, std::as_bytes(std::span(payload))), k.want);
  }
  // A text that is no UUID names one.
  auto named = *NewClient("my-user", std::nullopt);
  // This checks that the id is not all zero, not which name-based value comes out.
  EXPECT_NE(Bytes(named.uuid.begin(), named.uuid.end()), Bytes(16, 0));
}

TEST(Vless, ResponseHeader) {
  struct Case {
    Bytes reply;
    std::string err;
    Bytes data;
  };
  const std::vector<Case> cases{
      {{0, 3, 'x', 'y', 'z', 'd', 'a', 't', 'a'}, "", {'d', 'a', 't', 'a'}},
      {{0, 0, 'o', 'k'}, "", {'o', 'k'}},
      {{1, 0, 'o', 'k'}, "unexpected response version", {}},
  };
  for (const auto& k : cases) {
    RunTask([&](auto) -> Task<void> {
      auto pair = co_await LoopbackPair();
      auto& [a, b] = *pair;
      auto client = *NewClient(kId, std::nullopt);
      const DstAddr dst{false, kAtypIPv4, {1, 2, 3, 4}, 443, false};
      auto conn = *NewConn(std::move(a), client, dst);
      // The header and the first payload leave in one write.
      const Bytes first{'h', 'e', 'l', 'l', 'o'};
      // The count covers the payload alone: 5 is returned although 31 bytes leave.
      EXPECT_EQ(*co_await conn->Write(std::as_bytes(std::span(first))), 5u);
      // 26 is 1 version, 16 id, 1 add-ons length, 1 command, 2 port, 1 address type and 4 address
      // bytes.
      std::vector<std::byte> got(26 + 5);
      EXPECT_TRUE(co_await common::net::ReadFull(*b, got));
      // Offset 18 follows the version, the id and the zero add-ons length, so it holds the
      // command, here TCP.
      EXPECT_EQ(std::to_integer<int>(got[18]), 1);
      (void)co_await b->Write(std::as_bytes(std::span(k.reply)));
      (void)b->Close();
      std::vector<std::byte> buf(64);
      auto n = co_await conn->Read(buf);
      EXPECT_EQ(n ? "" : n.error().Text(), k.err);
      if (n) {
        EXPECT_EQ(Bytes(reinterpret_cast<std::uint8_t*>(buf.data()), reinterpret_cast<std::uint8_t*>(buf.data()) + *n),
                  k.data);
      }
    });
  }
  // Vision needs an outer TLS or encryption layer.
  auto client = *NewClient(kId, Addons{std::string(kXRV)});
  // The loopback carrier has neither TLS nor encryption, so NewConn must refuse the Vision flow
  // before any byte is written.
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    auto c = NewConn(std::move(pair->first), client, {});
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().Text(), "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
    }
  });
}

TEST(Vless, PacketFraming) {
  RunTask([](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    auto& [a, b] = *pair;
    const common::net::Addr remote{"udp", "127.0.0.1", 53};
    PacketConn pc(std::move(a), remote);
    const Bytes p(20, 7);
    EXPECT_TRUE(co_await pc.WriteTo(std::as_bytes(std::span(p)), remote));
    // Two length bytes and the 20 payload bytes.
    std::vector<std::byte> wire(22);
    EXPECT_TRUE(co_await common::net::ReadFull(*b, wire));
    EXPECT_EQ(std::to_integer<int>(wire[0]), 0);
    EXPECT_EQ(std::to_integer<int>(wire[1]), 20);
    // Echo it twice: a short buffer fails (the datagram dropped), then it fits.
    (void)co_await b->Write(wire);
    (void)co_await b->Write(wire);
    std::vector<std::byte> small(10), big(64);
    auto r = co_await pc.ReadFrom(small);
    EXPECT_EQ(r ? "" : r.error().Text(), "short buffer");
    // This read succeeds only if the failed one consumed all 20 bytes of its datagram; otherwise
    // leftover payload would be taken for a length.
    r = co_await pc.ReadFrom(big);
    EXPECT_EQ(r->size, 20u);
    // The frame carries no address, so the sender reported is the remote given to the constructor.
    EXPECT_EQ(r->from.String(), "127.0.0.1:53");
    const std::vector<std::byte> huge(70000);
    auto w = co_await pc.WriteTo(huge, remote);
    EXPECT_EQ(w ? "" : w.error().Text(), "packet too large");
  });
}

}  // namespace
}  // namespace zentra::transport::vless
