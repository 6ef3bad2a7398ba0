// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/uot/uot.h"

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"

#include "testing/bytes.h"

namespace zentra::transport::uot {
namespace {

using common::net::socket::RunTask;
using Bytes = std::vector<std::uint8_t>;

std::span<const std::byte> UB(std::string_view s) { return std::as_bytes(std::span(s)); }

// Byte forms written by hand from the protocol note (big-endian; address
// types 0 IPv4, 1 IPv6, 2 domain), so that the two halves cannot share a
// mistake.
TEST(Uot, PacketAndRequestForms) {
  struct Case {
    net::Addr addr;
    std::string payload;
    const char* wire;
  };
  const Case cases[] = {
      {{"udp", "1.2.3.4", 53}, "ab", "00 01020304 0035 0002 6162"},
      {{"udp", "2001:db8::1", 443}, "x", "01 20010db8000000000000000000000001 01bb 0001 78"},
      {{"udp", "::ffff:10.0.0.1", 1}, "", "00 0a000001 0001 0000"},
      {{"udp", "example.com", 80}, "hi", "02 0b 6578616d706c652e636f6d 0050 0002 6869"},
  };
  for (const auto& c : cases) {
    auto p = EncodePacket(UB(c.payload), c.addr);
    ASSERT_TRUE(p) << c.wire;
    EXPECT_EQ(*p, zentra::testing::Unhex(c.wire)) << c.wire;
  }
  EXPECT_EQ(EncodeRequest({true, {"udp", "1.2.3.4", 53}}), zentra::testing::Unhex("01 00 01020304 0035"));
  EXPECT_EQ(EncodeRequest({false, {"udp", "dns.test", 53}}), zentra::testing::Unhex("00 02 08 646e732e74657374 0035"));
  const std::string big(kMaxPayload + 1, 'x');
  EXPECT_EQ(EncodePacket(UB(big), {"udp", "1.2.3.4", 1}).error(), ErrPacketTooLarge);
  EXPECT_EQ(EncodeAddr({"udp", std::string(256, 'a'), 1}).error(), ErrBadAddress);
}

// What the client half writes, and what the server half reads from those
// bytes.
TEST(Uot, ClientWritesAndServerReads) {
  struct Case {
    int version;
    const char* first;   // the first write's bytes
    const char* second;  // the second's
  };
  const Case cases[] = {
      {1, "00 01020304 0035 0001 71", "02 01 61 0007 0000"},
      // Version 2 (lazy): the request, not connect, with the session's
      // destination, in front of the first packet only.
      {2, "00 00 09090909 0035 00 01020304 0035 0001 71", "02 01 61 0007 0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Bytes wire;
    std::vector<std::pair<std::string, net::Addr>> got;
    std::optional<Request> req;
    RunTask([&](auto) -> Task<void> {
      auto pair = co_await common::net::socket::LoopbackPair();
      auto client = NewClientConn(std::move(pair->first), c.version, {"udp", "9.9.9.9", 53});
      // (No temporaries inside co_await expressions: g++ 12 mishandles them.)
      const net::Addr to1{"udp", "1.2.3.4", 53}, to2{"udp", "a", 7};
      EXPECT_TRUE(co_await client->WriteTo(UB("q"), to1));
      EXPECT_TRUE(co_await client->WriteTo(UB(""), to2));
      (void)client->Close();
      common::net::ConnPtr raw = std::move(pair->second);
      // Read the raw bytes through a server half.
      if (c.version == 2) {
        auto r = co_await ReadRequest(*raw);
        EXPECT_TRUE(r);
        if (r) req = *r;
      }
      auto server = NewServerConn(std::move(raw), req ? &*req : nullptr);
      std::vector<std::byte> buf(100);
      for (int i = 0; i < 2; ++i) {
        auto p = co_await server->ReadFrom(buf);
        EXPECT_TRUE(p);
        if (!p) break;
        got.emplace_back(std::string(reinterpret_cast<const char*>(buf.data()), p->size), p->from);
      }
      auto end = co_await server->ReadFrom(buf);
      EXPECT_TRUE(!end && end.error().Is(net::ErrEof));
    });
    if (c.version == 2) {
      ASSERT_TRUE(req);
      EXPECT_EQ(*req, (Request{false, {"udp", "9.9.9.9", 53}}));
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, "q");
    EXPECT_EQ(got[0].second, (net::Addr{"udp", "1.2.3.4", 53}));
    EXPECT_EQ(got[1].first, "");
    EXPECT_EQ(got[1].second, (net::Addr{"udp", "a", 7}));
  }
  // And the raw bytes of both writes, checked against the forms.
  for (const auto& c : cases) {
    Bytes wire;
    RunTask([&](auto) -> Task<void> {
      auto pair = co_await common::net::socket::LoopbackPair();
      auto client = NewClientConn(std::move(pair->first), c.version, {"udp", "9.9.9.9", 53});
      const net::Addr to1{"udp", "1.2.3.4", 53}, to2{"udp", "a", 7};
      (void)co_await client->WriteTo(UB("q"), to1);
      (void)co_await client->WriteTo(UB(""), to2);
      (void)client->Close();
      std::vector<std::byte> buf(200);
      for (;;) {
        auto n = co_await pair->second->Read(buf);
        if (!n) break;
        const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
        wire.insert(wire.end(), p, p + *n);
      }
    });
    Bytes want = zentra::testing::Unhex(c.first);
    const Bytes second = zentra::testing::Unhex(c.second);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(wire, want) << c.version;
  }
}

// A server half after a connect request: bare length-prefixed payloads both
// ways, all from and to the request's destination; a datagram longer than
// the reader's view is cut and the next one still reads whole.
TEST(Uot, ConnectRequestAndCutDatagrams) {
  Bytes reply;
  std::vector<std::string> got;
  std::string err;
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await common::net::socket::LoopbackPair();
    const Bytes in = zentra::testing::Unhex("01 00 01020304 0035 0005 6162636465 0002 6667");
    (void)co_await pair->first->Write(std::as_bytes(std::span(in)));
    common::net::ConnPtr raw = std::move(pair->second);
    auto req = co_await ReadRequest(*raw);
    EXPECT_TRUE(req && req->is_connect);
    auto server = NewServerConn(std::move(raw), &*req);
    std::vector<std::byte> small(3);
    for (int i = 0; i < 2; ++i) {
      auto p = co_await server->ReadFrom(small);
      EXPECT_TRUE(p);
      if (!p) break;
      EXPECT_EQ(p->from, (net::Addr{"udp", "1.2.3.4", 53}));
      got.emplace_back(reinterpret_cast<const char*>(small.data()), p->size);
    }
    const net::Addr elsewhere{"udp", "5.5.5.5", 5};
    EXPECT_TRUE(co_await server->WriteTo(UB("zz"), elsewhere));
    std::vector<std::byte> buf(16);
    auto n = co_await pair->first->Read(buf);
    if (n) reply.assign(reinterpret_cast<std::uint8_t*>(buf.data()), reinterpret_cast<std::uint8_t*>(buf.data()) + *n);
    // A stream that ends inside a request is an error of the request.
    auto pair2 = co_await common::net::socket::LoopbackPair();
    const Bytes part = zentra::testing::Unhex("00 00 0102");
    (void)co_await pair2->first->Write(std::as_bytes(std::span(part)));
    (void)pair2->first->Close();
    auto bad = co_await ReadRequest(*pair2->second);
    err = bad ? "" : bad.error().Text();
  });
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "fg"}));
  EXPECT_EQ(reply, zentra::testing::Unhex("0002 7a7a"));
  EXPECT_EQ(err, "unexpected EOF");
}

}  // namespace
}  // namespace zentra::transport::uot
