// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/tuic/v4/udp.h"

#include <gtest/gtest.h>

#include "testing/io_loop.h"
#include "transport/tuic/common/connection_testing.h"
#include "transport/tuic/v4/protocol.h"

namespace zentra::transport::tuic::v4 {
namespace {

namespace net = common::net;

// A version 4 association: `SetDeadline` leaves reads alone, so a read
// after a deadline in the past still gets the next packet; the read
// deadline itself ends a read with nothing queued.
TEST(TuicV4Udp, OnlyTheReadDeadlineStopsReads) {
  zentra::testing::IoLoop loop;
  auto input = std::make_shared<PacketInput>(loop.io.get_executor());
  AssociationOptions o;
  o.conn = std::make_shared<tuic::fake::FakeConnection>();
  o.input = input;
  auto pc = NewPacketConn(9, std::move(o), UdpRelayMode::kNative, 1200);
  const auto got = loop.Run([&]() -> Task<Result<net::Received>> {
    (void)pc->SetDeadline(net::Clock::now() - std::chrono::seconds(1));
    auto ex = co_await asio::this_coro::executor;
    // The packet arrives after the read has started.
    asio::post(ex, [input] {
      Packet p;
      p.ASSOC_ID = 9;
      p.ADDR = NewAddressAddrPort({*common::netip::ParseAddr("10.0.0.1"), 53});
      p.DATA = {std::byte{'h'}, std::byte{'i'}};
      p.LEN = 2;
      Bytes wire;
      p.WriteTo(wire);
      input->Push(std::move(wire));
    });
    std::array<std::byte, 16> buf;
    co_return co_await pc->ReadFrom(buf);
  }());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size, 2u);
  EXPECT_EQ(got->from.String(), "10.0.0.1:53");

  const auto late = loop.Run([&]() -> Task<Result<net::Received>> {
    (void)pc->SetReadDeadline(net::Clock::now() - std::chrono::seconds(1));
    std::array<std::byte, 16> buf;
    co_return co_await pc->ReadFrom(buf);
  }());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(net::ErrDeadlineExceeded)) << late.error().Text();
  loop.Run([&]() -> Task<void> {
    (void)pc->Close();
    pc.reset();
    co_return;
  }());
}

}  // namespace
}  // namespace zentra::transport::tuic::v4
