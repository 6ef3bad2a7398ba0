// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/xudp/xudp.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "common/net/socket/loopback.h"
#include "common/net/socket/udp_conn.h"
#include "common/utils/map_hash.h"

namespace zentra::transport::xudp {
namespace {

using net::socket::LoopbackPair;
using net::socket::RunTask;

std::string XudpStr(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
// Only a view: the string must live until the write that uses it has finished, which is why the
// tests keep built strings in named locals.
std::span<const std::byte> XudpBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(Xudp, KnownFrames) {
  const GlobalID id{1, 2, 3, 4, 5, 6, 7, 8};
  const auto dns = SocksAddr::Parse("127.0.0.1", 53);
  // The metadata is 4 fixed bytes + 8 for network, port, type and IPv4 address + 8 for the id = 20
  // (0x14). The whole is 2 + 20 + 2 + 1 = 25 bytes, a size given explicitly because the text
  // contains zero bytes.
  auto first = NewFrame(dns, id, XudpBytes("q"));
  EXPECT_EQ(XudpStr(*first), std::string("\x00\x14"                  // metadata length 20
                                         "\x00\x00\x01\x01"          // session 0, new, data
                                         "\x02\x00\x35\x01\x7f\x00\x00\x01"  // UDP 127.0.0.1:53
                                         "\x01\x02\x03\x04\x05\x06\x07\x08"  // global id
                                         "\x00\x01q",
                                         25));
  // The 16-byte address makes 4 + 20 = 24 (0x18) bytes of metadata, as a keep frame has no global
  // id. Port 5353 is 0x14E9, and ::1 is fifteen zeros and a 1.
  const auto v6 = SocksAddr::Parse("::1", 5353);
  auto keep = KeepFrame(&v6, XudpBytes("ab"));
  EXPECT_EQ(XudpStr(*keep), std::string("\x00\x18\x00\x00\x02\x01\x02\x14\xe9\x03", 10) + std::string(15, '\0') +
                                std::string("\x01\x00\x02" "ab", 5));
  auto same = KeepFrame(nullptr, XudpBytes("z"));
  EXPECT_EQ(XudpStr(*same), std::string("\x00\x04\x00\x00\x02\x01\x00\x01z", 9));
  EXPECT_EQ(XudpStr(EndFrame()), std::string("\x00\x04\x00\x00\x03\x00", 6));
  const std::string big(65536, 'x');
  EXPECT_FALSE(KeepFrame(nullptr, XudpBytes(big)));
}

// Works out the bytes from the hash again, so a change of byte order or hash input would show; the
// empty source is the case that skips the hash.
TEST(Xudp, GlobalIdIsTheSourceHashLeastSignificantByteFirst) {
  const auto h = common::utils::MapHash("10.0.0.2:5000");
  const auto id = GlobalIDOf("10.0.0.2:5000");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(id[i], static_cast<std::uint8_t>(h >> (8 * i)));
  EXPECT_EQ(GlobalIDOf(""), GlobalID{});
}

// Runs the client connection against a peer that handles raw frames: first what two writes to
// different destinations put on the stream, then how crafted replies come back from ReadFrom.
TEST(Xudp, RepliesCarryTheirSources) {
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    auto* peer = pair->second.get();
    auto pc = NewPacketConn(std::move(pair->first), GlobalID{});
    const net::Addr a{"udp", "127.0.0.1", 53}, b{"udp", "127.0.0.2", 54};
    co_await pc->WriteTo(XudpBytes("one"), a);
    co_await pc->WriteTo(XudpBytes("two"), b);
    auto f1 = co_await ReadFrame(*peer);
    auto f2 = co_await ReadFrame(*peer);
    EXPECT_EQ(f1->status, kStatusNew);
    EXPECT_EQ(f1->address->String(), "127.0.0.1:53");
    EXPECT_EQ(f2->status, kStatusKeep);
    EXPECT_EQ(f2->address->String(), "127.0.0.2:54");
    EXPECT_EQ(XudpStr(f2->data), "two");
    // A reply with its source, a keep-alive, one without an address (same
    // source as before), then the end.
    const auto r1 = *KeepFrame(&f2->address.value(), XudpBytes("r1"));
    const auto r2 = *KeepFrame(nullptr, XudpBytes("r2"));
    // All frames go out in one write, so the client must split them by their lengths. The
    // keep-alive between the replies has no data and must not surface as a datagram.
    std::string wire = XudpStr(r1) + std::string("\x00\x04\x00\x00\x04\x00", 6) + XudpStr(r2) + XudpStr(EndFrame());
    co_await peer->Write(XudpBytes(wire));
    std::byte buf[16];
    auto g1 = co_await pc->ReadFrom(buf);
    EXPECT_EQ(XudpStr(std::span(buf, g1->size)), "r1");
    EXPECT_EQ(g1->from.String(), "127.0.0.2:54");
    auto g2 = co_await pc->ReadFrom(buf);
    EXPECT_EQ(XudpStr(std::span(buf, g2->size)), "r2");
    // r2 carried no address, so this source has to be the one remembered from r1.
    EXPECT_EQ(g2->from.String(), "127.0.0.2:54");
    auto end = co_await pc->ReadFrom(buf);
    EXPECT_TRUE(!end && end.error().Is(net::ErrEof));
  });
}

TEST(Xudp, RefusesOversizedMetadata) {
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    // 0x0201 is 513, one over kMaxMetaLen. No metadata follows, so the error has to come from the
    // length alone, without a wait for the body.
    const std::string huge("\x02\x01", 2);
    co_await pair->second->Write(XudpBytes(huge));
    auto f = co_await ReadFrame(*pair->first);
    EXPECT_TRUE(!f && f.error().Is(ErrInvalidMetaLen));
  });
}

}  // namespace
}  // namespace zentra::transport::xudp

namespace zentra::transport::xudp {
namespace {

// The tag tells which server answered. The reply goes to where the datagram came from, here the
// server half's socket, and the loop ends when ReadFrom or WriteTo fails.
Task<void> XudpEcho(std::shared_ptr<net::PacketConn> pc, std::string tag) {
  std::vector<std::byte> buf(2048);
  while (true) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) break;
    const std::string back = tag + ":" + XudpStr(std::span(buf.data(), r->size));
    if (!co_await pc->WriteTo(XudpBytes(back), r->from)) break;
  }
}

// Our client and our server half: one session, two servers, each reply with
// its own source.
TEST(Xudp, OneSessionTwoServers) {
  RunTask([&](auto ex) -> Task<void> {
    // Port 0 lets the system pick free ports, so the real ones are read back with LocalAddr below.
    const net::Addr any{"udp", "127.0.0.1", 0};
    std::shared_ptr<net::PacketConn> a(std::move(*net::socket::UdpConn::Listen(ex, any)));
    std::shared_ptr<net::PacketConn> b(std::move(*net::socket::UdpConn::Listen(ex, any)));
    asio::co_spawn(ex, XudpEcho(a, "a"), asio::detached);
    asio::co_spawn(ex, XudpEcho(b, "b"), asio::detached);
    auto pair = co_await LoopbackPair();
    auto out = net::socket::UdpConn::Listen(ex, any);
    asio::co_spawn(ex, Serve(std::move(pair->second), std::move(*out)), asio::detached);
    auto pc = NewPacketConn(std::move(pair->first), GlobalIDOf("127.0.0.1:4000"));
    std::byte buf[64];
    // Each reply is awaited before the next write, so the order is certain. Going back to a checks
    // that the destination follows each datagram and does not change just once.
    for (auto* target : {a.get(), b.get(), a.get()}) {
      const auto to = target->LocalAddr();
      co_await pc->WriteTo(XudpBytes("q"), to);
      auto r = co_await pc->ReadFrom(buf);
      EXPECT_TRUE(r);
      if (!r) break;
      EXPECT_EQ(XudpStr(std::span(buf, r->size)), std::string(target == a.get() ? "a" : "b") + ":q");
      EXPECT_EQ(r->from.String(), to.String());
    }
    (void)pc->Close();
    (void)a->Close();
    (void)b->Close();
  });
}

}  // namespace
}  // namespace zentra::transport::xudp
